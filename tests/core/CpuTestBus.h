#pragma once
// A flat 64 KiB bus for the CPU tests that records every access with the
// in-flight cycle it was made at, counts the interrupt-mapping calls and can
// react to writes (Klaus Dormann's interrupt feedback register).

#include <array>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/M6502Core.h"
#include "services/Types.h"

struct BusAccess {
  bool write = false;  // false for a read
  u16 addr = 0;
  u8 value = 0;
  int inFlight = 0;  // the CPU's in-flight count at the access
  u64 cycle = 0;     // the machine clock plus the in-flight count

  friend bool operator==(const BusAccess&, const BusAccess&) = default;
};

std::string describe(const BusAccess& access);
std::string describe(const std::vector<BusAccess>& accesses);

class CpuTestBus {
 public:
  std::array<u8, 0x10000> ram{};
  u64 clock = 0;                         // advanced by the CPU after each step
  const i32* inFlight = nullptr;         // the CPU's cycles field, for the stamps
  bool recording = true;                 // log accesses
  std::vector<BusAccess> log;            // accesses since the last clear
  std::string interruptCalls;            // 'E' per interruptEntered, 'R' per interruptReturned
  std::vector<size_t> interruptCallsAt;  // log size at each of those calls
  std::function<void(u16, u8)> onWrite;  // called after every write when set

  u8 readFast(u16 addr) {
    const u8 value = ram[addr];
    if (recording) log.push_back({false, addr, value, stamp(), clock + stamp()});
    return value;
  }
  void writeFast(u16 addr, u8 value) {
    ram[addr] = value;
    if (recording) log.push_back({true, addr, value, stamp(), clock + stamp()});
    if (onWrite) onWrite(addr, value);
  }
  u64 cycleCount() const { return clock; }
  void advanceCycles(int n) {
    if (n > 0) clock += static_cast<u64>(n);
  }
  void interruptEntered() {
    interruptCalls += 'E';
    interruptCallsAt.push_back(log.size());
  }
  void interruptReturned() {
    interruptCalls += 'R';
    interruptCallsAt.push_back(log.size());
  }

  void poke(u16 addr, std::initializer_list<u8> bytes) {
    for (u8 b : bytes) ram[addr++] = b;
  }

 private:
  int stamp() const { return inFlight ? *inFlight : 0; }
};

using TestCpu = BasicM6502<CpuTestBus>;
using TestCpuHook = BasicM6502DebugHook<TestCpu>;

// A CPU on its own recording bus, wired together.
struct CpuRig {
  CpuTestBus bus;
  TestCpu cpu{&bus};

  explicit CpuRig(CpuKind kind = cpuKindNmos6502, bool plain = false) {
    bus.inFlight = &cpu.cycles;
    cpu.plain65C02 = plain;
    cpu.setKind(kind);
  }

  // Places code at addr, points PC there and forgets earlier accesses.
  void load(u16 addr, std::initializer_list<u8> code) {
    bus.poke(addr, code);
    cpu.PC = addr;
    bus.log.clear();
  }

  // One step with the log cleared first; returns the accesses it made.
  std::vector<BusAccess> step() {
    bus.log.clear();
    cpu.step();
    return bus.log;
  }
};
