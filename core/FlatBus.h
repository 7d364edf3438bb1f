#pragma once
// A flat 64 KiB RAM with a cycle counter: the bus of the CPU tests and
// benchmarks. Every address is plain RAM; there is no I/O, no paging and no
// interrupt-mapping stack.

#include <algorithm>
#include <array>
#include <span>

#include "services/Types.h"

class FlatBus {
 public:
  // No access looks at the CPU, so its run loop calls this bus directly.
  static constexpr bool accessesIgnoreTheCpu = true;

  std::array<u8, 0x10000> ram{};  // the whole address space
  u64 clock = 0;                  // CPU cycles since start, advanced once per step

  u8 readFast(u16 addr) const { return ram[addr]; }
  void writeFast(u16 addr, u8 value) { ram[addr] = value; }
  u64 cycleCount() const { return clock; }
  void advanceCycles(int n) {
    if (n > 0) clock += static_cast<u64>(n);
  }
  void interruptEntered() {}
  void interruptReturned() {}

  // Copies bytes to addr and up; whatever would pass $FFFF is dropped.
  void load(u16 addr, std::span<const u8> bytes) {
    const size_t room = ram.size() - addr;
    std::copy_n(bytes.begin(), std::min(room, bytes.size()), ram.begin() + addr);
  }
};
