// Artefact colour checked against the machine's colour rules written out
// here: the 16 colours, colour pattern tables A and B, and how a dot's
// colour follows from its 7-dot window and its place in the colour clock.
// Nothing below reads the tables under test to build what it expects.

#include "video/ColourTables.h"

#include <gtest/gtest.h>

#include <array>

#include "video/VideoAddressing.h"

namespace {

// The 16 colours as red, green, blue.
constexpr u8 paletteRgb[16][3] = {
    {0, 0, 0},      {167, 11, 64},   {64, 28, 247},  {230, 40, 255},  {0, 116, 64},    {128, 128, 128},
    {25, 144, 255}, {191, 156, 255}, {64, 99, 0},    {230, 111, 0},   {128, 128, 128}, {255, 139, 191},
    {25, 215, 0},   {191, 227, 8},   {88, 244, 191}, {255, 255, 255},
};

u32 pixel(u32 r, u32 g, u32 b) { return 0xFF000000u | b << 16 | g << 8 | r; }
u32 colour(int index) { return pixel(paletteRgb[index][0], paletteRgb[index][1], paletteRgb[index][2]); }

// Colour pattern table A: entry w for a 7-dot window w (bit 3 the dot
// itself, bits 0-2 the three dots to its left, bits 4-6 the three to its
// right), a colour nibble twice over as seen at phase 0.
constexpr std::array<u8, 128> patternA = {
    0x00, 0x00, 0x00, 0x00, 0x88, 0x00, 0x00, 0x00, 0x11, 0x11, 0x55, 0x11, 0x99, 0x99, 0xDD, 0xFF,  // 0
    0x22, 0x22, 0x66, 0x66, 0xAA, 0xAA, 0xEE, 0xEE, 0x33, 0x33, 0x33, 0x33, 0xBB, 0xBB, 0xFF, 0xFF,  // 16
    0x00, 0x00, 0x44, 0x44, 0xCC, 0xCC, 0xCC, 0xCC, 0x55, 0x55, 0x55, 0x55, 0x99, 0x99, 0xDD, 0xFF,  // 32
    0x00, 0x22, 0x66, 0x66, 0xEE, 0xAA, 0xEE, 0xEE, 0x77, 0x77, 0x77, 0x77, 0xFF, 0xFF, 0xFF, 0xFF,  // 48
    0x00, 0x00, 0x00, 0x00, 0x88, 0x88, 0x88, 0x88, 0x11, 0x11, 0x55, 0x11, 0x99, 0x99, 0xDD, 0xFF,  // 64
    0x00, 0x22, 0x66, 0x66, 0xAA, 0xAA, 0xAA, 0xAA, 0x33, 0x33, 0x33, 0x33, 0xBB, 0xBB, 0xFF, 0xFF,  // 80
    0x00, 0x00, 0x44, 0x44, 0xCC, 0xCC, 0xCC, 0xCC, 0x11, 0x11, 0x55, 0x55, 0x99, 0x99, 0xDD, 0xDD,  // 96
    0x00, 0x22, 0x66, 0x66, 0xEE, 0xAA, 0xEE, 0xEE, 0xFF, 0xFF, 0xFF, 0x77, 0xFF, 0xFF, 0xFF, 0xFF,  // 112
};

// Table B is table A with four windows seen differently.
constexpr std::array<u8, 128> patternB = [] {
  std::array<u8, 128> table = patternA;
  table[6] = 0xCC;
  table[48] = 0x66;
  table[79] = 0x99;
  table[121] = 0x33;
  return table;
}();

// A window's colour at colour-clock phase p: the pattern entry shifted right
// by 0, 3, 2 and 1 bits for phases 0 to 3.
int phaseColour(const std::array<u8, 128>& table, int window, int phase) {
  constexpr int shift[4] = {0, 3, 2, 1};
  return (table[window] >> shift[phase]) & 0x0F;
}

int rotateLeft(int nibble, int bits) { return ((nibble << bits) | (nibble >> (4 - bits))) & 0x0F; }

// Each channel the mean of the two colours', rounded down.
u32 blend(int a, int b) {
  u32 channels[3];
  for (int c = 0; c < 3; ++c) channels[c] = (u32{paletteRgb[a][c]} + paletteRgb[b][c]) / 2;
  return pixel(channels[0], channels[1], channels[2]);
}

// The 560 dots of a line from 40 14-dot patterns, with 3 dark dots beyond
// each end; window(x) is the 7-dot window of dot x.
struct LineDots {
  std::array<int, 566> dots{};
  explicit LineDots(const u16* patterns) {
    for (int x = 0; x < 560; ++x) dots[x + 3] = (patterns[x / 14] >> (x % 14)) & 1;
  }
  int window(int x) const {
    int w = 0;
    for (int k = 0; k < 7; ++k) w |= dots[x + k] << k;
    return w;
  }
};

int mod4(int x) { return ((x % 4) + 4) % 4; }

// Hi-res: each dot's colour from its window (tables A and B) or from the
// 4 dots x - 1 to x + 2 rotated by (x - 1) mod 4 (the nibble variant); each
// of the 280 pixels the blend of its two dots.
std::array<u32, 280> expectedHiresLine(const u16* patterns, int variant) {
  const LineDots line(patterns);
  int index[560];
  for (int x = 0; x < 560; ++x) {
    const int w = line.window(x);
    index[x] = variant == 2 ? rotateLeft((w >> 2) & 0x0F, mod4(x - 1))
                            : phaseColour(variant == 1 ? patternB : patternA, w, mod4(x));
  }
  std::array<u32, 280> out{};
  for (int p = 0; p < 280; ++p) out[p] = blend(index[2 * p], index[2 * p + 1]);
  return out;
}

// Double hi-res: the aux byte's 7 dots then the main byte's for each
// column; the table entry shifted right by (3 - x) mod 4, or the nibble of
// dots x - 1 to x + 2 written twice and shifted right by (-x) mod 4; one
// palette colour per dot.
std::array<u32, 560> expectedDoubleHiresLine(const u8* mainBytes, const u8* auxBytes, int variant) {
  std::array<u16, 40> patterns{};
  for (int j = 0; j < 40; ++j)
    patterns[j] = static_cast<u16>((mainBytes[j] & 0x7F) << 7 | (auxBytes[j] & 0x7F));
  const LineDots line(patterns.data());
  std::array<u32, 560> out{};
  for (int x = 0; x < 560; ++x) {
    const int w = line.window(x);
    const int nibble = variant == 2 ? (((w >> 2) & 0x0F) * 17 >> mod4(-x)) & 0x0F
                                    : ((variant == 1 ? patternB : patternA)[w] >> mod4(3 - x)) & 0x0F;
    out[x] = colour(nibble);
  }
  return out;
}

std::array<u32, 280> hiresLine(u8 even, u8 odd, HiresColourVariant variant = HiresColourVariant::patternA) {
  std::array<u8, 0x10000> ram{};
  for (int i = 0; i < 40; ++i) ram[0x2000 + i] = (i % 2 == 0) ? even : odd;
  std::array<u16, 40> patterns{};
  hiresDotPatterns(ram.data(), 0x2000, patterns.data(), 0xFF);
  std::array<u32, 280> out{};
  colourHiresLine(patterns.data(), variant, out.data());
  return out;
}

TEST(ColourTables, PaletteAndPatternTablesAreTheMachinesOwn) {
  for (int i = 0; i < 16; ++i) EXPECT_EQ(palette16[i], colour(i)) << "colour " << i;
  for (int w = 0; w < 128; ++w) {
    EXPECT_EQ(hiresPatternTableA[w], patternA[w]) << "table A, window " << w;
    EXPECT_EQ(hiresPatternTableB[w], patternB[w]) << "table B, window " << w;
  }
}

TEST(ColourTables, LookupsFollowTheColourRules) {
  const HiresColourTables& tables = hiresColourTables();
  for (int w = 0; w < 128; ++w) {
    for (int p = 0; p < 4; ++p) {
      ASSERT_EQ(tables.phaseTable[0][w][p], phaseColour(patternA, w, p))
          << "A, window " << w << " phase " << p;
      ASSERT_EQ(tables.phaseTable[1][w][p], phaseColour(patternB, w, p))
          << "B, window " << w << " phase " << p;
    }
  }
  for (int n = 0; n < 16; ++n) {
    for (int p = 0; p < 4; ++p) ASSERT_EQ(tables.nibbleRotation[n][p], rotateLeft(n, p)) << n << " " << p;
  }
  for (int a = 0; a < 16; ++a) {
    for (int b = 0; b < 16; ++b) ASSERT_EQ(tables.blendTable[a][b], blend(a, b)) << a << " " << b;
  }
  // Worked by hand: a lone dot (window 8, entry $11) is colour 1 rotated left
  // by its phase; magenta and dark blue blend to (115, 19, 155).
  const u8 loneDot[4] = {1, 2, 4, 8};
  for (int p = 0; p < 4; ++p) EXPECT_EQ(tables.phaseTable[0][8][p], loneDot[p]);
  EXPECT_EQ(tables.blendTable[1][2], 0xFF9B1373u);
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
    int colourIndex;
  };
  const Case cases[] = {{0x2A, 0x55, 12}, {0x55, 0x2A, 3}, {0xAA, 0xD5, 9}, {0xD5, 0xAA, 6}};
  for (const Case& c : cases) {
    const auto line = hiresLine(c.even, c.odd);
    for (int x = 4; x < 276; ++x) {
      ASSERT_EQ(line[x], colour(c.colourIndex)) << std::hex << int(c.even) << " x=" << std::dec << x;
    }
  }
}

TEST(HiresColour, EveryVariantMatchesTheRulesOnRandomLines) {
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
      ASSERT_EQ(out, expectedHiresLine(patterns.data(), variant))
          << "line " << line << " variant " << variant;
    }
  }
}

TEST(DoubleHiresColour, EveryVariantMatchesTheRulesOnRandomLines) {
  u32 seed = 777;
  auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return static_cast<u8>(seed >> 16);
  };
  for (int line = 0; line < 64; ++line) {
    std::array<u8, 40> mainBytes{}, auxBytes{};
    for (int i = 0; i < 40; ++i) {
      mainBytes[i] = next();
      auxBytes[i] = next();
    }
    for (int variant = 0; variant < 3; ++variant) {
      std::array<u32, 560> out{};
      colourDoubleHiresLine(mainBytes.data(), auxBytes.data(), static_cast<HiresColourVariant>(variant),
                            out.data());
      ASSERT_EQ(out, expectedDoubleHiresLine(mainBytes.data(), auxBytes.data(), variant))
          << "line " << line << " variant " << variant;
    }
  }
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
