#include "services/TextEscape.h"

namespace {

void appendHexEscape(std::string& out, unsigned char byte) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += "\\x";
  out.push_back(hex[byte >> 4]);
  out.push_back(hex[byte & 0x0F]);
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence of two or more bytes at
// `at` (RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF), or 0 when there is none.
size_t sequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte, narrowed for some leads
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (!isContinuation(byte(i))) return 0;
  return length;
}

}  // namespace

size_t unescapedLength(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c < 0x80) return 0;
  const size_t length = sequenceLength(text, at);
  // A C1 control is well-formed UTF-8 (U+0080-U+009F: 0xC2 then 0x80-0x9F),
  // but a terminal may take it for a control all the same.
  if (length > 0 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F) return 0;
  return length;
}

std::string escapeOutsideText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (const size_t length = unescapedLength(text, i); length > 0) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      // A control byte, a C1 control's lead (its second byte follows as a
      // stray continuation byte) or a byte outside well-formed UTF-8.
      appendHexEscape(out, c);
    }
    ++i;
  }
  return out;
}
