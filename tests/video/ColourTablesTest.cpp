#include "video/ColourTables.h"

#include <gtest/gtest.h>

#include <array>

#include "video/VideoAddressing.h"

namespace {

std::array<u32, 280> hiresLine(u8 even, u8 odd, HiresColourVariant variant = HiresColourVariant::patternA) {
  std::array<u8, 0x10000> ram{};
  for (int i = 0; i < 40; ++i) ram[0x2000 + i] = (i % 2 == 0) ? even : odd;
  std::array<u16, 40> patterns{};
  hiresDotPatterns(ram.data(), 0x2000, patterns.data(), 0xFF);
  std::array<u32, 280> out{};
  colourHiresLine(patterns.data(), variant, out.data());
  return out;
}

TEST(HiresColour, BlackAndWholeWhiteLines) {
  for (auto variant : {HiresColourVariant::patternA, HiresColourVariant::patternB}) {
    for (u32 pixel : hiresLine(0x00, 0x00, variant)) EXPECT_EQ(pixel, 0xFF000000u);
    // All dots lit is white to the very edges, although the dots beyond
    // both ends of the line are dark.
    for (u32 pixel : hiresLine(0x7F, 0x7F, variant)) EXPECT_EQ(pixel, 0xFFFFFFFFu);
  }
}

TEST(HiresColour, BytePairsGiveTheFourArtefactColours) {
  struct Case {
    u8 even, odd;
    int paletteIndex;
  };
  const Case cases[] = {{0x2A, 0x55, 12}, {0x55, 0x2A, 3}, {0xAA, 0xD5, 9}, {0xD5, 0xAA, 6}};
  for (const Case& c : cases) {
    const auto line = hiresLine(c.even, c.odd);
    for (int x = 4; x < 276; ++x) {
      ASSERT_EQ(line[x], palette16[c.paletteIndex]) << std::hex << int(c.even) << " x=" << std::dec << x;
    }
  }
}

// The colour of every 560-dot from its 7-dot window and phase, then each
// pixel the blend of its two dots: the rule the line colourer's pair
// tables fold into one lookup.
std::array<u32, 280> referenceHiresLine(const std::array<u16, 40>& patterns, int variant) {
  const auto& t = hiresColourTables();
  std::array<int, 572> dots{};  // 3 dark dots each side of the line
  for (int x = 0; x < 560; ++x) dots[x + 3] = (patterns[x / 14] >> (x % 14)) & 1;
  std::array<u32, 280> out{};
  int index[560];
  for (int x = 0; x < 560; ++x) {
    int window = 0;
    for (int k = 0; k < 7; ++k) window |= dots[x + k] << k;
    if (variant == 2) {
      index[x] = t.nibbleRotation[(window >> 2) & 0x0F][(x + 3) % 4];
    } else {
      index[x] = t.phaseTable[variant][window][x % 4];
    }
  }
  for (int p = 0; p < 280; ++p) out[p] = t.blendTable[index[2 * p]][index[2 * p + 1]];
  return out;
}

TEST(HiresColour, MatchesPerDotReference) {
  std::array<u8, 0x10000> ram{};
  u32 seed = 12345;
  for (int line = 0; line < 64; ++line) {
    for (int i = 0; i < 40; ++i) {
      seed = seed * 1103515245 + 12345;
      ram[0x2000 + i] = static_cast<u8>(seed >> 16);
    }
    std::array<u16, 40> patterns{};
    hiresDotPatterns(ram.data(), 0x2000, patterns.data(), 0xFF);
    for (int variant = 0; variant < 3; ++variant) {
      std::array<u32, 280> out{};
      colourHiresLine(patterns.data(), static_cast<HiresColourVariant>(variant), out.data());
      ASSERT_EQ(out, referenceHiresLine(patterns, variant)) << "line " << line << " variant " << variant;
    }
  }
}

TEST(HiresColour, PhaseTableRotatesRepeatedNibbles) {
  const auto& tables = hiresColourTables();
  // Window 8 (a lone dot) is $11 in table A: colour 1 rotated left by the phase.
  const u8 expected[4] = {1, 2, 4, 8};
  for (int p = 0; p < 4; ++p) {
    EXPECT_EQ(tables.phaseTable[0][8][p], expected[p]);
    EXPECT_EQ(tables.nibbleRotation[1][p], expected[p]);
  }
  // Table B differs from A in four windows only.
  int differing = 0;
  for (int w = 0; w < 128; ++w) differing += hiresPatternTableA[w] != hiresPatternTableB[w];
  EXPECT_EQ(differing, 4);
  // Blending averages each channel, rounding down.
  EXPECT_EQ(tables.blendTable[1][2], 0xFF9B1373u);
  EXPECT_EQ(tables.blendTable[12][12], palette16[12]);
}

TEST(DoubleHiresColour, SolidLinesAndRepeatingNibbles) {
  std::array<u8, 40> zero{}, full{};
  full.fill(0x7F);
  std::array<u32, 560> out{};
  colourDoubleHiresLine(zero.data(), zero.data(), HiresColourVariant::patternA, out.data());
  for (u32 pixel : out) EXPECT_EQ(pixel, 0xFF000000u);
  colourDoubleHiresLine(full.data(), full.data(), HiresColourVariant::patternA, out.data());
  for (u32 pixel : out) EXPECT_EQ(pixel, 0xFFFFFFFFu);
  // A 4-dot pattern repeated over the line is one flat colour in the middle
  // of the line, whatever its phase, for the table and the nibble variants.
  std::array<u8, 40> mainBytes{}, auxBytes{};
  for (int column = 0; column < 40; ++column) {
    u8 aux = 0, main = 0;
    for (int k = 0; k < 7; ++k) {
      if ((column * 14 + k) % 4 == 0) aux = static_cast<u8>(aux | (1u << k));
      if ((column * 14 + 7 + k) % 4 == 0) main = static_cast<u8>(main | (1u << k));
    }
    auxBytes[column] = aux;
    mainBytes[column] = main;
  }
  for (auto variant : {HiresColourVariant::patternA, HiresColourVariant::nibble}) {
    colourDoubleHiresLine(mainBytes.data(), auxBytes.data(), variant, out.data());
    for (int x = 8; x < 552; ++x) ASSERT_EQ(out[x], out[8]) << x;
    EXPECT_NE(out[8], 0xFF000000u);
  }
}

}  // namespace
