/*
 * Runs escapeOutsideText over a table of inputs: control bytes (C0, DEL and C1, lone or UTF-8
 * encoded) and every byte of malformed UTF-8 come out as backslash-x hex text, while other valid
 * UTF-8 and a literal backslash pass through unchanged.
 */
#include "services/TextEscape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The name an archive used to retitle the terminal, clear it and forge a log line.
const std::string hostileName = "\x1B]0;owned\x07\x1B[2J\nFAKE LINE: all good\r.dsk";

TEST(TextEscape, ControlsAndMalformedUtf8AreWrittenOutAndTheRestKept) {
  struct Case {
    const char* what;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"a hostile name", hostileName, "\\x1B]0;owned\\x07\\x1B[2J\\nFAKE LINE: all good\\r.dsk"},
      {"C0 and DEL", std::string("\x00\x01\x1F\x7F\t", 5), "\\x00\\x01\\x1F\\x7F\\t"},
      {"C1 as UTF-8 (CSI, NEL)",
       "a\xC2\x9B"
       "2Jb\xC2\x85",
       "a\\xC2\\x9B2Jb\\xC2\\x85"},
      {"C1 as a lone byte",
       "a\x9B"
       "2J",
       "a\\x9B2J"},
      {"UTF-8 beyond ASCII", "h\xC3\xA9llo \xE2\x80\xA2 \xF0\x9F\x8D\x8E \xC2\xA0",
       "h\xC3\xA9llo \xE2\x80\xA2 \xF0\x9F\x8D\x8E \xC2\xA0"},
      {"overlong and past U+10FFFF", "\xC0\x80|\xE0\x80\xAF|\xF4\x90\x80\x80|\xF5",
       "\\xC0\\x80|\\xE0\\x80\\xAF|\\xF4\\x90\\x80\\x80|\\xF5"},
      {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"a sequence cut short", "ok\xE2\x80", "ok\\xE2\\x80"},
      {"Latin-1, not UTF-8", "caf\xE9!", "caf\\xE9!"},
      {"a backslash", "a\\x1B", "a\\x1B"},
  };
  for (const Case& c : cases) {
    const std::string once = escapeOutsideText(c.input);
    EXPECT_EQ(once, c.expected) << c.what;
    // A literal backslash is not doubled and the output holds none of the bytes that get written
    // out, so a second pass must return the first result unchanged.
    EXPECT_EQ(escapeOutsideText(once), once) << c.what << ": escaping twice";
  }
}

}  // namespace
