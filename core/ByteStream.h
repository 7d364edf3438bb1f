#pragma once
// Byte-order helpers for state records and file formats: little-endian
// unless the name says BE.

#include <vector>

#include "services/Types.h"

inline void appendU8(std::vector<u8>& out, u8 value) { out.push_back(value); }
inline void appendU16LE(std::vector<u8>& out, u16 value) {
  out.push_back(static_cast<u8>(value));
  out.push_back(static_cast<u8>(value >> 8));
}
inline void appendU32LE(std::vector<u8>& out, u32 value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(value >> (8 * i)));
}
inline void appendU64LE(std::vector<u8>& out, u64 value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<u8>(value >> (8 * i)));
}

// Reads and writes in place; the caller has checked that the bytes exist.
inline u16 readU16LE(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
inline u32 readU32LE(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }
inline u16 readU16BE(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
inline u32 readU32BE(const u8* p) { return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3]; }
inline void writeU16LE(u8* p, u16 value) {
  p[0] = static_cast<u8>(value);
  p[1] = static_cast<u8>(value >> 8);
}
inline void writeU32LE(u8* p, u32 value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(value >> (8 * i));
}

// Reads little-endian integers from a byte span. A read past the end returns
// 0 and clears `ok` for good, so a reader checks `ok` once at the end.
struct ByteReader {
  const u8* data = nullptr;  // the bytes read
  size_t size = 0;           // their count
  size_t position = 0;       // next byte to read
  bool ok = true;            // false after the first overrun

  ByteReader() = default;
  ByteReader(const u8* bytes, size_t length) : data(bytes), size(length) {}

  size_t remaining() const { return position <= size ? size - position : 0; }

  u64 readLE(int bytes) {
    if (!ok || remaining() < static_cast<size_t>(bytes)) {
      ok = false;
      return 0;
    }
    u64 value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<u64>(data[position + i]) << (8 * i);
    position += static_cast<size_t>(bytes);
    return value;
  }
  u8 readU8() { return static_cast<u8>(readLE(1)); }
  u16 readU16() { return static_cast<u16>(readLE(2)); }
  u32 readU32() { return static_cast<u32>(readLE(4)); }
  u64 readU64() { return readLE(8); }
};
