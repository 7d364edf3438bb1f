// What a failed check prints of a large file or output: the sizes and the
// bytes around the first difference, never the whole.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/FailureExcerpt.h"

namespace {

using qelp::test::excerpt;
using qelp::test::sameContents;

TEST(FailureExcerpt, ADifferenceInALargeFileIsShownWithTheSizes) {
  std::string trace;
  for (int line = 0; trace.size() < 7'000'000; ++line)
    trace += "0300- A9 00 LDA #$00 line " + std::to_string(line) + "\n";
  std::string changed = trace;
  const size_t at = trace.find("line 100000\n") + 5;
  changed[at] = 'X';

  EXPECT_TRUE(sameContents("a", "b", trace, trace));
  // Identical contents pass; this message is for a one-byte difference.
  const std::string message = sameContents("trace", "changed", trace, changed).message();
  EXPECT_LT(message.size(), 2000u);
  const std::string sizes = std::to_string(trace.size()) + " and " + std::to_string(trace.size()) + " bytes";
  EXPECT_NE(message.find("trace and changed differ from byte " + std::to_string(at) +
                         " (line 100001); they hold " + sizes),
            std::string::npos)
      << message;
  // The excerpt shows the bytes both sides share just before the difference, ending at "line ",
  // then each side from the differing byte on.
  EXPECT_NE(message.find("LDA #$00 line \"\n  trace from there: \"100000\\n0300-"), std::string::npos)
      << message;
  EXPECT_NE(message.find("\n  changed from there: \"X00000\\n0300-"), std::string::npos) << message;

  // One a start of the other; bytes that are not text are written as escapes.
  const std::vector<u8> image{0x00, 0xA9, 0x22, 0x0A};
  // The shorter side is a prefix of the longer, so the difference is at byte 2, where it ends, and
  // its "from there" part is empty. 0x22 and 0x0A show as \" and \n, and 0x00 and 0xA9 as \x
  // escapes.
  const std::string shorter =
      sameContents("image", "start", image, std::vector<u8>(image.begin(), image.begin() + 2)).message();
  EXPECT_NE(shorter.find("differ from byte 2 (line 1); they hold 4 and 2 bytes"), std::string::npos)
      << shorter;
  EXPECT_NE(shorter.find(
                "both before it: \"\\x00\\xA9\"\n  image from there: \"\\\"\\n\"\n  start from there: \"\""),
            std::string::npos)
      << shorter;
}

// Short output comes back unchanged. Long output keeps its first and last lines, and says how many
// of the total bytes were dropped, within about 4,200 bytes.
TEST(FailureExcerpt, ALongOutputKeepsItsStartAndItsEnd) {
  EXPECT_EQ(excerpt("short\n"), "short\n");
  const std::string output =
      "[QELP headless] first\n" + std::string(1'000'000, '.') + "\nERROR: the last words\n";
  const std::string shown = excerpt(output);
  EXPECT_LE(shown.size(), 4200u);
  EXPECT_TRUE(shown.starts_with("[QELP headless] first\n")) << shown;
  EXPECT_TRUE(shown.ends_with("\nERROR: the last words\n")) << shown;
  EXPECT_NE(shown.find(" of " + std::to_string(output.size()) + " bytes left out"), std::string::npos);
}

}  // namespace
