#pragma once
// The definitions of BasicM6502: construction and the opcode table, the
// resets and interrupt lines, the run and step loops, interrupt entry, the
// instruction fetch and the CPU traces. Include this (it brings in the
// instruction set) only where the template is instantiated: core/M6502.cpp
// for Memory, core/M6502Flat.cpp for FlatBus, and tests with buses of their
// own.

#include <cstdio>
#include <string>
#include <utility>

#include "core/CpuBus.h"
#include "core/M6502Core.h"
#include "core/M6502Diagnostics.h"
#include "core/M6502Instructions.h"
#include "services/DebugSwitches.h"
#include "services/Logger.h"

namespace m6502_detail {

// Machine-only details the diagnostics print: the ALTZP switch (bit 4 of
// the //e switches) and the language-card text. Buses without them (the flat
// test buses) print 0 and nothing; core/M6502.cpp checks that Memory has both.
template <class Bus>
concept HasIieSwitches = requires(const Bus* bus) {
  bus->iieSwitches;
};
template <class Bus>
concept DescribesLanguageCard = requires(Bus* bus) {
  bus->describeLanguageCard();
};

template <class Bus>
int altZpSwitch(const Bus* bus) {
  if constexpr (HasIieSwitches<Bus>) {
    return bus && (bus->iieSwitches & 0x10) ? 1 : 0;
  } else {
    return 0;
  }
}

template <class Bus>
std::string languageCardText(Bus* bus) {
  if constexpr (DescribesLanguageCard<Bus>) {
    return bus ? std::string(bus->describeLanguageCard()) : std::string();
  } else {
    return std::string();
  }
}

}  // namespace m6502_detail

// ---------------------------------------------------------------------------
// Construction, kind and table

template <class Bus>
BasicM6502<Bus>::BasicM6502(Bus* memory) : memory(memory) {
  static_assert(CpuBus<Bus>,
                "the CPU needs readFast, writeFast, cycleCount, advanceCycles and the interrupt calls");
  installOpcodeTable(cpuKind65C02);
  PC = readResetVector();
}

template <class Bus>
template <OpcodeSet S, size_t... Opcodes>
constexpr std::array<typename BasicM6502<Bus>::Handler, 256> BasicM6502<Bus>::handlersFor(
    std::index_sequence<Opcodes...>) {
  return {&BasicM6502::execute<S, static_cast<u8>(Opcodes)>...};
}

template <class Bus>
void BasicM6502<Bus>::setKind(CpuKind k) {
  requestedKind = k;
  installOpcodeTable(force65C02 ? cpuKind65C02 : k);
}

template <class Bus>
void BasicM6502<Bus>::installOpcodeTable(CpuKind k) {
  static constexpr std::array<Handler, 256> nmos =
      handlersFor<OpcodeSet::nmos6502>(std::make_index_sequence<256>{});
  static constexpr std::array<Handler, 256> full =
      handlersFor<OpcodeSet::full65C02>(std::make_index_sequence<256>{});
  static constexpr std::array<Handler, 256> plain =
      handlersFor<OpcodeSet::plain65C02>(std::make_index_sequence<256>{});
  kind = k;
  set = opcodeSetFor(k, plain65C02, force65C02);
  switch (set) {
    case OpcodeSet::nmos6502:
      table = nmos;
      break;
    case OpcodeSet::full65C02:
      table = full;
      break;
    case OpcodeSet::plain65C02:
      table = plain;
      break;
  }
}

// ---------------------------------------------------------------------------
// Lines and resets

template <class Bus>
u16 BasicM6502<Bus>::readResetVector() const {
  if (!memory) return 0xF800;
  const u8 low = memory->readFast(resetVector);
  return static_cast<u16>(low | (memory->readFast(resetVector + 1) << 8));
}

template <class Bus>
void BasicM6502<Bus>::powerOn() {
  P = 0x24;
  SP = 0xFF;
  A = X = Y = 0;
  halted = waiting = false;
  nmiPending = 0;
  PC = readResetVector();
}

template <class Bus>
void BasicM6502<Bus>::reset() {
  P |= flagI;
  if (set != OpcodeSet::nmos6502) P &= static_cast<u8>(~flagD);
  SP = static_cast<u8>(SP - 3);
  halted = waiting = false;
  nmiPending = 0;
  PC = readResetVector();
}

template <class Bus>
void BasicM6502<Bus>::setIrqSource(int source, bool level) {
  const u32 bit = 1u << (static_cast<unsigned>(source) % irqSourceCount);
  if (level) {
    irqSources.fetch_or(bit, std::memory_order_relaxed);
  } else {
    irqSources.fetch_and(~bit, std::memory_order_relaxed);
  }
}

