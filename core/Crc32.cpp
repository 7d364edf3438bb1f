/*
 * Computes the reflected CRC-32 one byte at a time through a 256-entry table built at compile
 * time, starting from all ones and inverting the result.
 */
#include <array>

#include "core/Crc32.h"

namespace {

constexpr std::array<u32, 256> makeCrcTable() {
  std::array<u32, 256> table{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<u32, 256> crcTable = makeCrcTable();

}  // namespace

u32 crc32(const u8* data, u64 length) {
  u32 crc = 0xFFFFFFFFu;
  for (u64 i = 0; i < length; ++i) crc = crcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
