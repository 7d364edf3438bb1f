#include "video/NtscDecoder.h"

#include <gtest/gtest.h>

#include <array>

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
