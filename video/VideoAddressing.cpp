#include "video/VideoAddressing.h"

namespace {

constexpr std::array<u16, 128> buildDoublingTable() {
  std::array<u16, 128> table{};
  for (u32 v = 0; v < 128; ++v) {
    u32 spread = 0;
    for (u32 k = 0; k < 7; ++k) {
      if (v & (1u << k)) spread |= 3u << (2 * k);
    }
    table[v] = static_cast<u16>(spread);
  }
  return table;
}

constexpr std::array<u16, 128> doublingTable = buildDoublingTable();

}  // namespace

const std::array<u16, 128>& hiresDoublingTable() { return doublingTable; }

void hiresDotPatterns(const u8* ram, u16 address, u16* out, u8 mask) {
  u32 carry = 0;
  for (int column = 0; column < screenColumns; ++column) {
    const u8 value = ram[static_cast<u16>(address + column)];
    u32 pattern = doublingTable[value & mask & 0x7F];
    if ((mask & 0x80) && (value & 0x80)) pattern = ((pattern << 1) & 0x3FFF) | carry;
    out[column] = static_cast<u16>(pattern);
    carry = (pattern >> 13) & 1;
  }
}

void expandHiresLine(const u8* ram, u16 address, u8* out, u8 mask) {
  u16 patterns[screenColumns];
  hiresDotPatterns(ram, address, patterns, mask);
  for (int column = 0; column < screenColumns; ++column) {
    for (int k = 0; k < dotsPerColumn; ++k) {
      out[column * dotsPerColumn + k] = static_cast<u8>((patterns[column] >> k) & 1);
    }
  }
}

void loResAsHiresBytes(const u8* ram, bool page2Shown, int line, u8* out) {
  const u16 row = textRowAddress(line / 8, page2Shown);
  const bool highNibble = (line & 4) != 0;
  for (int column = 0; column < screenColumns; ++column) {
    const u8 value = ram[static_cast<u16>(row + column)];
    const u8 nibble = highNibble ? static_cast<u8>(value >> 4) : static_cast<u8>(value & 0x0F);
    u8 bits = 0;
    for (int k = 0; k < 7; ++k) {
      if (nibble & (1u << ((2 * column + k) % 4))) bits = static_cast<u8>(bits | (1u << k));
    }
    out[column] = bits;
  }
}
