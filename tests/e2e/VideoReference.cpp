#include "VideoReference.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "support/NumberText.h"

namespace qelp::test::video {

const std::uint32_t colours[16] = {
    0xFF000000, 0xFF400BA7, 0xFFF71C40, 0xFFFF28E6, 0xFF407400, 0xFF808080, 0xFFFF9019, 0xFFFF9CBF,
    0xFF006340, 0xFF006FE6, 0xFF808080, 0xFFBF8BFF, 0xFF00D719, 0xFF08E3BF, 0xFFBFF458, 0xFFFFFFFF,
};

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u32 white = 0xFFFFFFFF;
constexpr u32 black = 0xFF000000;
constexpr int lines = 192;

// ---------------------------------------------------------------------------
// What the program writes

// The text page fill: every code somewhere on the screen.
void fillText(std::vector<u8>& ram, u8 flip) {
  for (unsigned a = 0x0400; a < 0x0800; ++a) ram[a] = static_cast<u8>((a + (a >> 8) * 53) ^ flip);
}

// The program's generator: 16-bit xorshift (7, 9, 8) from 1, low byte out.
struct Xorshift16 {
  u16 state = 1;
  u8 next() {
    state ^= static_cast<u16>(state << 7);
    state ^= static_cast<u16>(state >> 9);
    state ^= static_cast<u16>(state << 8);
    return static_cast<u8>(state);
  }
};

// The hi-res page fill: every eighth line a colour byte pair, the rest
// from the generator.
void fillHiRes(std::vector<u8>& ram, Xorshift16& generator) {
  static constexpr u8 pairs[4][2] = {{0x2A, 0x55}, {0x55, 0x2A}, {0xAA, 0xD5}, {0xD5, 0xAA}};
  for (unsigned a = 0x2000; a < 0x4000; ++a)
    ram[a] = a < 0x2400 ? pairs[(a >> 7) & 3][a & 1] : generator.next();
}

// ---------------------------------------------------------------------------
// Screen layout

unsigned textRowAddress(int row) { return 0x0400 + (row % 8) * 128 + (row / 8) * 40; }

unsigned hiResLineAddress(int line) {
  return 0x2000 + (line % 8) * 1024 + ((line / 8) % 8) * 128 + (line / 64) * 40;
}

// ---------------------------------------------------------------------------
// Characters

// The built-in font, codes $20-$60: eight rows each, bit 4 the leftmost of
// five dots. $61-$7F draw nothing.
constexpr u8 font[65][8] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // $20
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04, 0x00},  // $21
    {0x0A, 0x0A, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00},  // $22
    {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A, 0x00},  // $23
    {0x04, 0x0F, 0x14, 0x0E, 0x05, 0x1E, 0x04, 0x00},  // $24
    {0x19, 0x19, 0x02, 0x04, 0x08, 0x13, 0x13, 0x00},  // $25
    {0x08, 0x14, 0x14, 0x08, 0x15, 0x12, 0x0D, 0x00},  // $26
    {0x04, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00},  // $27
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02, 0x00},  // $28
    {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08, 0x00},  // $29
    {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00, 0x00},  // $2A
    {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00, 0x00},  // $2B
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04, 0x08},  // $2C
    {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00},  // $2D
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x00},  // $2E
    {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10, 0x00},  // $2F
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E, 0x00},  // $30
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E, 0x00},  // $31
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F, 0x00},  // $32
    {0x0E, 0x11, 0x01, 0x06, 0x01, 0x11, 0x0E, 0x00},  // $33
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02, 0x00},  // $34
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E, 0x00},  // $35
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E, 0x00},  // $36
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08, 0x00},  // $37
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E, 0x00},  // $38
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C, 0x00},  // $39
    {0x00, 0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00},  // $3A
    {0x00, 0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x04, 0x08},  // $3B
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02, 0x00},  // $3C
    {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00, 0x00},  // $3D
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08, 0x00},  // $3E
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04, 0x00},  // $3F
    {0x0E, 0x11, 0x01, 0x0D, 0x15, 0x15, 0x0E, 0x00},  // $40
    {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x00},  // $41
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E, 0x00},  // $42
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E, 0x00},  // $43
    {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C, 0x00},  // $44
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F, 0x00},  // $45
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10, 0x00},  // $46
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F, 0x00},  // $47
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11, 0x00},  // $48
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E, 0x00},  // $49
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C, 0x00},  // $4A
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11, 0x00},  // $4B
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F, 0x00},  // $4C
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11, 0x00},  // $4D
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x00},  // $4E
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E, 0x00},  // $4F
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10, 0x00},  // $50
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D, 0x00},  // $51
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11, 0x00},  // $52
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E, 0x00},  // $53
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x00},  // $54
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E, 0x00},  // $55
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04, 0x00},  // $56
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A, 0x00},  // $57
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11, 0x00},  // $58
    {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x00},  // $59
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F, 0x00},  // $5A
    {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E, 0x00},  // $5B
    {0x10, 0x10, 0x08, 0x04, 0x02, 0x01, 0x01, 0x00},  // $5C
    {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E, 0x00},  // $5D
    {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00},  // $5E
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x00},  // $5F
    {0x08, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00},  // $60
};

