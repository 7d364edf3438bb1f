#pragma once
// The flag and arithmetic operations the 6502 instructions share, over any
// register set with A and P: the CPU itself (one instruction at a time) and
// the run loop's register copy (core/M6502RunContext.h) use the same code.
// Everything is always inlined: a call that took the register copy's
// address would keep the copy out of host registers.

#include "services/Types.h"

namespace m6502_flags {
inline constexpr u8 C = 0x01;  // carry
inline constexpr u8 Z = 0x02;  // zero
inline constexpr u8 I = 0x04;  // IRQ disable
inline constexpr u8 D = 0x08;  // decimal mode
inline constexpr u8 B = 0x10;  // break: pushed by BRK and PHP, kept set by PLP and RTI
inline constexpr u8 U = 0x20;  // unused, reads as 1
inline constexpr u8 V = 0x40;  // overflow
inline constexpr u8 N = 0x80;  // negative
}  // namespace m6502_flags

template <class Registers>
class M6502Arithmetic {
 public:
  [[gnu::always_inline]] void setNZ(u8 value) {
    u8& p = regs().P;
    p = static_cast<u8>((p & ~(m6502_flags::N | m6502_flags::Z)) | (value & m6502_flags::N) |
                        (value ? 0 : m6502_flags::Z));
  }

  template <bool Nmos>
  [[gnu::always_inline]] void adc(u8 m) {
    using namespace m6502_flags;
    Registers& r = regs();
    const unsigned a = r.A;
    const unsigned carry = r.P & C;
    u8 flags = static_cast<u8>(r.P & ~(N | V | Z | C));
    if (!(r.P & D)) {
      const unsigned sum = a + m + carry;
      if (~(a ^ m) & (a ^ sum) & 0x80) flags |= V;
      if (sum > 0xFF) flags |= C;
      r.A = static_cast<u8>(sum);
      r.P = flags;
      setNZ(r.A);
      return;
    }
    if (((a + m + carry) & 0xFF) == 0) flags |= Z;
    unsigned low = (a & 0x0F) + (m & 0x0F) + carry;
    if (low >= 10) low = ((low + 6) & 0x0F) | 0x10;
    unsigned high = (a & 0xF0) + (m & 0xF0) + (low & 0xF0);
    if (high & 0x80) flags |= N;
    if (~(a ^ m) & (a ^ high) & 0x80) flags |= V;
    if (high >= 0xA0) high += 0x60;
    const unsigned result = (low & 0x0F) | high;
    if (result >= 0x100) flags |= C;
    r.A = static_cast<u8>(result);
    r.P = flags;
    if constexpr (!Nmos) setNZ(r.A);
  }

  template <bool Nmos>
  [[gnu::always_inline]] void sbc(u8 m) {
    using namespace m6502_flags;
    Registers& r = regs();
    const int a = r.A;
    const int borrow = (r.P & C) ? 0 : 1;
    const int diff = a - m - borrow;
    u8 flags = static_cast<u8>(r.P & ~(N | V | Z | C));
    if ((a ^ diff) & (a ^ m) & 0x80) flags |= V;
    if (diff >= 0) flags |= C;
    r.P = flags;
    if (!(r.P & D)) {
      r.A = static_cast<u8>(diff);
      setNZ(r.A);
      return;
    }
    if constexpr (Nmos) {
      // Flags are those of the binary subtraction.
      setNZ(static_cast<u8>(diff));
      int low = (a & 0x0F) - (m & 0x0F) - borrow;
      if (low & 0x10) low = ((low - 6) & 0x0F) - 0x10;
      int high = (a & 0xF0) - ((low & 0xFF) & 0x10) - (m & 0xF0);
      if (high < 0) high -= 0x60;
      r.A = static_cast<u8>((low & 0x0F) | high);
    } else {
      const int low = (a & 0x0F) - (m & 0x0F) - borrow;
      const int high = (a >> 4) - (low < 0 ? 1 : 0) - (m >> 4);
      int result = (low & 0x0F) | (high << 4);
      if (low < 0) result -= 6;
      if (high < 0) result -= 0x60;
      r.A = static_cast<u8>(result);
      setNZ(r.A);
    }
  }

  [[gnu::always_inline]] void compare(u8 reg, u8 m) {
    u8& p = regs().P;
    p = static_cast<u8>((p & ~m6502_flags::C) | (reg >= m ? m6502_flags::C : 0));
    setNZ(static_cast<u8>(reg - m));
  }

  [[gnu::always_inline]] u8 shiftLeft(u8 m, bool carryIn) {
    const u8 result = static_cast<u8>((m << 1) | (carryIn ? 1 : 0));
    u8& p = regs().P;
    p = static_cast<u8>((p & ~m6502_flags::C) | (m >> 7));
    setNZ(result);
    return result;
  }

  [[gnu::always_inline]] u8 shiftRight(u8 m, bool carryIn) {
    const u8 result = static_cast<u8>((m >> 1) | (carryIn ? 0x80 : 0));
    u8& p = regs().P;
    p = static_cast<u8>((p & ~m6502_flags::C) | (m & 1));
    setNZ(result);
    return result;
  }

 private:
  [[gnu::always_inline]] Registers& regs() { return static_cast<Registers&>(*this); }
};
