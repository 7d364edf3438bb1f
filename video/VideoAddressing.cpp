#include "video/VideoAddressing.h"

#include <array>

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

// Patterns of all 256 byte values with the delay applied (bit 7 set: the
// dots one later, the last dropped, the first still to be filled in).
constexpr std::array<u16, 256> buildDelayedTable() {
  std::array<u16, 256> table{};
  for (u32 v = 0; v < 256; ++v) {
    const u32 pattern = doublingTable[v & 0x7F];
    table[v] = static_cast<u16>((v & 0x80) ? (pattern << 1) & 0x3FFF : pattern);
  }
  return table;
}

constexpr std::array<u16, 256> delayedTable = buildDelayedTable();

}  // namespace

void hiresDotPatterns(const u8* ram, u16 address, u16* out, u8 mask) {
  // A line never crosses the end of the address space; copy in the odd
  // case that a caller's address would.
  u8 wrapped[screenColumns];
  const u8* bytes = ram + address;
  if (address > 0x10000 - screenColumns) {
    for (int column = 0; column < screenColumns; ++column)
      wrapped[column] = ram[static_cast<u16>(address + column)];
    bytes = wrapped;
  }
  if ((mask & 0x80) == 0) {
    for (int column = 0; column < screenColumns; ++column)
      out[column] = doublingTable[bytes[column] & mask & 0x7F];
    return;
  }
  // The last dot of any byte's pattern is its bit 6, delayed or not, so the
  // dot a delayed byte takes over is known without walking the line.
  u32 previous = 0;
  for (int column = 0; column < screenColumns; ++column) {
    const u32 value = bytes[column] & (mask | 0x80u);
    const u32 carry = (previous >> 6) & (value >> 7) & 1;
    out[column] = static_cast<u16>(delayedTable[value] | carry);
    previous = value;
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
