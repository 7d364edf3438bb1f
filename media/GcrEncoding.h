#pragma once
// Group-code recording of Disk II sectors: the 4-and-4 address bytes, the
// 6-and-2 data field of 16-sector disks, the 5-and-3 data field of 13-sector
// disks, and the file order of the sectors of a 16-sector track.
//
// A disk byte must have its top bit set and may not hold long runs of zero
// bits, so a 256-byte sector is split into 6-bit (or 5-bit) values that are
// each written as one of 64 (or 32) legal disk bytes. Each value goes out
// XORed with the one before it, which makes the last value a checksum.

#include <array>

#include "services/Types.h"

// Disk bytes of the 16-sector format, indexed by 6-bit value.
inline constexpr std::array<u8, 64> translate62 = {
    0x96, 0x97, 0x9A, 0x9B, 0x9D, 0x9E, 0x9F, 0xA6, 0xA7, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB2, 0xB3,
    0xB4, 0xB5, 0xB6, 0xB7, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xCB, 0xCD, 0xCE, 0xCF, 0xD3,
    0xD6, 0xD7, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE5, 0xE6, 0xE7, 0xE9, 0xEA, 0xEB, 0xEC,
    0xED, 0xEE, 0xEF, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

// Disk bytes of the 13-sector format, indexed by 5-bit value: $AB-$FF without
// two adjacent zero bits, $D5 (the prologue mark) left out.
inline constexpr std::array<u8, 32> translate53 = {
    0xAB, 0xAD, 0xAE, 0xAF, 0xB5, 0xB6, 0xB7, 0xBA, 0xBB, 0xBD, 0xBE, 0xBF, 0xD6, 0xD7, 0xDA, 0xDB,
    0xDD, 0xDE, 0xDF, 0xEA, 0xEB, 0xED, 0xEE, 0xEF, 0xF5, 0xF6, 0xF7, 0xFA, 0xFB, 0xFD, 0xFE, 0xFF};

namespace gcr_detail {
template <size_t N>
constexpr std::array<u8, 256> invert(const std::array<u8, N>& table) {
  std::array<u8, 256> decode{};
  for (auto& entry : decode) entry = 0xFF;
  for (size_t i = 0; i < N; ++i) decode[table[i]] = static_cast<u8>(i);
  return decode;
}
}  // namespace gcr_detail

// Inverse tables: value of a disk byte, or $FF for a byte the format never writes.
inline constexpr std::array<u8, 256> decode62 = gcr_detail::invert(translate62);
inline constexpr std::array<u8, 256> decode53 = gcr_detail::invert(translate53);

inline constexpr int dataField62Bytes = 349;  // prologue, 342 values, checksum, epilogue
inline constexpr int dataField53Bytes = 417;  // prologue, 410 values, checksum, epilogue

// One address-field byte as two disk bytes: the odd bits, then the even bits,
// each padded with alternating ones.
inline void write4and4(u8*& out, u8 value) {
  *out++ = static_cast<u8>((value >> 1) | 0xAA);
  *out++ = static_cast<u8>(value | 0xAA);
}

// Writes a 16-sector data field (D5 AA AD ... DE AA EB) for 256 bytes and
// advances `out` by dataField62Bytes.
void encodeDataField62(u8*& out, const u8* sector);

// Writes a 13-sector data field for 256 bytes and advances `out` by dataField53Bytes.
void encodeDataField53(u8*& out, const u8* sector);

// For each physical sector 0-15, its position within a track of the file:
// ProDOS order for order 1, DOS 3.3 order for any other value.
std::array<i32, 16> sectorOrderTable(int order);