template <class Bus>
u64 BasicM6502<Bus>::currentCycle() const {
  const u64 inFlight = static_cast<u64>(static_cast<i64>(cycles));
  return memory ? static_cast<u64>(memory->cycleCount()) + inFlight : inFlight;
}

// ---------------------------------------------------------------------------
// Bus access

template <class Bus>
inline u8 BasicM6502<Bus>::read(u16 addr, int inFlight) {
  cycles = inFlight;
  return memory->readFast(addr);
}

template <class Bus>
inline void BasicM6502<Bus>::write(u16 addr, u8 value, int inFlight) {
  cycles = inFlight;
  memory->writeFast(addr, value);
}

template <class Bus>
inline void BasicM6502<Bus>::push(u8 value, int inFlight) {
  write(static_cast<u16>(0x0100 | SP), value, inFlight);
  --SP;
}

template <class Bus>
inline u8 BasicM6502<Bus>::pull(int inFlight) {
  ++SP;
  return read(static_cast<u16>(0x0100 | SP), inFlight);
}

template <class Bus>
inline u16 BasicM6502<Bus>::readVector(u16 vector, int inFlight) {
  const u8 low = read(vector, inFlight);
  return static_cast<u16>(low | (read(static_cast<u16>(vector + 1), inFlight + 1) << 8));
}

// ---------------------------------------------------------------------------
// Running

template <class Bus>
int BasicM6502<Bus>::run(int cycleBudget) {
  running = 1;
  int total = 0;
  // Each loop runs while its mode holds and hands back here when the hook
  // or the traces change, so the common case pays no per-step test of them.
  while (total < cycleBudget && running) {
    if (debugHook) {
      const bool more = cpuDiagnostics.tracesOn ? runHooked<true>(cycleBudget, total)
                                                : runHooked<false>(cycleBudget, total);
      if (!more) break;
    } else if (cpuDiagnostics.tracesOn) {
      runUnhooked<true>(cycleBudget, total);
    } else {
      runUnhooked<false>(cycleBudget, total);
    }
  }
  return total;
}

template <class Bus>
template <bool Traced>
void BasicM6502<Bus>::runUnhooked(int cycleBudget, int& total) {
  int done = total;
  while (done < cycleBudget) {
    stepWith<Traced>();
    done += cycles;
    if (!running || debugHook || cpuDiagnostics.tracesOn != Traced) [[unlikely]]
      break;
  }
  total = done;
}

// With a hook: the hook's instruction filter names the addresses at which it
// must be asked before the instruction; elsewhere the step runs as without a
// hook (but an interrupt entry stays a step of its own). A null filter asks
// the hook at every instruction. Returns false when the hook stopped the run.
template <class Bus>
template <bool Traced>
bool BasicM6502<Bus>::runHooked(int cycleBudget, int& total) {
  DebugHook* hook = debugHook;
  const u8* filter = hook->instructionFilter();
  int done = total;
  bool more = true;
  while (done < cycleBudget) {
    if (filter && !(filter[PC >> 3] & (1u << (PC & 7)))) {
      stepWith<Traced>();
    } else {
      if (hook->beforeInstruction(PC)) {
        more = false;
        break;
      }
      const u16 pcBefore = PC;
      tookInterrupt = false;
      stepWith<Traced>();
      Cpu& self = static_cast<Cpu&>(*this);
      if (tookInterrupt) {
        hook->onInterrupt(self, pcBefore, cycles);
      } else {
        hook->afterInstruction(self, pcBefore, cycles);
      }
      tookInterrupt = false;
      filter = hook->instructionFilter();
    }
    done += cycles;
    if (!running) {
      more = false;
      break;
    }
    if (debugHook != hook || cpuDiagnostics.tracesOn != Traced) [[unlikely]]
      break;
  }
  total = done;
  return more;
}

template <class Bus>
inline void BasicM6502<Bus>::step() {
  // One flag guards all three traces, so the untraced step pays one test.
  if (cpuDiagnostics.tracesOn) [[unlikely]] {
    stepWith<true>();
  } else {
    stepWith<false>();
  }
}

