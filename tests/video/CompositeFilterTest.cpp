#include "video/CompositeFilter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

bool isGrey(u32 p) { return (p & 0xFF) == ((p >> 8) & 0xFF) && (p & 0xFF) == ((p >> 16) & 0xFF); }

struct Frame {
  std::vector<u8> dots = std::vector<u8>(192 * 560);
  std::vector<u8> wide = std::vector<u8>(192);
  std::vector<u32> pixels = std::vector<u32>(192 * 560);
  LineColourModel model;
  void fillLine(int line, int period, int offset = 0) {
    for (int x = 0; x < 560; ++x) dots[line * 560 + x] = (x % period == offset) ? 0xFF : 0;
  }
  u32 at(int line, int x) const { return pixels[line * 560 + x]; }
  void run(int lines = 192) {
    runCompositeFilter(dots.data(), wide.data(), model, CompositeSettings{}, lines, pixels.data());
  }
};

TEST(CompositeFilter, SolidLinesAreBlackAndWhite) {
  Frame f;
  for (int x = 0; x < 560; ++x) f.dots[x] = 0xFF;
  f.run(2);
  for (int x = 20; x < 540; ++x) {
    ASSERT_EQ(f.at(0, x) & 0xFF, 0xFFu) << x;
    ASSERT_EQ(f.at(1, x), 0xFF000000u) << x;
  }
}

TEST(CompositeFilter, KilledChromaLeavesGrey) {
  Frame f;
  f.fillLine(0, 4);  // a colour-clock pattern: strongly coloured
  f.fillLine(1, 4);
  f.fillLine(2, 4);
  f.model.monoColumns[1] = allColumnsMask;  // killed by the colour killer
  f.model.chromaGainU[2] = 0.0f;            // gains of zero: no chroma either
  f.model.chromaGainV[2] = 0.0f;
  f.run(3);
  EXPECT_FALSE(isGrey(f.at(0, 280)));
  EXPECT_TRUE(isGrey(f.at(1, 280)));
  EXPECT_TRUE(isGrey(f.at(2, 280)));
  EXPECT_EQ(f.at(1, 280), f.at(2, 280));  // same luma either way
}

TEST(CompositeFilter, PhaseOffsetShiftsHue) {
  Frame f;
  f.fillLine(0, 4);
  f.fillLine(1, 4);
  f.wide[1] = 1;
  // Line 2: the dots one earlier with the phase one later show line 0's
  // colours one dot to the left.
  f.fillLine(2, 4, 3);
  f.wide[2] = 1;
  f.run(3);
  EXPECT_NE(f.at(0, 280), f.at(1, 280));
  for (int x = 100; x < 110; ++x) EXPECT_EQ(f.at(2, x), f.at(0, x + 1)) << x;
}

}  // namespace
