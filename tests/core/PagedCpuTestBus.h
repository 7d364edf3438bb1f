#pragma once
// A recording bus with page tables, so the CPU's run loop works on its
// register copy over it as it does over the machine's Memory. Pages whose
// table entry is null take the slow path, which records the access with the
// in-flight cycle the CPU wrote back; mapped pages go to RAM unrecorded.

#include <array>
#include <string>
#include <vector>

#include "CpuTestBus.h"
#include "core/M6502Core.h"
#include "services/Types.h"

class PagedCpuTestBus {
 public:
  std::array<const u8*, 256> readPages{};  // null: recorded slow path
  std::array<u8*, 256> writePages{};
  u64 cycleCounter = 0;
  u64 nextClockEvent = 0;  // 0: every step ends in settleClock
  std::array<u8, 0x10000> ram{};
  const i32* inFlight = nullptr;  // the CPU's cycles field
  std::vector<BusAccess> log;
  std::string interruptCalls;  // 'E' per interruptEntered, 'R' per interruptReturned
  std::vector<int> settled;    // the n of every settleClock

  // Maps pages [first, last] straight to RAM.
  void mapPages(int first, int last) {
    for (int page = first; page <= last; ++page) {
      readPages[page] = &ram[page << 8];
      writePages[page] = &ram[page << 8];
    }
  }

  // Out of line (PagedCpuTestBus.cpp), as Memory's are: inlined into the
  // run loop at every access, the logging made it take many minutes to
  // compile.
  u8 readSlow(u16 addr);
  void writeSlow(u16 addr, u8 value);
  void settleClock(int n);

  u8 readFast(u16 addr) {
    const u8* page = readPages[addr >> 8];
    return page ? page[addr & 0xFF] : readSlow(addr);
  }
  void writeFast(u16 addr, u8 value) {
    if (u8* page = writePages[addr >> 8]) {
      page[addr & 0xFF] = value;
      return;
    }
    writeSlow(addr, value);
  }
  u64 cycleCount() const { return cycleCounter; }
  void advanceCycles(int n) {
    if (n <= 0) return;
    cycleCounter += static_cast<u64>(n);
    if (cycleCounter >= nextClockEvent) settleClock(n);
  }
  void interruptEntered() { interruptCalls += 'E'; }
  void interruptReturned() { interruptCalls += 'R'; }

 private:
  int stamp() const { return inFlight ? *inFlight : 0; }
};

// Compiled in PagedCpuTestBus.cpp, its run loops in PagedTestCpuRunLoop*.cpp.
extern template class BasicM6502<PagedCpuTestBus>;

using PagedTestCpu = BasicM6502<PagedCpuTestBus>;
