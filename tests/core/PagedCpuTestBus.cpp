/*
 * Holds the bus's out-of-line slow paths, which log each unmapped access with the CPU's in-flight
 * cycle count, and compiles the CPU class over this bus; its two run loops are compiled in other
 * files.
 */
#include "PagedCpuTestBus.h"

#include "core/M6502Execution.h"

u8 PagedCpuTestBus::readSlow(u16 addr) {
  const u8 value = ram[addr];
  // Logs the in-flight count as it stands and the absolute cycle, cycleCounter plus that count;
  // with no CPU attached both read as cycleCounter and 0.
  log.push_back({false, addr, value, stamp(), cycleCounter + stamp()});
  return value;
}

void PagedCpuTestBus::writeSlow(u16 addr, u8 value) {
  ram[addr] = value;
  log.push_back({true, addr, value, stamp(), cycleCounter + stamp()});
}

void PagedCpuTestBus::settleClock(int n) { settled.push_back(n); }

// Declared extern here so this file does not compile the two run loops itself.
extern template QELP_M6502_RUN_LOOP(PagedCpuTestBus, nmos6502, false);
extern template QELP_M6502_RUN_LOOP(PagedCpuTestBus, plain65C02, false);

template class BasicM6502<PagedCpuTestBus>;
