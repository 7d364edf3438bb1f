#include "video/NtscDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace {

constexpr u32 white = 0xFFFFFFFF, black = 0xFF000000;
constexpr u32 grey(u32 level) { return 0xFF000000u | level << 16 | level << 8 | level; }

TEST(NtscDecoder, SolidLines) {
  std::array<u8, 560> lit{}, dark{};
  lit.fill(0xFF);
  std::array<u32, 560> out{};
  for (int variant : {0, 1, 2}) {
    for (int phase = 0; phase < 4; ++phase) {
      decodeNtscLine(lit.data(), out.data(), 560, variant, nullptr, false, phase);
      for (int i = 3; i < 560; ++i) ASSERT_EQ(out[i], white) << variant << " " << i;
      decodeNtscLine(dark.data(), out.data(), 560, variant, nullptr, false, phase);
      for (u32 pixel : out) ASSERT_EQ(pixel, black);
    }
  }
}

// A run of lit dots in a dark line: white once the newest 4 dots are all
// lit, black again once the 4 newest are all dark, in every variant.
TEST(NtscDecoder, AWhiteRunInADarkLine) {
  std::array<u8, 560> dots{};
  for (int i = 100; i < 120; ++i) dots[i] = 0xFF;
  std::array<u32, 560> out{};
  for (int variant : {0, 1, 2}) {
    decodeNtscLine(dots.data(), out.data(), 560, variant, nullptr, false, 0);
    for (int i = 103; i < 120; ++i) ASSERT_EQ(out[i], white) << variant << " " << i;
    for (int i = 123; i < 560; ++i) ASSERT_EQ(out[i], black) << variant << " " << i;
    EXPECT_NE(out[102], white) << "three lit dots are not yet white";
  }
}

// The simulated decoder worked out here from its filter equations: each
// dot is two samples, the subcarrier advances an eighth of a turn per
// sample from (clock phase) quarter turns plus an eighth, and the I/Q
// demodulator restarts for every 12-dot history while the filters carry on.
// The tables run through every history in numeric order, so a history's
// filters start where the numerically previous one left them; two
// histories of that lead-in settle them to well within one level.
struct DecodedHistory {
  double ya = 0, yb = 0, i = 0, q = 0;
};

DecodedHistory decodeHistory(u32 history, int clockPhase) {
  double x1 = 0, x2 = 0, g1 = 0, g2 = 0, t1 = 0, t2 = 0, u1 = 0, u2 = 0;
  double h1 = 0, h2 = 0, n1 = 0, n2 = 0, ya1 = 0, ya2 = 0, yb1 = 0, yb2 = 0;
  DecodedHistory out;
  for (u32 fed = history - 2; fed <= history; ++fed) {
    out.i = out.q = 0;
    double angle = clockPhase * std::numbers::pi / 2 + std::numbers::pi / 4;
    for (int bit = 11; bit >= 0; --bit) {
      const double x = ((fed >> bit) & 1) / 7.614490548;
      for (int sample = 0; sample < 2; ++sample) {
        const double g = x + 2 * x1 + x2 - 0.2718798058 * g2 + 0.7465656072 * g1;
        const double t = g / 7.438011255;
        const double u = t - t2 - 0.7318893645 * u2 + 1.2336442711 * u1;
        const double h = g / 13.7133157;
        const double n = (g - u) / 13.7133157;
        out.ya = h + 2 * h1 + h2 - 0.3961075449 * ya2 + 1.1044202472 * ya1;
        out.yb = n + 2 * n1 + n2 - 0.3961075449 * yb2 + 1.1044202472 * yb1;
        out.i += (std::cos(angle) * 2 * u - out.i) * 0.125;
        out.q += (std::sin(angle) * 2 * u - out.q) * 0.125;
        angle += std::numbers::pi / 4;
        x2 = x1, x1 = x, g2 = g1, g1 = g, t2 = t1, t1 = t, u2 = u1, u1 = u;
        h2 = h1, h1 = h, n2 = n1, n1 = n, ya2 = ya1, ya1 = out.ya, yb2 = yb1, yb1 = out.yb;
      }
    }
  }
  return out;
}

// Y, I and Q to a pixel: each channel clamped to 0-1 and cut to 0-255.
u32 yiqPixel(double y, double i, double q) {
  const auto level = [](double v) { return static_cast<u32>(std::clamp(v, 0.0, 1.0) * 255); };
  return 0xFF000000u | level(y - 1.105 * i + 1.702 * q) << 16 | level(y - 0.272 * i - 0.647 * q) << 8 |
         level(y + 0.956 * i + 0.621 * q);
}

// The colour a variant shows for a history: the newest 4 dots all lit are
// white and all dark black; variant 0 shows the two alternating patterns
// as fixed greys and uses the low-pass luma, 1 the luma with the chroma
// band taken out, 2 the low-pass luma with 1.6 times the chroma.
u32 expectedColour(u32 history, int clockPhase, int variant) {
  const u32 newest = history & 0x0F;
  if (newest == 15) return white;
  if (newest == 0) return black;
  if (variant == 0 && newest == 5) return grey(131);
  if (variant == 0 && newest == 10) return grey(120);
  const DecodedHistory d = decodeHistory(history, clockPhase);
  if (variant == 1) return yiqPixel(d.yb, d.i, d.q);
  if (variant == 2) return yiqPixel(d.ya, 1.6 * d.i, 1.6 * d.q);
  return yiqPixel(d.ya, d.i, d.q);
}

