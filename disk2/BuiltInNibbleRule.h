#pragma once
// The built-in sequencer's rule at a cell boundary, and tables that apply it
// to several cells at once.
//
// The cell's bit (1 when a transition fell into it) shifts into the data
// register; a complete nibble (bit 7 set) holds until a 1 bit, which then
// starts the next one.

#include <array>
#include <cstddef>

#include "services/Types.h"

namespace nibblerule {

constexpr i32 cellTicks = 8;  // one 4 us bit cell
constexpr i32 halfCell = 4;   // a transition puts the cell boundary half a cell later

struct NibbleState {
  u8 data;
  bool hold;
};

constexpr NibbleState crossBoundary(NibbleState s, u8 bit) {
  if (!(s.data & 0x80)) return {static_cast<u8>(s.data << 1 | bit), s.hold};
  if (s.hold) return {static_cast<u8>(2 | bit), false};  // the held 1 and this cell start the next nibble
  return {s.data, bit != 0};
}

// The data register and hold flag packed as data | hold << 8.
constexpr u16 packed(NibbleState s) { return static_cast<u16>(s.data | (s.hold ? 0x100 : 0)); }
constexpr NibbleState unpacked(u16 state) { return {static_cast<u8>(state), (state & 0x100) != 0}; }

// After the `n` cells of `bits`, the first cell in bit 0: indexed by the
// packed state times 2^n plus the bits.
template <int n>
constexpr std::array<u16, (size_t{512} << n)> cellsTable = [] {
  std::array<u16, (size_t{512} << n)> table{};
  for (u16 state = 0; state < 512; ++state) {
    for (u16 bits = 0; bits < (1u << n); ++bits) {
      NibbleState s = unpacked(state);
      for (int i = 0; i < n; ++i) s = crossBoundary(s, static_cast<u8>((bits >> i) & 1));
      table[(size_t{state} << n) | bits] = packed(s);
    }
  }
  return table;
}();

}  // namespace nibblerule
