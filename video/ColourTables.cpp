#include "video/ColourTables.h"

#include <cstring>

#include "video/VideoAddressing.h"

const std::array<u8, 128> hiresPatternTableA = {
    0x00, 0x00, 0x00, 0x00, 0x88, 0x00, 0x00, 0x00, 0x11, 0x11, 0x55, 0x11, 0x99, 0x99, 0xDD, 0xFF,  //
    0x22, 0x22, 0x66, 0x66, 0xAA, 0xAA, 0xEE, 0xEE, 0x33, 0x33, 0x33, 0x33, 0xBB, 0xBB, 0xFF, 0xFF,  //
    0x00, 0x00, 0x44, 0x44, 0xCC, 0xCC, 0xCC, 0xCC, 0x55, 0x55, 0x55, 0x55, 0x99, 0x99, 0xDD, 0xFF,  //
    0x00, 0x22, 0x66, 0x66, 0xEE, 0xAA, 0xEE, 0xEE, 0x77, 0x77, 0x77, 0x77, 0xFF, 0xFF, 0xFF, 0xFF,  //
    0x00, 0x00, 0x00, 0x00, 0x88, 0x88, 0x88, 0x88, 0x11, 0x11, 0x55, 0x11, 0x99, 0x99, 0xDD, 0xFF,  //
    0x00, 0x22, 0x66, 0x66, 0xAA, 0xAA, 0xAA, 0xAA, 0x33, 0x33, 0x33, 0x33, 0xBB, 0xBB, 0xFF, 0xFF,  //
    0x00, 0x00, 0x44, 0x44, 0xCC, 0xCC, 0xCC, 0xCC, 0x11, 0x11, 0x55, 0x55, 0x99, 0x99, 0xDD, 0xDD,  //
    0x00, 0x22, 0x66, 0x66, 0xEE, 0xAA, 0xEE, 0xEE, 0xFF, 0xFF, 0xFF, 0x77, 0xFF, 0xFF, 0xFF, 0xFF,  //
};

namespace {

std::array<u8, 128> buildPatternTableB() {
  std::array<u8, 128> table = hiresPatternTableA;
  table[6] = 0xCC;
  table[48] = 0x66;
  table[79] = 0x99;
  table[121] = 0x33;
  return table;
}

// Shift that brings phase p's nibble of a doubled entry into the low bits:
// reading 4 bits at offset s of nn is n rotated left by (4 - s) mod 4.
constexpr int phaseShift[4] = {0, 3, 2, 1};

u32 channel(u32 pixel, int shift) { return (pixel >> shift) & 0xFF; }

HiresColourTables buildTables() {
  HiresColourTables tables{};
  const std::array<u8, 128>* patterns[2] = {&hiresPatternTableA, &hiresPatternTableB};
  for (int t = 0; t < 2; ++t) {
    for (int w = 0; w < 128; ++w) {
      for (int p = 0; p < 4; ++p) {
        tables.phaseTable[t][w][p] = static_cast<u8>(((*patterns[t])[w] >> phaseShift[p]) & 0x0F);
      }
    }
  }
  for (int n = 0; n < 16; ++n) {
    for (int p = 0; p < 4; ++p)
      tables.nibbleRotation[n][p] = static_cast<u8>(((n * 17) >> phaseShift[p]) & 0x0F);
  }
  for (int a = 0; a < 16; ++a) {
    for (int b = 0; b < 16; ++b) {
      u32 mixed = 0xFF000000;
      for (int shift = 0; shift <= 16; shift += 8) {
        mixed |= ((channel(palette16[a], shift) + channel(palette16[b], shift)) / 2) << shift;
      }
      tables.blendTable[a][b] = mixed;
    }
  }
  for (int variant = 0; variant < 3; ++variant) {
    for (int half = 0; half < 2; ++half) {
      const int p = 2 * half;  // phase of the pair's first dot
      for (int w = 0; w < 256; ++w) {
        u8 first = 0, second = 0;
        if (variant == 2) {
          first = tables.nibbleRotation[(w >> 2) & 0x0F][(p + 3) % 4];
          second = tables.nibbleRotation[(w >> 3) & 0x0F][p];
        } else {
          first = tables.phaseTable[variant][w & 0x7F][p];
          second = tables.phaseTable[variant][(w >> 1) & 0x7F][p + 1];
        }
        tables.pairPixel[variant][half][w] = tables.blendTable[first][second];
      }
    }
  }
  for (int variant = 0; variant < 3; ++variant) {
    for (int half = 0; half < 2; ++half) {
      for (int w = 0; w < 1024; ++w) {
        const u64 first = tables.pairPixel[variant][half][w & 0xFF];
        const u64 second = tables.pairPixel[variant][half ^ 1][(w >> 2) & 0xFF];
        tables.pixelPair[variant][half][w] = first | second << 32;
      }
    }
  }
  return tables;
}

}  // namespace

