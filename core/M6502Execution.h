#pragma once
// The definitions of BasicM6502: construction and the opcode table, the
// resets and interrupt lines, the run and step loops, interrupt entry, the
// instruction fetch and the CPU traces. Include this (it brings in the
// instruction set) only where the template is instantiated: core/M6502.cpp
// and core/M6502RunLoop*.cpp for Memory, core/M6502Flat*.cpp for FlatBus,
// and tests with buses of their own.

#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>

#include "core/CpuBus.h"
#include "core/M6502Core.h"
#include "core/M6502Diagnostics.h"
#include "core/M6502Instructions.h"
#include "core/M6502RunContext.h"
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

// Whether an instruction may leave PC anywhere but after its own bytes: the
// branches, jumps, calls, returns, BRK, and the jams (which step back).
constexpr bool mayJump(const OpcodeRow& row) {
  return row.mode == AddrMode::rel || row.mode == AddrMode::zpr || row.op == Op::JMP || row.op == Op::JSR ||
         row.op == Op::RTS || row.op == Op::RTI || row.op == Op::BRK || row.op == Op::JAM;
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
  return {&BasicM6502::execute<S, static_cast<u8>(Opcodes), BasicM6502>...};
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

template <class Bus>
void BasicM6502<Bus>::signalInterruptEntered() {
  memory->interruptEntered();
}

template <class Bus>
void BasicM6502<Bus>::signalInterruptReturned() {
  memory->interruptReturned();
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
      runTraced(cycleBudget, total);
    } else {
      runOnCopy(cycleBudget, total, nullptr);
    }
  }
  return total;
}