// The 7x8 dots of a character cell: row r's bit k is lit dot k from the left.
std::array<u8, 8> characterCell(u8 code, int flashPhase) {
  u8 glyph;
  bool inverse;
  if (code >= 0x80) {  // normal video; $80-$9F show the $40-$5F glyphs
    glyph = code < 0xA0 ? static_cast<u8>(code - 0x40) : static_cast<u8>(code & 0x7F);
    inverse = false;
  } else {  // $00-$3F inverse, $40-$7F flashing
    glyph = static_cast<u8>((code & 0x3F) + ((code & 0x20) ? 0 : 0x40));
    inverse = code < 0x40 || flashPhase == 0;
  }
  if (glyph >= 0x61 && glyph <= 0x7A) glyph = static_cast<u8>(glyph - 0x20);
  std::array<u8, 8> cell{};
  for (int row = 0; row < 8; ++row) {
    const u8 bits = glyph <= 0x60 ? font[glyph - 0x20][row] : 0;
    u8 dots = 0;
    for (int k = 1; k <= 5; ++k) {
      if (bits & (1 << (5 - k))) dots |= static_cast<u8>(1 << k);
    }
    cell[static_cast<std::size_t>(row)] = inverse ? static_cast<u8>(dots ^ 0x7F) : dots;
  }
  return cell;
}

// ---------------------------------------------------------------------------
// Drawing

class Canvas {
 public:
  explicit Canvas(int width) {
    picture.width = width;
    picture.height = lines;
    picture.pixels.assign(static_cast<std::size_t>(width) * lines, black);
  }
  void set(int x, int y, u32 colour) {
    picture.pixels[static_cast<std::size_t>(y) * picture.width + x] = colour;
  }
  u32 get(int x, int y) const { return picture.at(x, y); }
  Picture picture;
};

// Text rows, 7 pixels a character on a 280-wide canvas; on a 560-wide one
// each column holds the aux character and then the main one.
void drawText(Canvas& canvas, const GuestMemory& memory, int firstRow, int flashPhase) {
  const bool wide = canvas.picture.width == 560;
  for (int row = firstRow; row < 24; ++row) {
    for (int column = 0; column < 40; ++column) {
      const unsigned address = textRowAddress(row) + column;
      for (int half = 0; half < (wide ? 2 : 1); ++half) {
        const u8 code = wide && half == 0 ? memory.aux[address] : memory.main[address];
        const auto cell = characterCell(code, flashPhase);
        const int left = wide ? 14 * column + 7 * half : 7 * column;
        for (int s = 0; s < 8; ++s) {
          for (int k = 0; k < 7; ++k) canvas.set(left + k, 8 * row + s, (cell[s] >> k) & 1 ? white : black);
        }
      }
    }
  }
}

// The colour nibble of a 4-line lo-res block: low nibble on top.
u8 loResNibble(const std::vector<u8>& ram, int line, int column) {
  const u8 byte = ram[textRowAddress(line / 8) + column];
  return (line / 4) % 2 == 0 ? byte & 0x0F : byte >> 4;
}

void drawLoRes(Canvas& canvas, const GuestMemory& memory) {
  for (int y = 0; y < lines; ++y) {
    for (int x = 0; x < 280; ++x) canvas.set(x, y, colours[loResNibble(memory.main, y, x / 7)]);
  }
}