const std::array<u8, 128> hiresPatternTableB = buildPatternTableB();

const HiresColourTables& hiresColourTables() {
  static const HiresColourTables tables = buildTables();
  return tables;
}

void colourHiresLine(const u16* patterns, HiresColourVariant variant, u32* out) {
  // Each pixel is the blend of two dots, and both dots' colours follow from
  // the 8 dots around the pair and the pair's phase, so a table lookup
  // gives a finished pixel (two, from 10 dots; see HiresColourTables).
  const HiresColourTables& tables = hiresColourTables();
  const auto& single = tables.pairPixel[static_cast<int>(variant)];
  const auto& twin = tables.pixelPair[static_cast<int>(variant)];
  // W holds the dots of the current column at bits 3-16, the three dots
  // before them at bits 0-2 and the next column from bit 17.
  u64 window = static_cast<u64>(patterns[0]) << 3;
  for (int column = 0; column < screenColumns; ++column) {
    if (column < screenColumns - 1) window |= static_cast<u64>(patterns[column + 1] & 0x7FFF) << 17;
    // The first dot of column j sits at phase 14j mod 4 = 2j mod 4; the
    // pairs of a column alternate between the two phases from there.
    const int half = column & 1;
    const u64 pixels01 = twin[half][window & 0x3FF];
    const u64 pixels23 = twin[half][(window >> 4) & 0x3FF];
    const u64 pixels45 = twin[half][(window >> 8) & 0x3FF];
    u32* pixel = out + column * 7;
    std::memcpy(pixel, &pixels01, sizeof pixels01);
    std::memcpy(pixel + 2, &pixels23, sizeof pixels23);
    std::memcpy(pixel + 4, &pixels45, sizeof pixels45);
    pixel[6] = single[half][(window >> 12) & 0xFF];
    window = (window >> dotsPerColumn) & 0x3FFFF;
  }
}

void colourDoubleHiresLine(const u8* mainBytes, const u8* auxBytes, HiresColourVariant variant, u32* out) {
  const HiresColourTables& tables = hiresColourTables();
  const std::array<u8, 128>& patternTable =
      variant == HiresColourVariant::patternB ? hiresPatternTableB : hiresPatternTableA;
  u32 patterns[screenColumns];
  for (int column = 0; column < screenColumns; ++column) {
    patterns[column] = static_cast<u32>(mainBytes[column] & 0x7F) << 7 | (auxBytes[column] & 0x7F);
  }
  u64 window = static_cast<u64>(patterns[0]) << 3;
  for (int column = 0; column < screenColumns; ++column) {
    if (column < screenColumns - 1) window |= static_cast<u64>(patterns[column + 1] & 0x7FFF) << 17;
    for (int d = 0; d < dotsPerColumn; ++d) {
      const int x = column * dotsPerColumn + d;
      u32 colour = 0;
      if (variant == HiresColourVariant::nibble) {
        colour = tables.nibbleRotation[(window >> (d + 2)) & 0x0F][x % 4];
      } else {
        // Double hi-res runs a quarter colour clock ahead of hi-res: phase
        // x mod 4 reads the entry shifted right by (3 - x) mod 4.
        colour = (patternTable[(window >> d) & 0x7F] >> ((3 - x % 4) & 3)) & 0x0F;
      }
      out[x] = palette16[colour];
    }
    window = (window >> dotsPerColumn) & 0x3FFFF;
  }
}
