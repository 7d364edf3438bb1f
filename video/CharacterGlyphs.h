#pragma once
// Character cells of the text modes: the built-in 5 x 7 font and the rules
// that turn a screen code into the 7 x 8 dots of its cell.
//
// Screen codes $00-$3F are inverse, $40-$7F flash (inverse and normal in
// turn), $80-$FF are normal video. The built-in font has upper case only:
// lower-case codes fold onto the capitals.

#include <array>
#include <cstddef>

#include "services/Types.h"

// Rows of the built-in glyph for an ASCII code $20-$7F, top to bottom; bit 4
// of a row is the leftmost of its five dots. Codes $61-$7F have no dots.
const std::array<u8, 8>& builtinGlyphRows(u8 ascii);

// The 8 rows of a character cell, row r in bits 8r to 8r + 6, bit k = dot k
// from the left. With `useRom` the glyph comes from a character ROM of
// `romLength` bytes (offset code x 8 + row); otherwise from the built-in
// font, where ALTCHAR plays no part. `flashPhase` 0 shows flashing
// characters inverse.
u64 glyphDots(u8 code, const u8* rom, size_t romLength, bool useRom, bool altChar, u8 flashPhase);

// The 7 dots of row `row` (0-7) of a cell returned by `glyphDots`.
inline u8 glyphRow(u64 glyph, int row) { return static_cast<u8>((glyph >> (8 * row)) & 0x7F); }