// Every colour nibble repeated along a line, at every position of the
// colour clock and in each variant: a solid colour in each of its 4 dots.
TEST(NtscDecoder, RepeatedNibblesShowTheDecodersColours) {
  for (int nibble = 1; nibble < 15; ++nibble) {
    std::array<u8, 560> dots{};
    for (int i = 0; i < 560; ++i) dots[i] = ((nibble >> (3 - i % 4)) & 1) ? 0xFF : 0;
    for (int variant : {0, 1, 2}) {
      for (int phase = 0; phase < 4; ++phase) {
        std::array<u32, 560> out{};
        decodeNtscLine(dots.data(), out.data(), 560, variant, nullptr, false, phase);
        for (int i = 100; i < 104; ++i) {
          u32 history = 0;
          for (int k = 11; k >= 0; --k) history = history << 1 | (dots[i - k] != 0);
          const u32 expected = expectedColour(history, (i + phase) % 4, variant);
          for (int shift : {0, 8, 16}) {
            ASSERT_NEAR(static_cast<int>((out[i] >> shift) & 0xFF),
                        static_cast<int>((expected >> shift) & 0xFF), 1)
                << "nibble " << nibble << " variant " << variant << " phase " << phase << " dot " << i
                << " channel " << shift / 8;
          }
        }
      }
    }
  }
}

TEST(NtscDecoder, AlternatingDotsAreTheTwoGreysInVariantZero) {
  std::array<u8, 560> dots{};
  for (int i = 0; i < 560; i += 2) dots[i] = 0xFF;
  std::array<u32, 560> out{};
  const u32 history = decodeNtscLine(dots.data(), out.data(), 560, 0, nullptr, false, 0);
  EXPECT_EQ(history, 0xAAAu);
  for (int i = 3; i < 560; ++i) ASSERT_EQ(out[i], i % 2 == 0 ? grey(131) : grey(120)) << i;
  // The other variants decode the same dots as colour-free but not as those greys.
  decodeNtscLine(dots.data(), out.data(), 560, 2, nullptr, false, 0);
  EXPECT_NE(out[100], grey(131));
}

TEST(NtscDecoder, ColourDependsOnPhase) {
  std::array<u8, 560> dots{};
  for (int i = 0; i < 560; i += 4) dots[i] = 0xFF;  // one lit dot per colour clock
  std::array<u32, 560> phase0{}, phase1{};
  decodeNtscLine(dots.data(), phase0.data(), 560, 0, nullptr, false, 0);
  decodeNtscLine(dots.data(), phase1.data(), 560, 0, nullptr, false, 1);
  EXPECT_NE(phase0[100], phase1[100]);
  EXPECT_EQ(phase0[100], phase0[104]);  // steady along the line
  const u32 p = phase0[100];
  EXPECT_FALSE((p & 0xFF) == ((p >> 8) & 0xFF) && (p & 0xFF) == ((p >> 16) & 0xFF)) << std::hex << p;
}

TEST(NtscDecoder, VariantOneBlendsEachLineWithTheOneAbove) {
  // Line 0 coloured, line 1 dark: line 0 is 3:1 with black, line 1 is a
  // quarter of line 0's own decode.
  std::array<u8, 2 * 560> dots{};
  for (int i = 0; i < 560; i += 4) dots[i] = 0xFF;
  std::array<u32, 560> own{};
  decodeNtscLine(dots.data(), own.data(), 560, 1, nullptr, false, 0);
  std::array<u32, 2 * 560> frame{};
  decodeNtscFrame(dots.data(), frame.data(), 560, 2, 1, 0, nullptr);
  for (int i = 0; i < 560; ++i) {
    for (int shift : {0, 8, 16}) {
      const u32 c = (own[i] >> shift) & 0xFF;
      ASSERT_EQ((frame[i] >> shift) & 0xFF, (3 * c + 2) >> 2) << i;
      ASSERT_EQ((frame[560 + i] >> shift) & 0xFF, (c + 2) >> 2) << i;
    }
    ASSERT_EQ(frame[i] >> 24, 0xFFu);
  }
}

TEST(NtscDecoder, PerLinePhases) {
  std::array<u8, 2 * 560> dots{};
  for (int i = 0; i < 2 * 560; i += 4) dots[i] = 0xFF;
  const u8 phases[2] = {0, 1};
  std::array<u32, 2 * 560> frame{};
  decodeNtscFrame(dots.data(), frame.data(), 560, 2, 0, 0, phases);
  std::array<u32, 560> shifted{};
  decodeNtscLine(dots.data(), shifted.data(), 560, 0, nullptr, false, 1);
  EXPECT_EQ(frame[560 + 100], shifted[100]);
  EXPECT_NE(frame[100], frame[560 + 100]);
}

}  // namespace
