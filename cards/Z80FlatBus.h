#pragma once
// A flat 64 KiB RAM for running the Z80 core alone (tests, benchmarks):
// every address is plain RAM, ports read $FF and ignore writes.

#include <algorithm>
#include <array>
#include <span>

#include "cards/Z80Bus.h"

namespace qelp {

class Z80FlatBus final : public Z80Bus {
 public:
  std::array<u8, 0x10000> ram{};  // the whole address space

  u8 read(u16 addr) override { return ram[addr]; }
  void write(u16 addr, u8 value) override { ram[addr] = value; }
  u8 in(u16) override { return 0xFF; }
  void out(u16, u8) override {}
  u8 peek(u16 addr) const override { return ram[addr]; }

  // Copies bytes to addr and up; whatever would pass $FFFF is dropped.
  void load(u16 addr, std::span<const u8> bytes) {
    const size_t room = ram.size() - addr;
    std::copy_n(bytes.begin(), std::min(room, bytes.size()), ram.begin() + addr);
  }
};

}  // namespace qelp
