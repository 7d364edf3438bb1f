#include "media/GcrEncoding.h"

namespace {

constexpr std::array<i32, 16> dosOrder = {0, 7, 14, 6, 13, 5, 12, 4, 11, 3, 10, 2, 9, 1, 8, 15};
constexpr std::array<i32, 16> prodosOrder = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};

// The two low bits of a byte in swapped order, as the 16-sector format packs them.
constexpr u8 swapLowBits(u8 x) { return static_cast<u8>(((x & 1) << 1) | ((x >> 1) & 1)); }

void writeMark(u8*& out, u8 a, u8 b, u8 c) {
  *out++ = a;
  *out++ = b;
  *out++ = c;
}

}  // namespace

void encodeDataField62(u8*& out, const u8* sector) {
  writeMark(out, 0xD5, 0xAA, 0xAD);
  // The low two bits of every byte, three bytes to a value, come first.
  u8 previous = 0;
  for (int i = 0; i < 86; ++i) {
    u8 aux = static_cast<u8>(swapLowBits(sector[i]) | swapLowBits(sector[i + 86]) << 2);
    if (i < 84) aux = static_cast<u8>(aux | swapLowBits(sector[i + 172]) << 4);
    *out++ = translate62[(aux ^ previous) & 0x3F];
    previous = aux;
  }
  for (int j = 0; j < 256; ++j) {
    const u8 main = static_cast<u8>(sector[j] >> 2);
    *out++ = translate62[(main ^ previous) & 0x3F];
    previous = main;
  }
  *out++ = translate62[previous];
  writeMark(out, 0xDE, 0xAA, 0xEB);
}

void encodeDataField53(u8*& out, const u8* sector) {
  writeMark(out, 0xD5, 0xAA, 0xAD);
  u8 previous = 0;
  auto emit = [&](u8 value) {
    *out++ = translate53[(value ^ previous) & 0x1F];
    previous = value;
  };
  // Secondary values: the low three bits of bytes 0-2 of each five-byte group,
  // with one bit each of bytes 3 and 4.
  emit(static_cast<u8>(sector[255] & 7));
  for (int shift = 0; shift < 3; ++shift) {
    const int lowByte = 2 - shift;  // b2, then b1, then b0
    for (int g = 0; g < 51; ++g) {
      const u8* b = sector + 5 * g;
      emit(static_cast<u8>((b[lowByte] & 7) << 2 | ((b[3] >> shift) & 1) << 1 | ((b[4] >> shift) & 1)));
    }
  }
  // Primary values: the high five bits, walking the groups backwards.
  for (int j = 0; j < 5; ++j) {
    for (int m = 0; m < 51; ++m) emit(static_cast<u8>(sector[250 + j - 5 * m] >> 3));
  }
  emit(static_cast<u8>(sector[255] >> 3));
  *out++ = translate53[sector[255] >> 3];
  writeMark(out, 0xDE, 0xAA, 0xEB);
}

std::array<i32, 16> sectorOrderTable(int order) { return order == 1 ? prodosOrder : dosOrder; }