// Double lo-res: the aux nibble, shown a colour-clock bit earlier (rotated
// left one bit), then the main nibble, 7 pixels each.
void drawDoubleLoRes(Canvas& canvas, const GuestMemory& memory) {
  for (int y = 0; y < lines; ++y) {
    for (int column = 0; column < 40; ++column) {
      const u8 aux = loResNibble(memory.aux, y, column);
      const u8 auxColour = static_cast<u8>(((aux << 1) | (aux >> 3)) & 0x0F);
      const u8 mainColour = loResNibble(memory.main, y, column);
      for (int k = 0; k < 7; ++k) {
        canvas.set(14 * column + k, y, colours[auxColour]);
        canvas.set(14 * column + 7 + k, y, colours[mainColour]);
      }
    }
  }
}

// Hi-res colour pattern table A: the colour of a dot from the 7-dot window
// around it (bit 3 the dot, bits 0-2 the three to its left, bits 4-6 the
// three to its right), as two copies of a nibble seen at phase 0.
// clang-format off
constexpr u8 patternTableA[128] = {
    0x00, 0x00, 0x00, 0x00, 0x88, 0x00, 0x00, 0x00, 0x11, 0x11, 0x55, 0x11, 0x99, 0x99, 0xDD, 0xFF,  // 0-15
    0x22, 0x22, 0x66, 0x66, 0xAA, 0xAA, 0xEE, 0xEE, 0x33, 0x33, 0x33, 0x33, 0xBB, 0xBB, 0xFF, 0xFF,  // 16-31
    0x00, 0x00, 0x44, 0x44, 0xCC, 0xCC, 0xCC, 0xCC, 0x55, 0x55, 0x55, 0x55, 0x99, 0x99, 0xDD, 0xFF,  // 32-47
    0x00, 0x22, 0x66, 0x66, 0xEE, 0xAA, 0xEE, 0xEE, 0x77, 0x77, 0x77, 0x77, 0xFF, 0xFF, 0xFF, 0xFF,  // 48-63
    0x00, 0x00, 0x00, 0x00, 0x88, 0x88, 0x88, 0x88, 0x11, 0x11, 0x55, 0x11, 0x99, 0x99, 0xDD, 0xFF,  // 64-79
    0x00, 0x22, 0x66, 0x66, 0xAA, 0xAA, 0xAA, 0xAA, 0x33, 0x33, 0x33, 0x33, 0xBB, 0xBB, 0xFF, 0xFF,  // 80-95
    0x00, 0x00, 0x44, 0x44, 0xCC, 0xCC, 0xCC, 0xCC, 0x11, 0x11, 0x55, 0x55, 0x99, 0x99, 0xDD, 0xDD,  // 96-111
    0x00, 0x22, 0x66, 0x66, 0xEE, 0xAA, 0xEE, 0xEE, 0xFF, 0xFF, 0xFF, 0x77, 0xFF, 0xFF, 0xFF, 0xFF,  // 112-127
};
// clang-format on

// Walks the 560 dots of a line built from forty 14-dot column patterns
// (bit 0 leftmost), handing each dot's 7-dot window to `visit(x, window)`.
// Dots beyond either end of the line are dark.
template <class Visit>
void walkDotWindows(const std::array<u16, 40>& patterns, Visit visit) {
  u64 window = static_cast<u64>(patterns[0]) << 3;
  for (int column = 0; column < 40; ++column) {
    if (column < 39) window |= static_cast<u64>(patterns[column + 1] & 0x7FFF) << 17;
    for (int d = 0; d < 14; ++d) visit(14 * column + d, static_cast<u8>((window >> d) & 0x7F));
    window = (window >> 14) & 0x3FFFF;
  }
}

// The channel-wise mean of two colours, remainders dropped.
u32 blend(u32 a, u32 b) {
  u32 out = 0xFF000000;
  for (int shift = 0; shift < 24; shift += 8)
    out |= ((((a >> shift) & 0xFF) + ((b >> shift) & 0xFF)) / 2) << shift;
  return out;
}

