/*
 * Computes the MSB-first $1021 CRC-16 one byte at a time through a table built at compile time,
 * where each entry is its index byte pushed through eight shift-and-xor steps.
 */
#include "core/Crc16.h"

#include <array>

namespace {

constexpr std::array<u16, 256> crcTable = [] {
  std::array<u16, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    u16 crc = static_cast<u16>(i << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<u16>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    t[i] = crc;
  }
  return t;
}();

}  // namespace

u16 crc16Xmodem(u16 seed, const u8* bytes, size_t length) {
  u16 crc = seed;
  for (size_t i = 0; i < length; ++i)
    crc = static_cast<u16>((crc << 8) ^ crcTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
  return crc;
}
