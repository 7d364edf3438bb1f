#include "support/FailureExcerpt.h"

#include <algorithm>
#include <cstdio>

namespace qelp::test {

namespace {

// How much of each side a failed comparison shows around the first difference.
constexpr size_t bytesBefore = 200;
constexpr size_t bytesAfter = 400;

std::string_view asText(const std::vector<u8>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Bytes [from, to) of `text` as a C string literal writes them, with "..."
// on a side where the text goes on.
std::string quotedWindow(std::string_view text, size_t from, size_t to) {
  std::string quoted = from > 0 ? "...\"" : "\"";
  for (const char c : text.substr(from, to - from)) {
    switch (c) {
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      default:
        if (c >= ' ' && c <= '~') {
          quoted += c;
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          quoted += hex;
        }
    }
  }
  quoted += to < text.size() ? "\"..." : "\"";
  return quoted;
}

}  // namespace

std::string excerpt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const size_t kept = limit / 2;
  return std::string(text.substr(0, kept)) + "\n[... " + std::to_string(text.size() - 2 * kept) + " of " +
         std::to_string(text.size()) + " bytes left out ...]\n" +
         std::string(text.substr(text.size() - kept));
}

::testing::AssertionResult sameContents(const char* actualExpression, const char* expectedExpression,
                                        std::string_view actual, std::string_view expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const size_t at = static_cast<size_t>(std::ranges::mismatch(actual, expected).in1 - actual.begin());
  const size_t line = 1 + static_cast<size_t>(std::count(actual.begin(), actual.begin() + at, '\n'));
  const size_t from = at > bytesBefore ? at - bytesBefore : 0;
  const auto shown = [&](std::string_view text) {
    return quotedWindow(text, from, std::min(text.size(), at + bytesAfter));
  };
  return ::testing::AssertionFailure()
         << actualExpression << " and " << expectedExpression << " differ from byte " << at << " (line "
         << line << "); they hold " << actual.size() << " and " << expected.size() << " bytes\n  "
         << actualExpression << ": " << shown(actual) << "\n  " << expectedExpression << ": "
         << shown(expected);
}

::testing::AssertionResult sameContents(const char* actualExpression, const char* expectedExpression,
                                        const std::vector<u8>& actual, const std::vector<u8>& expected) {
  return sameContents(actualExpression, expectedExpression, asText(actual), asText(expected));
}

}  // namespace qelp::test
