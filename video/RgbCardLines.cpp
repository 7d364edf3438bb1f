/*
 * Renders one line of the RGB card's modes. Double hi-res bytes become 560 dots, which are
 * coloured by 4-dot groups, by a per-byte colour or monochrome choice, at 160 wide, or in plain
 * monochrome, according to the line mode. Hi-res bytes become 280 dots, each shown as two pixels
 * and coloured from its neighbours. RgbCardModel supplies the palette kind, register values and
 * flags.
 */
#include "video/RgbCardLines.h"

#include "video/VideoAddressing.h"

namespace {

constexpr u32 black = 0xFF000000;
constexpr u32 white = 0xFFFFFFFF;
constexpr int hiresDots = 280;

// 560 dots: for each column the aux byte's bits 0-6, then the main byte's.
void doubleHiresDots(const u8* mainBytes, const u8* auxBytes, u8* dots) {
  for (int column = 0; column < screenColumns; ++column) {
    for (int k = 0; k < 7; ++k) {
      dots[column * 14 + k] = (auxBytes[column] >> k) & 1;
      dots[column * 14 + 7 + k] = (mainBytes[column] >> k) & 1;
    }
  }
}

// All four dots of an aligned group share one colour: the group's nibble, first dot in bit 0,
// rotated left by one bit. Dots 1, 0, 0, 0 give n = 1 and palette entry 2.
u32 groupColour(const u8* dots, int x, const std::array<u32, 16>& palette) {
  const int start = x & ~3;
  const int n = dots[start] | dots[start + 1] << 1 | dots[start + 2] << 2 | dots[start + 3] << 3;
  return palette[((n << 1) | (n >> 3)) & 0x0F];
}

// Mixed mode: each 7-dot half column is colour or monochrome by bit 7 of its
// byte. Where colour follows monochrome, the dots up to the next 4-dot
// group keep the monochrome level of the last dot.
void mixedLine(const RgbCardModel& model, const u8* mainBytes, const u8* auxBytes, const u8* dots,
               const std::array<u32, 16>& palette, u32* out) {
  // Because this starts as colour, the first half column never takes the carried monochrome level.
  bool previousColour = true;
  u32 previousLast = black;
  for (int half = 0; half < 2 * screenColumns; ++half) {
    const u8 byte = (half % 2 == 0) ? auxBytes[half / 2] : mainBytes[half / 2];
    bool colour = (byte & 0x80) != 0;
    if (model.invertHighBit) colour = !colour;
    const int start = 7 * half;
    // Rounds start up to a multiple of 4. Half 1 starts at 7, so only dot 7 holds the level; half
    // 2 starts at 14, so dots 14 and 15 hold it.
    const int boundary = (start + 3) & ~3;
    for (int x = start; x < start + 7; ++x) {
      if (!colour) {
        out[x] = dots[x] ? white : black;
      } else if (!previousColour && x < boundary) {
        out[x] = previousLast;
      } else {
        out[x] = groupColour(dots, x, palette);
      }
    }
    previousColour = colour;
    previousLast = dots[start + 6] ? white : black;
  }
}

void line160(const u8* mainBytes, const u8* auxBytes, const std::array<u32, 16>& palette, u32* out) {
  int x = 0;
  // Writes a 40-dot black margin, then 12 dots per column, three for each nibble in the order aux
  // low, aux high, main low, main high; black fills the rest of the line.
  for (int i = 0; i < 40; ++i) out[x++] = black;
  for (int column = 0; column < screenColumns; ++column) {
    const u8 nibbles[4] = {static_cast<u8>(auxBytes[column] & 0x0F), static_cast<u8>(auxBytes[column] >> 4),
                           static_cast<u8>(mainBytes[column] & 0x0F),
                           static_cast<u8>(mainBytes[column] >> 4)};
    for (u8 nibble : nibbles) {
      for (int i = 0; i < 3; ++i) out[x++] = palette[nibble];
    }
  }
  while (x < dotsPerLine) out[x++] = black;
}

// 280 hi-res dots of a line plus bit 7 of the byte holding each.
struct HiresDots {
  u8 lit[hiresDots];
  u8 highBit[hiresDots];
  // Positions off the line count as dark, so dots at the edges see dark neighbours.
  bool at(int i) const { return i >= 0 && i < hiresDots && lit[i]; }
};

HiresDots hiresDotsOf(const u8* mainBytes) {
  HiresDots dots{};
  for (int i = 0; i < hiresDots; ++i) {
    const u8 byte = mainBytes[i / 7];
    dots.lit[i] = (byte >> (i % 7)) & 1;
    dots.highBit[i] = byte >> 7;
  }
  return dots;
}

void lineMode7(const RgbCardModel& model, const HiresDots& dots, u32* out) {
  const std::array<u32, 16>& palette = rgbPaletteB;
  const bool extended = model.extendedColours != 0;
  const auto& reg = model.colourRegisters;
  const u32 setA[4] = {palette[extended ? reg[0] & 0x0F : 3], extended ? palette[reg[1] & 0x0F] : 0xFF33FF6E,
                       extended ? palette[reg[2] & 0x0F] : 0xFFB29600,
                       extended ? palette[reg[3] & 0x0F] : 0xFF4C69FF};
  u32 setB[4];
  for (int k = 0; k < 4; ++k) setB[k] = palette[(extended ? reg[5 + k] : reg[0]) & 0x0F];
  // The class (0-3) comes from the dot's parity and its byte's bit 7: odd dot 5 in a byte with bit
  // 7 set gives 1 | 2 = 3.
  auto colourClass = [&](int i) { return (i % 2) | dots.highBit[i] << 1; };
  int runStart = 0;
  for (int i = 0; i < hiresDots; ++i) {
    const bool left = dots.at(i - 1), right = dots.at(i + 1);
    u32 colour = black;
    if (!dots.lit[i]) {
      // With line flag bit 0 set, a dark dot between two lit ones stays black. Otherwise it takes
      // set A's colour for the left dot's class.
      if ((model.lineFlags & 1) == 0 && left && right) colour = setA[colourClass(i - 1)];
    } else {
      if (!left) runStart = i;
      if (!left && !right) {
        colour = setA[colourClass(i)];
      } else {
        // Inside a run, line flag bit 1 gives each dot its own set A colour. Without that bit, the
        // whole run takes the set B colour of its first dot's class.
        colour = (model.lineFlags & 2) ? setA[colourClass(i)] : setB[colourClass(runStart)];
      }
    }
    out[2 * i] = out[2 * i + 1] = colour;
  }
}

}  // namespace

