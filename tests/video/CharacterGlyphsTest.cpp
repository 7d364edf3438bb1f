#include "video/CharacterGlyphs.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr u64 fullCell = 0x7F7F7F7F7F7F7F7FULL;

u64 builtin(u8 code, u8 flash = 1) { return glyphDots(code, nullptr, 0, false, false, flash); }

TEST(GlyphDots, BuiltinFontCellLayout) {
  // 'A' row 0 is 01110 in the font: dots 2-4 of the cell, dots 0 and 6 dark.
  const u64 a = builtin(0xC1);
  EXPECT_EQ(glyphRow(a, 0), 0x1C);
  EXPECT_EQ(glyphRow(a, 4), 0x3E);  // 11111: dots 1-5
  EXPECT_EQ(glyphRow(a, 7), 0x00);
  EXPECT_EQ(builtin(0xA0), 0u);        // normal space: nothing lit
  EXPECT_EQ(builtin(0x20), fullCell);  // inverse space: all 7 x 8 dots lit
}

TEST(GlyphDots, CodeMapping) {
  struct Case {
    u8 code;
    u8 sameAs;
    bool inverted;
  };
  // Each code draws the glyph of `sameAs` (a normal-video code), inverted or not.
  const Case cases[] = {
      {0xE1, 0xC1, false},  // lower case folds onto the capitals
      {0x81, 0xC1, false},  // $80-$9F show $40-$5F
      {0x01, 0xC1, true},   // inverse A
      {0x30, 0xB0, true},   // inverse digit
      {0x60, 0xA0, false},  // flashing $60-$7F: the $20-$3F glyphs (phase 1 = normal)
      {0x41, 0xC1, false},
  };
  for (const Case& c : cases) {
    const u64 expected = c.inverted ? builtin(c.sameAs) ^ fullCell : builtin(c.sameAs);
    EXPECT_EQ(builtin(c.code), expected) << std::hex << int(c.code);
  }
  for (int code = 0xFB; code <= 0xFF; ++code) EXPECT_EQ(builtin(static_cast<u8>(code)), 0u) << code;
}

TEST(GlyphDots, FlashingCharacterIsInverseInPhaseZero) {
  EXPECT_EQ(builtin(0x41, 0), builtin(0xC1) ^ fullCell);
  EXPECT_EQ(builtin(0x41, 1), builtin(0xC1));
  // Inverse codes do not flash.
  EXPECT_EQ(builtin(0x01, 0), builtin(0x01, 1));
}

TEST(GlyphDots, CharacterRom) {
  std::vector<u8> rom(4096);
  for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<u8>(i / 8);  // row bytes = glyph number
  auto romGlyph = [&](u8 code, size_t length, bool alt, u8 flash) {
    return glyphDots(code, rom.data(), length, true, alt, flash);
  };
  auto rows = [](u8 value) { return 0x0101010101010101ULL * (value & 0x7F); };
  // One 2 KB set: flashing codes use their own glyph, inverted in phase 1.
  EXPECT_EQ(romGlyph(0x45, 2048, false, 0), rows(0x45));
  EXPECT_EQ(romGlyph(0x45, 2048, false, 1), rows(0x45 ^ 0x7F));
  // Two sets: flashing codes take glyph code & $3F.
  EXPECT_EQ(romGlyph(0x45, 4096, false, 0), rows(0x05));
  // ALTCHAR with two sets: $60-$7F use glyph code | $80 inverted; no flashing.
  EXPECT_EQ(romGlyph(0x61, 4096, true, 0), rows(0xE1 ^ 0x7F));
  EXPECT_EQ(romGlyph(0x45, 4096, true, 1), rows(0x45));
  // Rows past the end of a short ROM read as 0.
  EXPECT_EQ(romGlyph(0xC1, 100, false, 0), 0u);
}

}  // namespace
