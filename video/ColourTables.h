#pragma once
// Artefact colour: the 16 colours of the machine and the tables that give
// each 560-dot its colour from the dots around it and its place in the
// colour clock (dot position modulo 4).
//
// Pixels are 0xAABBGGRR: red in the low byte, alpha 0xFF.

#include <array>

#include "services/Types.h"

// The 16 colours that lo-res, double lo-res, double hi-res and hi-res share.
inline constexpr std::array<u32, 16> palette16 = {
    0xFF000000,  // black
    0xFF400BA7,  // magenta
    0xFFF71C40,  // dark blue
    0xFFFF28E6,  // violet
    0xFF407400,  // dark green
    0xFF808080,  // grey 1
    0xFFFF9019,  // medium blue
    0xFFFF9CBF,  // light blue
    0xFF006340,  // brown
    0xFF006FE6,  // orange
    0xFF808080,  // grey 2
    0xFFBF8BFF,  // pink
    0xFF00D719,  // green
    0xFF08E3BF,  // yellow
    0xFFBFF458,  // aqua
    0xFFFFFFFF,  // white
};

// Hi-res colour pattern tables, indexed by a 7-dot window: bit 3 is the dot
// itself, bits 0-2 the three dots to its left, bits 4-6 the three to its
// right. Each entry is two copies of a colour nibble as seen at phase 0.
extern const std::array<u8, 128> hiresPatternTableA;
extern const std::array<u8, 128> hiresPatternTableB;

// Lookup tables derived from the pattern tables and the palette, built once
// on first use and shared.
struct HiresColourTables {
  std::array<std::array<std::array<u8, 4>, 128>, 2> phaseTable;  // [table A/B][window][phase] -> colour
  std::array<std::array<u8, 4>, 16> nibbleRotation;              // [nibble][phase] -> nibble rotated left
  std::array<std::array<u32, 16>, 16> blendTable;                // channel-wise mean of two colours
  // The finished pixel of a dot pair at an even dot x: [variant][x mod 4 == 2]
  // [the 8 dots x - 3 to x + 4, bit 0 first] -> the blend of both dots' colours.
  std::array<std::array<std::array<u32, 256>, 2>, 3> pairPixel;
  // Two pixels at once: the same for the 10 dots x - 3 to x + 6, the first
  // pixel in the low half.
  std::array<std::array<std::array<u64, 1024>, 2>, 3> pixelPair;
};
const HiresColourTables& hiresColourTables();

// Colour variants of the hi-res and double hi-res paths: pattern table A,
// pattern table B, or the bare 4-dot window nibble.
enum class HiresColourVariant : int { patternA = 0, patternB = 1, nibble = 2 };

// One hi-res line: 40 dot patterns (see `hiresDotPatterns`) to 280 pixels,
// each the blend of its two 560-dots' colours. Dots off the line are dark.
void colourHiresLine(const u16* patterns, HiresColourVariant variant, u32* out);

// One double hi-res line: for each column the aux byte's 7 dots then the
// main byte's (bit 7 ignored) to 560 pixels of `palette16`, no blending.
void colourDoubleHiresLine(const u8* mainBytes, const u8* auxBytes, HiresColourVariant variant, u32* out);

// Double lo-res draws the aux nibble one colour-clock bit earlier, which is
// the nibble rotated left by one.
inline u8 doubleLoResAuxColour(u8 nibble) { return static_cast<u8>(((nibble << 1) | (nibble >> 3)) & 0x0F); }