// One hi-res line of 40 bytes to 280 pixels. Each byte's 7 dots are doubled
// to 14 of the 560-dot line; bit 7 delays them by one 560-dot, the first
// taking the last dot of the byte before, unless DHIRES is on. Each dot gets
// the colour of its window in table A at its place in the colour clock, and
// each pixel is the mean of its two dots.
void drawHiResLine(Canvas& canvas, int y, const u8* bytes, bool delayBit) {
  std::array<u16, 40> patterns{};
  u16 carry = 0;
  for (int column = 0; column < 40; ++column) {
    const u8 byte = bytes[column];
    u16 pattern = 0;
    for (int k = 0; k < 7; ++k) {
      if (byte & (1 << k)) pattern |= static_cast<u16>(3 << (2 * k));
    }
    if (delayBit && (byte & 0x80)) pattern = static_cast<u16>(((pattern << 1) & 0x3FFF) | carry);
    carry = (pattern >> 13) & 1;
    patterns[static_cast<std::size_t>(column)] = pattern;
  }
  static constexpr int phaseShift[4] = {0, 3, 2, 1};
  std::array<u8, 560> dotColour{};
  walkDotWindows(patterns, [&](int x, u8 window) {
    dotColour[static_cast<std::size_t>(x)] = (patternTableA[window] >> phaseShift[x % 4]) & 0x0F;
  });
  for (int x = 0; x < 280; ++x)
    canvas.set(x, y, blend(colours[dotColour[2 * x]], colours[dotColour[2 * x + 1]]));
}

void drawHiRes(Canvas& canvas, const GuestMemory& memory, int endLine, bool delayBit) {
  for (int y = 0; y < endLine; ++y) drawHiResLine(canvas, y, &memory.main[hiResLineAddress(y)], delayBit);
}

// Lo-res with DHIRES on but 80COL off: column j becomes the hi-res byte
// whose bit k is bit (2j + k) mod 4 of the block's nibble, so the nibble's
// dots repeat every 8 of the 560, and the line takes the hi-res colour path
// without the delay bit.
void drawLoResAsHiRes(Canvas& canvas, const GuestMemory& memory) {
  for (int y = 0; y < lines; ++y) {
    std::array<u8, 40> bytes{};
    for (int column = 0; column < 40; ++column) {
      const u8 nibble = loResNibble(memory.main, y, column);
      for (int k = 0; k < 7; ++k) {
        bytes[static_cast<std::size_t>(column)] |=
            static_cast<u8>(((nibble >> ((2 * column + k) % 4)) & 1) << k);
      }
    }
    drawHiResLine(canvas, y, bytes.data(), false);
  }
}

// Double hi-res: per column the aux byte's 7 dots, then the main byte's,
// one pixel each, coloured through table A with the colour clock one dot
// ahead of hi-res's, without blending.
void drawDoubleHiRes(Canvas& canvas, const GuestMemory& memory) {
  for (int y = 0; y < lines; ++y) {
    const unsigned address = hiResLineAddress(y);
    std::array<u16, 40> patterns{};
    for (int column = 0; column < 40; ++column) {
      patterns[static_cast<std::size_t>(column)] = static_cast<u16>(
          (memory.main[address + column] & 0x7F) << 7 | (memory.aux[address + column] & 0x7F));
    }
    walkDotWindows(patterns, [&](int x, u8 window) {
      canvas.set(x, y, colours[(patternTableA[window] >> ((3 - x % 4 + 4) % 4)) & 0x0F]);
    });
  }
}

}  // namespace

GuestMemory guestMemory(GuestMode mode) {
  GuestMemory memory;
  Xorshift16 generator;
  switch (mode) {
    case GuestMode::text40:
    case GuestMode::loRes:
    case GuestMode::mixedLoResText40:
      fillText(memory.main, 0);
      break;
    case GuestMode::text80:
    case GuestMode::doubleLoRes:
      fillText(memory.main, 0);
      fillText(memory.aux, 0xA5);
      break;
    case GuestMode::hiRes:
      fillHiRes(memory.main, generator);
      break;
    case GuestMode::doubleHiRes:
      fillHiRes(memory.main, generator);
      fillHiRes(memory.aux, generator);
      break;
    case GuestMode::loResDoubleHiResOn:
      fillText(memory.main, 0);
      break;
    case GuestMode::hiResDoubleHiResOn:
      fillHiRes(memory.main, generator);
      break;
    case GuestMode::mixedHiResText80:
      fillHiRes(memory.main, generator);
      fillText(memory.main, 0);
      fillText(memory.aux, 0xA5);
      break;
  }
  return memory;
}