void rgbDoubleHiresLine(const RgbCardModel& model, u8 lineMode, const u8* mainBytes, const u8* auxBytes,
                        u32* out) {
  // Line mode 7 gives an all-black line.
  if (lineMode == 7) {
    for (int x = 0; x < dotsPerLine; ++x) out[x] = black;
    return;
  }
  u8 dots[dotsPerLine];
  doubleHiresDots(mainBytes, auxBytes, dots);
  const std::array<u32, 16>& palette = rgbPaletteFor(model.kind);
  switch (lineMode) {
    case 1:
      for (int x = 0; x < dotsPerLine; ++x) out[x] = groupColour(dots, x, palette);
      return;
    case 2:
      mixedLine(model, mainBytes, auxBytes, dots, palette, out);
      return;
    case 3:
      line160(mainBytes, auxBytes, palette, out);
      return;
    default:
      for (int x = 0; x < dotsPerLine; ++x) out[x] = dots[x] ? white : black;
      return;
  }
}

void rgbFourColourLine(const u8* mainBytes, const u8* auxBytes, bool paletteB, u32* out) {
  static constexpr u32 coloursA[4] = {0xFF000000, 0xFF4772FF, 0xFF2CE66F, 0xFFFFFFFF};
  static constexpr u32 coloursB[4] = {0xFF000000, 0xFFFF9E9F, 0xFFCF7AFF, 0xFF7BF6FF};
  u8 dots[dotsPerLine];
  doubleHiresDots(mainBytes, auxBytes, dots);
  for (int p = 0; p < dotsPerLine / 2; ++p) {
    // The first dot of a pair is the low bit: dots 0, 1 give index 2, and both pixels of the pair
    // take that colour.
    const int index = dots[2 * p] | dots[2 * p + 1] << 1;
    out[2 * p] = out[2 * p + 1] = paletteB ? coloursB[index] : coloursA[index];
  }
}

void rgbForeBackLine(const u8* mainBytes, const u8* auxBytes, bool swap, u32* out) {
  for (int column = 0; column < screenColumns; ++column) {
    const u32 low = rgbPaletteA[auxBytes[column] & 0x0F];
    const u32 high = rgbPaletteA[auxBytes[column] >> 4];
    for (int k = 0; k < 7; ++k) {
      const bool lit = (mainBytes[column] >> k) & 1;
      // A lit bit takes the colour of the aux byte's low nibble and a dark bit that of its high
      // nibble; `swap` exchanges the two.
      const u32 colour = (lit != swap) ? low : high;
      out[column * 14 + 2 * k] = out[column * 14 + 2 * k + 1] = colour;
    }
  }
}

void rgbHiresLine(const RgbCardModel& model, u8 lineMode, const u8* mainBytes, u32* out) {
  const HiresDots dots = hiresDotsOf(mainBytes);
  if (lineMode == 7) {
    lineMode7(model, dots, out);
    return;
  }
  for (int i = 0; i < hiresDots; ++i) {
    const bool lit = dots.lit[i];
    u32 colour = lit ? white : black;
    if (lineMode != 1) {
      const bool left = dots.at(i - 1), right = dots.at(i + 1);
      const bool farLeft = dots.at(i - 2), farRight = dots.at(i + 2);
      bool coloured = (lit && !left && !right) || (!lit && left && right);
      // Modes 3 and 4 leave the gap in 11011 black. Mode 4 also shows a lit dot white when no lit
      // dot lies within two places of it.
      if (!lit && (lineMode == 3 || lineMode == 4) && farLeft && farRight) coloured = false;
      if (lit && lineMode == 4 && !left && !right && !farLeft && !farRight) coloured = false;
      if (coloured) {
        const int pairStart = i & ~1;
        // The even-aligned pair's two dots plus 4 x bit 7 index eight colours. A lone lit dot 5
        // with dot 4 dark gives pair 2, or index 6 when bit 7 is set.
        const int pair = dots.at(pairStart) | dots.at(pairStart + 1) << 1;
        colour = rgbHiresDotColours[static_cast<size_t>(pair + 4 * dots.highBit[i])];
      }
    }
    out[2 * i] = out[2 * i + 1] = colour;
  }
}