template <class Bus>
void BasicM6502<Bus>::runTraced(int cycleBudget, int& total) {
  int done = total;
  while (done < cycleBudget) {
    stepWith<true>();
    done += cycles;
    if (!running || debugHook || !cpuDiagnostics.tracesOn) [[unlikely]]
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
    if (filter && !filter[PC] && !hook->boundaryWanted) {
      if constexpr (Traced) {
        stepWith<Traced>();
        done += cycles;
      } else {
        // Runs up to the next marked address.
        runOnCopy(cycleBudget, done, filter);
      }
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
      done += cycles;
    }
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

// Which opcode sets run on the register copy. The machine runs the NMOS set
// and the 65C02 without the bit instructions (the set with them is for the
// CPU tests); a bus with neither page tables nor CPU-blind accesses gains
// nothing from the copy, as every access would write it back.
template <class Bus>
constexpr bool runsOnCopy(OpcodeSet set) {
  if constexpr (PageTableBus<Bus>) {
    return set != OpcodeSet::full65C02;
  } else {
    return CpuBlindBus<Bus>;
  }
}

template <class Bus>
void BasicM6502<Bus>::runOnCopy(int cycleBudget, int& total, const u8* filter) {
  switch (set) {
    case OpcodeSet::nmos6502:
      if constexpr (runsOnCopy<Bus>(OpcodeSet::nmos6502)) {
        return runOnCopyFor<OpcodeSet::nmos6502>(cycleBudget, total, filter);
      }
      break;
    case OpcodeSet::full65C02:
      if constexpr (runsOnCopy<Bus>(OpcodeSet::full65C02)) {
        return runOnCopyFor<OpcodeSet::full65C02>(cycleBudget, total, filter);
      }
      break;
    case OpcodeSet::plain65C02:
      if constexpr (runsOnCopy<Bus>(OpcodeSet::plain65C02)) {
        return runOnCopyFor<OpcodeSet::plain65C02>(cycleBudget, total, filter);
      }
      break;
  }
  runStepsOnCpu(cycleBudget, total, filter);
}

// Only the machine runs with a debugger, so only its loop has a filtered
// copy; the check costs every instruction, so the loop without a filter
// leaves it out.
template <class Bus>
template <OpcodeSet S>
void BasicM6502<Bus>::runOnCopyFor(int cycleBudget, int& total, const u8* filter) {
  if (!filter) return runOnCopyWith<S, false>(cycleBudget, total, nullptr);
  if constexpr (std::is_same_v<Bus, Memory>) {
    runOnCopyWith<S, true>(cycleBudget, total, filter);
  } else {
    runStepsOnCpu(cycleBudget, total, filter);
  }
}

// The same loop without the copy: one step at a time on the CPU object.
template <class Bus>
void BasicM6502<Bus>::runStepsOnCpu(int cycleBudget, int& total, const u8* filter) {
  DebugHook* const hook = debugHook;
  const OpcodeSet entrySet = set;
  int done = total;
  while (done < cycleBudget) {
    if (filter && filter[PC]) break;
    stepWith<false>();
    done += cycles;
    if (!running || debugHook != hook || cpuDiagnostics.tracesOn || set != entrySet) [[unlikely]]
      break;
    if (filter && hook->boundaryWanted) break;
  }
  total = done;
}

// clang-format off
// Every opcode, in hex digits: the run loop has a label per opcode.
#define QELP_M6502_OPCODES(X) \
  X(00) X(01) X(02) X(03) X(04) X(05) X(06) X(07) X(08) X(09) X(0A) X(0B) X(0C) X(0D) X(0E) X(0F) \
  X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) X(18) X(19) X(1A) X(1B) X(1C) X(1D) X(1E) X(1F) \
  X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(2A) X(2B) X(2C) X(2D) X(2E) X(2F) \
  X(30) X(31) X(32) X(33) X(34) X(35) X(36) X(37) X(38) X(39) X(3A) X(3B) X(3C) X(3D) X(3E) X(3F) \
  X(40) X(41) X(42) X(43) X(44) X(45) X(46) X(47) X(48) X(49) X(4A) X(4B) X(4C) X(4D) X(4E) X(4F) \
  X(50) X(51) X(52) X(53) X(54) X(55) X(56) X(57) X(58) X(59) X(5A) X(5B) X(5C) X(5D) X(5E) X(5F) \
  X(60) X(61) X(62) X(63) X(64) X(65) X(66) X(67) X(68) X(69) X(6A) X(6B) X(6C) X(6D) X(6E) X(6F) \
  X(70) X(71) X(72) X(73) X(74) X(75) X(76) X(77) X(78) X(79) X(7A) X(7B) X(7C) X(7D) X(7E) X(7F) \
  X(80) X(81) X(82) X(83) X(84) X(85) X(86) X(87) X(88) X(89) X(8A) X(8B) X(8C) X(8D) X(8E) X(8F) \
  X(90) X(91) X(92) X(93) X(94) X(95) X(96) X(97) X(98) X(99) X(9A) X(9B) X(9C) X(9D) X(9E) X(9F) \
  X(A0) X(A1) X(A2) X(A3) X(A4) X(A5) X(A6) X(A7) X(A8) X(A9) X(AA) X(AB) X(AC) X(AD) X(AE) X(AF) \
  X(B0) X(B1) X(B2) X(B3) X(B4) X(B5) X(B6) X(B7) X(B8) X(B9) X(BA) X(BB) X(BC) X(BD) X(BE) X(BF) \
  X(C0) X(C1) X(C2) X(C3) X(C4) X(C5) X(C6) X(C7) X(C8) X(C9) X(CA) X(CB) X(CC) X(CD) X(CE) X(CF) \
  X(D0) X(D1) X(D2) X(D3) X(D4) X(D5) X(D6) X(D7) X(D8) X(D9) X(DA) X(DB) X(DC) X(DD) X(DE) X(DF) \
  X(E0) X(E1) X(E2) X(E3) X(E4) X(E5) X(E6) X(E7) X(E8) X(E9) X(EA) X(EB) X(EC) X(ED) X(EE) X(EF) \
  X(F0) X(F1) X(F2) X(F3) X(F4) X(F5) X(F6) X(F7) X(F8) X(F9) X(FA) X(FB) X(FC) X(FD) X(FE) X(FF)
// clang-format on

// The untraced run loop on the register copy: the same steps as stepWith,
// one after another, with halts and interrupt entries left to stepWith on
// the CPU object. Hands back when the budget is used, the run is stopped,
// the hook, the traces or the opcode set change, or (Filtered) before an
// instruction at a marked address; the CPU object is up to date then.
//
// Dispatch is threaded: every handler ends with its own copy of the end of
// the step and the fetch of the next opcode, and jumps from there, so the
// host predicts each opcode's successor from that opcode's own history
// rather than from one shared jump.
//
// Over a bus with page tables a step ends with one test, the clock against
// the context's attention clock; the budget, clock events, call-outs, halts
// and interrupt lines are all looked at on the slow way it leads to
// (`attention`). Over other buses each step checks them itself.
template <class Bus>
template <OpcodeSet S, bool Filtered>
void BasicM6502<Bus>::runOnCopyWith(int cycleBudget, int& total, const u8* filter) {
  constexpr bool paged = PageTableBus<Bus>;
  DebugHook* const hook = debugHook;
  CpuDiagnostics& diagnostics = cpuDiagnostics;
  RunContext c(*this);
  // Counted down rather than up: one register fewer in the loop.
  int remaining = cycleBudget - total;
  u64 entryClock = 0;
  if constexpr (paged) {
    // Only steps move the clock during a run, so the budget ends at a cycle.
    entryClock = c.clock;
    c.budgetEnd = c.clock + static_cast<u64>(remaining > 0 ? remaining : 0);
  }
  u8 opcode = 0;

#define QELP_M6502_LABEL(n) &&op_##n,
  static const void* const handlers[256] = {QELP_M6502_OPCODES(QELP_M6502_LABEL)};
#undef QELP_M6502_LABEL

  // After a call out of the loop: whether it stopped the run, changed the
  // hook, the traces or the opcode set, or made the hook want the next
  // boundary.
#define QELP_M6502_CALL_MADE_US_LEAVE \
  (!running || debugHook != hook || diagnostics.tracesOn || set != S || (Filtered && hook->boundaryWanted))

  // The start of a step: the filter, then the opcode fetch and the jump to
  // its handler. The reset-entry trace at $FA62 wants the previous
  // instruction's address, so that step takes its own way.
#define QELP_M6502_FETCH_AND_DISPATCH     \
  if constexpr (Filtered) {               \
    if (filter[c.PC]) goto leave;         \
  }                                       \
  if (c.PC == 0xFA62) [[unlikely]]        \
    goto resetEntryStep;                  \
  diagnostics.noteInstructionStart(c.PC); \
  opcode = c.fetch(c.PC, 0);              \
  ++c.PC;                                 \
  c.cycles = 1;                           \
  goto* handlers[opcode]

  // Over page tables, after an instruction that cannot have jumped: its
  // successor follows it in memory, so the jump trail has nothing to record
  // unless the opcode lies off the kept code page (page 0 after a wrap past
  // $FFFF, and $FAxx, are never kept), which takes the full way.
#define QELP_M6502_FETCH_FOLLOWING_AND_DISPATCH     \
  if constexpr (Filtered) {                         \
    if (filter[c.PC]) goto leave;                   \
  }                                                 \
  if ((c.PC >> 8) != c.codePageNumber) [[unlikely]] \
    goto fetchFull;                                 \
  diagnostics.noteFollowingInstructionStart(c.PC);  \
  opcode = c.codePage[c.PC & 0xFF];                 \
  ++c.PC;                                           \
  c.cycles = 1;                                     \
  goto* handlers[opcode]

  // Without page tables the start of a step also checks the budget, halts
  // and interrupts.
#define QELP_M6502_CHECK_AND_DISPATCH                                                                  \
  if (remaining <= 0) [[unlikely]]                                                                     \
    goto leave;                                                                                        \
  if constexpr (Filtered) {                                                                            \
    if (filter[c.PC]) goto leave;                                                                      \
  }                                                                                                    \
  if (halted || nmiPending || ((c.P & flagI) == 0 && irqSources.load(std::memory_order_relaxed) != 0)) \
      [[unlikely]]                                                                                     \
    goto stepOnCpu;                                                                                    \
  QELP_M6502_FETCH_AND_DISPATCH

  // The end of a step, then the next one.
#define QELP_M6502_END_STEP(opcode)                              \
  if constexpr (paged) {                                         \
    c.clock += static_cast<u64>(c.cycles);                       \
    if (c.clock >= c.attentionClock) [[unlikely]]                \
      goto attention;                                            \
    if constexpr (m6502_detail::mayJump(opcodeRow(S, opcode))) { \
      QELP_M6502_FETCH_AND_DISPATCH;                             \
    } else {                                                     \
      QELP_M6502_FETCH_FOLLOWING_AND_DISPATCH;                   \
    }                                                            \
  } else {                                                       \
    c.advanceClock(c.cycles);                                    \
    remaining -= c.cycles;                                       \
    if (c.calledOut) [[unlikely]] {                              \
      c.calledOut = false;                                       \
      if (QELP_M6502_CALL_MADE_US_LEAVE) goto leave;             \
    }                                                            \
    QELP_M6502_CHECK_AND_DISPATCH;                               \
  }

  if constexpr (paged) {
    goto checks;
  } else {
    QELP_M6502_CHECK_AND_DISPATCH;
  }

#define QELP_M6502_HANDLER(n)    \
  op_##n : execute<S, 0x##n>(c); \
  QELP_M6502_END_STEP(0x##n);
  QELP_M6502_OPCODES(QELP_M6502_HANDLER)
#undef QELP_M6502_HANDLER

  // Only over a bus with page tables: a step ended at or past the attention
  // clock. What follows is what every step checks without page tables, in
  // the same order.
attention:
  __attribute__((unused));
  if constexpr (paged) {
    if (c.clock >= c.nextClockEvent) c.settleClockEvent(c.cycles);
  }
checks:
  __attribute__((unused));
  if constexpr (paged) {
    if (c.calledOut) {
      c.calledOut = false;
      if (QELP_M6502_CALL_MADE_US_LEAVE) goto leave;
    }
    if (c.clock >= c.budgetEnd) goto leave;
    if constexpr (Filtered) {
      if (filter[c.PC]) goto leave;
    }
    if (halted || nmiPending || ((c.P & flagI) == 0 && irqSources.load(std::memory_order_relaxed) != 0))
      goto stepOnCpu;
    c.attentionClock = c.nextClockEvent < c.budgetEnd ? c.nextClockEvent : c.budgetEnd;
    QELP_M6502_FETCH_AND_DISPATCH;
  }

stepOnCpu:
  c.store();
  stepWith<false>();
  c.load();
  if constexpr (paged) {
    goto checks;
  } else {
    c.calledOut = false;
    remaining -= c.cycles;
    if (QELP_M6502_CALL_MADE_US_LEAVE) goto leave;
    QELP_M6502_CHECK_AND_DISPATCH;
  }

  // Over page tables: the opcode after an instruction that cannot have
  // jumped lies off the kept code page.
fetchFull:
  __attribute__((unused));
  if constexpr (paged) {
    QELP_M6502_FETCH_AND_DISPATCH;
  }

resetEntryStep : {
  const u16 previousPc = diagnostics.previousInstructionPc();
  diagnostics.noteInstructionStart(c.PC);
  opcode = c.fetch(c.PC, 0);
  ++c.PC;
  c.cycles = 1;
  c.store();
  traceResetEntry(previousPc);
  c.load();
  goto* handlers[opcode];
}

#undef QELP_M6502_END_STEP
#undef QELP_M6502_FETCH_FOLLOWING_AND_DISPATCH
#undef QELP_M6502_CALL_MADE_US_LEAVE
#undef QELP_M6502_CHECK_AND_DISPATCH
#undef QELP_M6502_FETCH_AND_DISPATCH

leave:
  c.store();
  if constexpr (paged) {
    total += static_cast<int>(static_cast<i64>(c.clock - entryClock));
  } else {
    total = cycleBudget - remaining;
  }
}

#undef QELP_M6502_OPCODES

// One run loop of BasicM6502<Bus>, for an explicit instantiation. A loop is
// every opcode's code inlined into one function and takes most of a minute
// to compile, so each is compiled in a file of its own: the file that
// instantiates the CPU declares its loops `extern template`, and one file
// per loop defines it (`template QELP_M6502_RUN_LOOP(...)`).
#define QELP_M6502_RUN_LOOP(Bus, Set, Filtered) \
  void BasicM6502<Bus>::runOnCopyWith<OpcodeSet::Set, Filtered>(int, int&, const u8*)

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
    if (!waitEnds()) {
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
  inInterruptEntry = true;
  push(static_cast<u8>(PC >> 8), 2);
  push(static_cast<u8>(PC), 3);
  push(static_cast<u8>((P & ~flagB) | flagU), 4);
  P |= flagI;
  if (set != OpcodeSet::nmos6502) P &= static_cast<u8>(~flagD);
  if (vector == nmiVector) nmiPending = 0;
  memory->interruptEntered();
  PC = readVector(vector, 5);
  cycles = 7;
  inInterruptEntry = false;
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