Picture expectedPicture(GuestMode mode, const GuestMemory& memory, int flashPhase) {
  switch (mode) {
    case GuestMode::text40: {
      Canvas canvas(280);
      drawText(canvas, memory, 0, flashPhase);
      return canvas.picture;
    }
    case GuestMode::text80: {
      Canvas canvas(560);
      drawText(canvas, memory, 0, flashPhase);
      return canvas.picture;
    }
    case GuestMode::loRes: {
      Canvas canvas(280);
      drawLoRes(canvas, memory);
      return canvas.picture;
    }
    case GuestMode::hiRes: {
      Canvas canvas(280);
      drawHiRes(canvas, memory, lines, true);
      return canvas.picture;
    }
    case GuestMode::doubleHiRes: {
      Canvas canvas(560);
      drawDoubleHiRes(canvas, memory);
      return canvas.picture;
    }
    case GuestMode::doubleLoRes: {
      Canvas canvas(560);
      drawDoubleLoRes(canvas, memory);
      return canvas.picture;
    }
    case GuestMode::mixedLoResText40: {
      // Graphics above line 160, four rows of 40-column text below.
      Canvas canvas(280);
      drawLoRes(canvas, memory);
      drawText(canvas, memory, 20, flashPhase);
      return canvas.picture;
    }
    case GuestMode::mixedHiResText80: {
      // 80COL with DHIRES off: the graphics stay 280 wide, each pixel shown
      // twice across the 560-wide picture, above four rows of 80-column text.
      Canvas graphics(280);
      drawHiRes(graphics, memory, 160, true);
      Canvas canvas(560);
      for (int y = 0; y < 160; ++y) {
        for (int x = 0; x < 560; ++x) canvas.set(x, y, graphics.get(x / 2, y));
      }
      drawText(canvas, memory, 20, flashPhase);
      return canvas.picture;
    }
    case GuestMode::loResDoubleHiResOn: {
      Canvas canvas(280);
      drawLoResAsHiRes(canvas, memory);
      return canvas.picture;
    }
    case GuestMode::hiResDoubleHiResOn: {
      Canvas canvas(280);
      drawHiRes(canvas, memory, lines, false);
      return canvas.picture;
    }
  }
  return {};
}

Picture readPpm(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::smatch header;
  static const std::regex headerPattern("^P6\n(\\d+) (\\d+)\n255\n");
  if (!std::regex_search(bytes, header, headerPattern)) {
    error = "no PPM header";
    return {};
  }
  Picture picture;
  picture.width = std::stoi(header[1]);
  picture.height = std::stoi(header[2]);
  const std::size_t count =
      static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
  const std::size_t start = static_cast<std::size_t>(header.length(0));
  if (bytes.size() != start + 3 * count) {
    error = "PPM of " + std::to_string(bytes.size()) + " bytes for " + std::to_string(count) + " pixels";
    return {};
  }
  picture.pixels.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto channel = [&](std::size_t k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[start + 3 * i + k]));
    };
    picture.pixels[i] = 0xFF000000 | channel(0) | channel(1) << 8 | channel(2) << 16;
  }
  return picture;
}

std::string statisticsLine(const Picture& picture) {
  const std::set<std::uint32_t> distinct(picture.pixels.begin(), picture.pixels.end());
  std::size_t differing = 0;
  for (const std::uint32_t pixel : picture.pixels) differing += pixel != picture.pixels[0] ? 1 : 0;
  return "[QELP headless] capture: " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
         ", " + std::to_string(distinct.size()) + (distinct.size() == 1 ? " colour, " : " colours, ") +
         qelp::test::withCommas(differing) + "/" + qelp::test::withCommas(picture.pixels.size()) +
         " pixels differ from the background\n";
}

PictureDifference compare(const Picture& captured, const Picture& expected) {
  PictureDifference difference;
  if (captured.width != expected.width || captured.height != expected.height) {
    difference.count = expected.pixels.size();
    difference.first = "a picture of " + std::to_string(captured.width) + "x" +
                       std::to_string(captured.height) + ", want " + std::to_string(expected.width) + "x" +
                       std::to_string(expected.height);
    return difference;
  }
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      if (captured.at(x, y) == expected.at(x, y)) continue;
      if (difference.count++ == 0) {
        difference.first = "(" + std::to_string(x) + ", " + std::to_string(y) +
                           "): " + hex(captured.at(x, y)) + ", want " + hex(expected.at(x, y));
      }
    }
  }
  return difference;
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

}  // namespace qelp::test::video
