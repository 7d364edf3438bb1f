#include "video/CompositeFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

bool isGrey(u32 p) { return (p & 0xFF) == ((p >> 8) & 0xFF) && (p & 0xFF) == ((p >> 16) & 0xFF); }

// Each of the three colour channels within `tolerance` levels.
::testing::AssertionResult near(u32 got, u32 want, int tolerance) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((got >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
    if (std::abs(a - b) > tolerance) {
      return ::testing::AssertionFailure() << std::hex << "got " << got << ", want " << want;
    }
  }
  return ::testing::AssertionSuccess();
}

// What a composite monitor shows for a dot pattern that repeats every colour
// clock (4 dots), away from the line ends: the luma taps add up to 1 and the
// chroma window to 2, with nearly the same weight in each of the 4 phases,
// so Y is the share of lit dots and U, V are half the differences of the
// dots at the sine's and the cosine's peaks and troughs. `lit[m]` is the
// dot at subcarrier phase m (dot position plus the line's offset, mod 4).
u32 flatColour(const bool lit[4]) {
  const double y = (lit[0] + lit[1] + lit[2] + lit[3]) / 4.0;
  const double u = (lit[1] - lit[3]) / 2.0;
  const double v = (lit[0] - lit[2]) / 2.0;
  const auto level = [](double c) { return static_cast<u32>(std::clamp(c, 0.0, 1.0) * 255 + 0.5); };
  return 0xFF000000u | level(y + 2.032062 * u) << 16 | level(y - 0.394642 * u - 0.580622 * v) << 8 |
         level(y + 1.139883 * v);
}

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
    ASSERT_EQ(f.at(0, x), 0xFFFFFFFFu) << x;
    ASSERT_EQ(f.at(1, x), 0xFF000000u) << x;
  }
}

// Every 4-dot pattern, on lines with either phase offset, at each of the
// 4 dots of the colour clock.
TEST(CompositeFilter, RepeatedNibblesShowTheirColours) {
  Frame f;
  for (int nibble = 0; nibble < 16; ++nibble) {
    for (int offset = 0; offset < 2; ++offset) {
      const int line = nibble * 2 + offset;
      for (int x = 0; x < 560; ++x) f.dots[line * 560 + x] = ((nibble >> (x % 4)) & 1) ? 0xFF : 0;
      f.wide[line] = static_cast<u8>(offset);
    }
  }
  f.run(32);
  for (int nibble = 0; nibble < 16; ++nibble) {
    for (int offset = 0; offset < 2; ++offset) {
      bool lit[4];
      for (int m = 0; m < 4; ++m)
        lit[m] = (nibble >> ((m - offset + 4) % 4)) & 1;  // dot x sits at phase x + offset
      for (int x = 280; x < 284; ++x) {
        EXPECT_TRUE(near(f.at(nibble * 2 + offset, x), flatColour(lit), 2))
            << "nibble " << nibble << " offset " << offset << " x " << x;
      }
    }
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
  // One lit dot in four: luma a quarter.
  EXPECT_TRUE(near(f.at(1, 280), 0xFF404040u, 1));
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