template <class Bus>
template <bool Traced>
inline void BasicM6502<Bus>::stepWith() {
  if constexpr (Traced) {
    if (cpuDiagnostics.hangTraceOn) traceHangStep();
  }

  if (halted) [[unlikely]] {
    if (!(waiting && (nmiPending || irqSources.load(std::memory_order_relaxed) != 0))) {
      cycles = 2;
      memory->advanceCycles(2);
      return;
    }
    halted = waiting = false;
  }

  if (nmiPending || ((P & flagI) == 0 && irqSources.load(std::memory_order_relaxed) != 0)) [[unlikely]] {
    enterInterrupt(nmiPending ? nmiVector : irqVector);
    memory->advanceCycles(7);
    if (debugHook) {
      // The hook sees the entry as a step of its own; the handler's first
      // instruction waits for the next step.
      cycles = 7;
      tookInterrupt = true;
      return;
    }
    executeInstruction<Traced>();
    memory->advanceCycles(cycles);
    cycles += 7;
    return;
  }

  executeInstruction<Traced>();
  memory->advanceCycles(cycles);
}

// Interrupt entry, 7 cycles:
//
//   in-flight  2        3        4         5          6
//              push PCH push PCL push P    vector lo  vector hi
//                                (B clear)
template <class Bus>
void BasicM6502<Bus>::enterInterrupt(u16 vector) {
  push(static_cast<u8>(PC >> 8), 2);
  push(static_cast<u8>(PC), 3);
  push(static_cast<u8>((P & ~flagB) | flagU), 4);
  P |= flagI;
  if (set != OpcodeSet::nmos6502) P &= static_cast<u8>(~flagD);
  if (vector == nmiVector) nmiPending = 0;
  memory->interruptEntered();
  PC = readVector(vector, 5);
  cycles = 7;
}

template <class Bus>
template <bool Traced>
inline void BasicM6502<Bus>::executeInstruction() {
  const u16 pc = PC;
  CpuDiagnostics& diagnostics = cpuDiagnostics;
  const u16 previousPc = diagnostics.previousInstructionPc();
  diagnostics.noteInstructionStart(pc);

  cycles = 0;
  const u8 opcode = memory->readFast(pc);
  PC = static_cast<u16>(pc + 1);
  cycles = 1;

  if constexpr (Traced) traceInstruction(pc, opcode);
  if (pc == 0xFA62) [[unlikely]]
    traceResetEntry(previousPc);

  table[opcode](*this);
}

// ---------------------------------------------------------------------------
// Traces

template <class Bus>
void BasicM6502<Bus>::traceInstruction(u16 pc, u8 opcode) {
  if (cpuDiagnostics.pcTrace) writePcTraceLine(pc, opcode, A, X, Y, SP, memory ? memory->cycleCount() : 0);
  if (cpuDiagnostics.illegalWarnOn && isNoOperationOrJam(opcodeRow(set, opcode))) {
    char text[48];
    std::snprintf(text, sizeof text, "illegal/NOP opcode $%02X at $%04X", opcode, pc);
    logWarn("CPU", text);
  }
}

template <class Bus>
void BasicM6502<Bus>::appendStackBytes(std::string& line) {
  char bytes[8 * 3];
  char* out = bytes;
  for (int i = 1; i <= 6; ++i) {
    const u8 value = memory->readFast(static_cast<u16>(0x0100 | ((SP + i) & 0xFF)));
    out += std::snprintf(out, bytes + sizeof bytes - out, " %02X", value);
  }
  line += " stack(next 6):";
  line += bytes;
}

template <class Bus>
void BasicM6502<Bus>::traceResetEntry(u16 previousPc) {
  if (!traceIieRebootForCpu()) return;
  const u8 vectorLow = memory->readFast(0x03F2);
  const u8 vectorHigh = memory->readFast(0x03F3);
  const u8 powerUpByte = memory->readFast(0x03F4);
  char text[128];
  std::snprintf(text, sizeof text,
                "IIe reset entry $FA62 hit prevPC=$%04X A=%02X X=%02X Y=%02X SP=%02X $03F2=%02X $03F3=%02X "
                "$03F4=%02X",
                previousPc, A, X, Y, SP, vectorLow, vectorHigh, powerUpByte);
  std::string line = text;
  appendStackBytes(line);
  logWarn("CPU", line);
  dumpJumpTrail("IIe reset $FA62");
}

template <class Bus>
void BasicM6502<Bus>::traceBrk(u16 brkPc) {
  char text[64];
  std::snprintf(text, sizeof text, "BRK PC=$%04X A=%02X X=%02X Y=%02X SP=%02X", brkPc, A, X, Y, SP);
  std::string line = text;
  appendStackBytes(line);
  logWarn("CPU", line);
  dumpJumpTrail("BRK trace");
  std::string busState = "bus state:";
  busState += m6502_detail::languageCardText(memory);
  logWarn("CPU", busState);
}

template <class Bus>
void BasicM6502<Bus>::traceHangStep() {
  hangTraceStep(PC, A, X, Y, SP, P, memory != nullptr, m6502_detail::altZpSwitch(memory));
}
