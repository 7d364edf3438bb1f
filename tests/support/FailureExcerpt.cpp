/*
 * Shortens text for failure messages. excerpt keeps both ends of long text. sameContents finds the
 * first differing byte and counts the lines before it. It shows context before that byte, which
 * both sides share, and at most bytesAfter bytes of each side from there. quoted escapes these
 * pieces so that binary bytes print readably. The vector overload views the bytes as characters
 * and passes them to the string_view overload.
 */
#include "support/FailureExcerpt.h"

#include <algorithm>
#include <cstdio>

namespace qelp::test {

namespace {

// How much a failed comparison shows before the first difference (the same
// on both sides) and of each side from there.
constexpr size_t bytesBefore = 120;
constexpr size_t bytesAfter = 200;

std::string_view asText(const std::vector<u8>& bytes) {
  // A view without a copy, valid only while the vector is alive and unchanged.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The bytes as a C string literal writes them.
std::string quoted(std::string_view bytes) {
  std::string text = "\"";
  for (const char c : bytes) {
    switch (c) {
      case '\n':
        text += "\\n";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\r':
        text += "\\r";
        break;
      case '"':
        text += "\\\"";
        break;
      case '\\':
        text += "\\\\";
        break;
      default:
        // Printable ASCII is kept as it is, and any other byte becomes \x and two hex digits; byte
        // 7 becomes \x07.
        if (c >= ' ' && c <= '~') {
          text += c;
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          text += hex;
        }
    }
  }
  return text + "\"";
}

}  // namespace

std::string excerpt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // With 5000 bytes and limit 4096, 2048 bytes are kept from each end and 904 of 5000 are reported
  // left out. An odd limit keeps one byte less than the limit.
  const size_t kept = limit / 2;
  return std::string(text.substr(0, kept)) + "\n[... " + std::to_string(text.size() - 2 * kept) + " of " +
         std::to_string(text.size()) + " bytes left out ...]\n" +
         std::string(text.substr(text.size() - kept));
}

::testing::AssertionResult sameContents(const char* actualExpression, const char* expectedExpression,
                                        std::string_view actual, std::string_view expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // When one side is a prefix of the other, the difference is at the shorter one's length, and
  // that side shows an empty string from there.
  const size_t at = static_cast<size_t>(std::ranges::mismatch(actual, expected).in1 - actual.begin());
  // Lines count from 1, plus each newline before the difference.
  const size_t line = 1 + static_cast<size_t>(std::count(actual.begin(), actual.begin() + at, '\n'));
  // Context before the difference is capped at bytesBefore, and a leading "..." shows that earlier
  // bytes were left out.
  const size_t from = at > bytesBefore ? at - bytesBefore : 0;
  const std::string before = (from > 0 ? "..." : "") + quoted(actual.substr(from, at - from));
  const auto fromThere = [&](std::string_view text) {
    // A trailing "..." marks a side with more than bytesAfter bytes past the difference.
    return quoted(text.substr(at, bytesAfter)) + (text.size() > at + bytesAfter ? "..." : "");
  };
  return ::testing::AssertionFailure()
         << actualExpression << " and " << expectedExpression << " differ from byte " << at << " (line "
         << line << "); they hold " << actual.size() << " and " << expected.size()
         << " bytes\n  both before it: " << before << "\n  " << actualExpression
         << " from there: " << fromThere(actual) << "\n  " << expectedExpression
         << " from there: " << fromThere(expected);
}

::testing::AssertionResult sameContents(const char* actualExpression, const char* expectedExpression,
                                        const std::vector<u8>& actual, const std::vector<u8>& expected) {
  return sameContents(actualExpression, expectedExpression, asText(actual), asText(expected));
}

}  // namespace qelp::test
