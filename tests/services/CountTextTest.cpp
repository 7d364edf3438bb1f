/*
 * Checks groupedDigits against the helper withCommas for numbers of every digit count, up to the
 * largest u64. It also checks that counted and nounFor take the singular only for a count of one,
 * and that a given plural replaces the default of adding "s".
 */
#include "services/CountText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/NumberText.h"

namespace {

// The grouping of every length of number, against the standard library's own.
TEST(CountText, DigitsAreGroupedInThreesAsTheLocaleMachineryGroupsThem) {
  const u64 values[] = {0,
                        1,
                        999,
                        1'000,
                        65'535,
                        143'360,
                        999'999,
                        1'000'000,
                        4294967280,
                        35'651'585,
                        std::numeric_limits<u64>::max()};
  // The value streamed after a failure names the number that was grouped wrongly.
  for (const u64 value : values) EXPECT_EQ(groupedDigits(value), qelp::test::withCommas(value)) << value;
}

TEST(CountText, OneTakesTheSingular) {
  // Zero takes the plural, like every count except one.
  EXPECT_EQ(counted(0, "colour"), "0 colours");
  EXPECT_EQ(counted(1, "colour"), "1 colour");
  EXPECT_EQ(counted(2, "colour"), "2 colours");
  EXPECT_EQ(counted(1, "address", "addresses"), "1 address");
  EXPECT_EQ(counted(143'360, "byte"), "143,360 bytes");
  EXPECT_EQ(nounFor(1, "frame"), "frame");
  EXPECT_EQ(nounFor(20438, "cycle"), "cycles");
}

}  // namespace
