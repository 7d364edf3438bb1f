// Debugger: execution breakpoints, stops and the CPU hook.
//
// One instruction boundary on the run loop:
//
//   beforeInstruction(pc)          stop record set?  -> stop at once
//     noteInstruction              bank, counter, trace
//     run-to request               fires -> stop (reason = its kind)
//     pass-once entry for pc?      -> run it without stopping
//     checkBreakpoints             hit past the ignore count -> stop (reason 1)
//   CPU step                       Memory may call checkWatch (reasons 2, 3)
//   afterInstruction / onInterrupt
//
// An interrupt entry replaces the instruction at pc, which runs after the
// handler returns: the hit it counted is taken back, and a pass-once entry
// stays until the instruction really runs.

#include "control/Debugger.h"

#include <algorithm>

#include "control/ControlInterfaces.h"
#include "control/InstructionTraceSink.h"
#include "core/M6502.h"
#include "core/Memory.h"

namespace qelp {

bool applyCompare(i32 op, u32 a, u32 b) {
  switch (op) {
    case 0:
      return a == b;
    case 1:
      return a != b;
    case 2:
      return a < b;
    case 3:
      return a <= b;
    case 4:
      return a > b;
    case 5:
      return a >= b;
    default:
      return false;
  }
}

// ---- breakpoints ----

void Debugger::addBreakpoint(u16 address) {
  plainConditions.erase(address);
  if (breakpointBits.empty()) breakpointBits.assign(0x10000 / 8, 0);
  u8& byte = breakpointBits[address >> 3];
  const u8 bit = static_cast<u8>(1u << (address & 7));
  if (!(byte & bit)) {
    byte |= bit;
    ++breakpointCount;
  }
  refreshBreakpointAddress(address);
}

void Debugger::removeBreakpoint(u16 address) {
  plainConditions.erase(address);
  breakpointHits.erase(BreakKey{address, {}});
  if (breakpointBits.empty()) return;
  u8& byte = breakpointBits[address >> 3];
  const u8 bit = static_cast<u8>(1u << (address & 7));
  if (byte & bit) {
    byte = static_cast<u8>(byte & ~bit);
    --breakpointCount;
  }
  refreshBreakpointAddress(address);
}

void Debugger::addBankedBreakpoint(u16 address, const BankId& bank) {
  bankedConditions.erase(BreakKey{address, bank});
  bankedBreakpoints.insert(BreakKey{address, bank});
  refreshBreakpointAddress(address);
}

void Debugger::removeBankedBreakpoint(u16 address, const BankId& bank) {
  const BreakKey key{address, bank};
  bankedConditions.erase(key);
  breakpointHits.erase(key);
  bankedBreakpoints.erase(key);
  refreshBreakpointAddress(address);
}

void Debugger::refreshBreakpointAddress(u16 address) {
  const bool plain = !breakpointBits.empty() && (breakpointBits[address >> 3] & (1u << (address & 7)));
  // Keys are ordered by address first, so a banked one at this address is
  // the first key at or after {address, the smallest bank}.
  const auto banked = bankedBreakpoints.lower_bound(BreakKey{address, BankId{}});
  const bool any = plain || (banked != bankedBreakpoints.end() && banked->address == address);
  breakpointAddresses[address] = any ? 1 : 0;
}

const u8* Debugger::instructionFilter() const {
  // Everything here but breakpoints looks at (or counts) every instruction;
  // a stop must keep the CPU from running, and a pass-once entry or a
  // pending one goes with the next instruction that runs. Watchpoints need
  // no boundaries: Memory reports the accesses to their pages, and a hit
  // asks for the next boundary (boundaryWanted).
  const bool everyInstruction = stop.reason != StopReason::none || profiling || historyOn || traceSink ||
                                observer || osCalls != &osCallTrace || watchesCpuCalls() || runToArmed() ||
                                !passOnce.empty() || passOncePending;
  return everyInstruction ? nullptr : breakpointAddresses.data();
}

void Debugger::setBreakpointCondition(u16 address, const BankId& bank, const BreakCondition& condition) {
  if (bank.kind == BankId::any) {
    plainConditions[address] = condition;
  } else {
    bankedConditions[BreakKey{address, bank}] = condition;
  }
}

BreakpointRecord& Debugger::breakpointRecord(u16 address, const BankId& bank) {
  return breakpointHits[BreakKey{address, bank}];
}

bool Debugger::hasBreakpointAt(u16 pc, const BankId& bank) const {
  if (!breakpointBits.empty() && (breakpointBits[pc >> 3] & (1u << (pc & 7)))) return true;
  return bankedBreakpoints.count(BreakKey{pc, bank}) != 0;
}

bool Debugger::isActive() const {
  return breakpointCount + bankedBreakpoints.size() > 0 || watchCount + bankedWatchpoints.size() > 0 ||
         profiling || historyOn || traceSink || observer || watchesCpuCalls() || runToArmed();
}

void Debugger::reset(bool keepProfile) {
  cancelRunTo();
  passOnce.clear();
  passOncePending = false;
  currentPc = 0;
  clearStop();
  if (osCalls) osCalls->discardPending();
  if (!keepProfile) resetProfile();
}

void Debugger::passBreakpointOnce(u16 pc, int sp) {
  const BankId bank = (stop.reason != StopReason::none && stop.pc == pc) ? stop.pcBank : bankOf(pc);
  std::erase_if(passOnce, [sp](const PassOnceEntry& e) { return !(sp >= 0 && e.sp >= 0 && e.sp > sp); });
  if (passOnce.size() >= passOnceLimit) passOnce.erase(passOnce.begin());
  passOnce.push_back(PassOnceEntry{pc, bank, sp});
}

// ---- helpers ----

bool Debugger::watchesCpuCalls() const { return osCalls && osCalls->watchesCpuCalls(); }

bool Debugger::banksNeeded() const {
  return breakpointCount > 0 || !bankedBreakpoints.empty() || hasWatchpoints() || profiling || historyOn ||
         traceSink || observer || !passOnce.empty() || runToArmed();
}

BankId Debugger::bankOf(u16 address, bool isWrite) const {
  return memory ? memory->describeAddress(address, isWrite) : BankId{};
}

u64 Debugger::instructionStamp() const { return memory ? memory->cycleCounter + 1 : instructionCounter; }

u64 Debugger::hitInstruction(const HitMap& hits) const {
  return &hits == &watchpointHits ? instructionStamp() : instructionCounter;
}

void Debugger::noteRunningInstruction() {
  if (!memory || notedInstruction == instructionStamp()) return;
  currentPc = memory->cpuInstructionPc();
  currentBank = bankOf(currentPc);
  notedInstruction = instructionStamp();
}

u64 Debugger::videoNow() const { return memory ? memory->videoCycles(memory->cycleCounter) : 0; }

bool Debugger::passOnceHolds(u16 pc, const BankId& bank) const {
  return std::any_of(passOnce.begin(), passOnce.end(),
                     [&](const PassOnceEntry& e) { return e.address == pc && e.bank == bank; });
}

bool Debugger::evaluateCondition(const BreakCondition& condition) const {
  if (!conditionCpu) return false;
  u32 value = 0;
  switch (condition.reg) {
    case 0:
      value = conditionCpu->A;
      break;
    case 1:
      value = conditionCpu->X;
      break;
    case 2:
      value = conditionCpu->Y;
      break;
    case 3:
      value = conditionCpu->P;
      break;
    case 4:
      value = conditionCpu->SP;
      break;
    case 5:
      value = conditionCpu->PC;
      break;
    default:
      break;
  }
  return applyCompare(condition.op, value & condition.mask, condition.value);
}

void Debugger::undoHitThisInstruction(HitMap& hits, const BreakKey& key) {
  auto it = hits.find(key);
  if (it == hits.end()) return;
  BreakpointRecord& rec = it->second;
  if (rec.lastHitInstruction == hitInstruction(hits) && rec.hits > 0) {
    --rec.hits;
    rec.lastHitInstruction = 0;
  }
}

namespace {

// Inside [first, last], or outside (last, first) when the range wraps.
bool inWrappingRange(u32 value, u32 first, u32 last) {
  if (first <= last) return value >= first && value <= last;
  return value >= first || value <= last;
}

}  // namespace

bool Debugger::evaluateBreakpoint(HitMap& hits, const BreakKey& key, u64 now, int value, u8 accessKind,
                                  bool countOnce) {
  BreakpointRecord& rec = hits[key];
  // A read-modify-write writes twice: its second access of the same kind
  // replaces the first one's hit instead of adding another.
  if (!evaluateOnly && countOnce && rec.lastAccessKind == accessKind) undoHitThisInstruction(hits, key);
  if (rec.windowOn && memory) {
    const u64 frameLength = memory->videoStandard.load() == 1 ? frameCyclesPal : frameCyclesNtsc;
    const u64 position = now % frameLength;
    const u32 line = static_cast<u32>(position / cyclesPerLine);
    const u32 column = static_cast<u32>(position % cyclesPerLine);
    if (!inWrappingRange(line, rec.firstLine, rec.lastLine)) return false;
    if (!inWrappingRange(column, rec.firstColumn, rec.lastColumn)) return false;
  }
  if (rec.valueConditionOn && value >= 0 &&
      !applyCompare(rec.valueOp, static_cast<u32>(value), rec.valueOperand)) {
    return false;
  }
  if (evaluateOnly) return true;
  rec.lastHitInstruction = hitInstruction(hits);
  ++rec.hits;
  rec.lastAccessKind = accessKind;
  return rec.hits > rec.ignoreCount;
}

bool Debugger::checkBreakpoints(u16 pc) {
  const bool plain =
      breakpointCount > 0 && !breakpointBits.empty() && (breakpointBits[pc >> 3] & (1u << (pc & 7)));
  const bool banked = !bankedBreakpoints.empty() && bankedBreakpoints.count(BreakKey{pc, currentBank});
  if (!plain && !banked) return false;
  const u64 now = videoNow();
  bool hit = false;
  if (plain) {
    auto condition = plainConditions.find(pc);
    if (condition == plainConditions.end() || evaluateCondition(condition->second)) {
      hit = evaluateBreakpoint(breakpointHits, BreakKey{pc, {}}, now, -1, 0, false);
    }
  }
  if (banked) {
    auto condition = bankedConditions.find(BreakKey{pc, currentBank});
    if (condition == bankedConditions.end() || evaluateCondition(condition->second)) {
      hit = evaluateBreakpoint(breakpointHits, BreakKey{pc, currentBank}, now, -1, 0, false) || hit;
    }
  }
  if (!hit) return false;
  stop = StopRecord{StopReason::breakpoint, pc, 0, 0, currentBank, {}, false, now};
  return true;
}

// ---- instruction boundaries ----

void Debugger::noteInstruction(u16 pc, bool stepping) {
  bool countHits = false;
  if (stepping) {
    const bool inPassOnce = std::any_of(passOnce.begin(), passOnce.end(),
                                        [pc](const PassOnceEntry& e) { return e.address == pc; });
    const bool boundaryStopHere = stop.reason != StopReason::none && stop.pc == pc &&
                                  stop.reason != StopReason::readWatch &&
                                  stop.reason != StopReason::writeWatch;
    const bool atStop = inPassOnce || (boundaryStopHere && !stop.fromCardCpu);
    countHits = !atStop && !evaluateOnly;
    if (!evaluateOnly && boundaryStopHere) clearStop();
    if (inPassOnce) {
      auto it = std::find_if(passOnce.begin(), passOnce.end(),
                             [pc](const PassOnceEntry& e) { return e.address == pc; });
      passOncePendingEntry = *it;
      passOnce.erase(it);
      passOncePending = true;
    } else if (atStop) {
      passOncePendingEntry = PassOnceEntry{pc, bankOf(pc), -1};
      passOncePending = true;
    } else {
      passOncePending = false;
    }
    if (watchesCpuCalls()) osCalls->onPc(pc);
  }
  currentPc = pc;
  // The bank takes a walk through the paging state: only worked out when
  // something armed reads it (the OS-call tracer alone does not).
  currentBank = stepping || banksNeeded() ? bankOf(pc) : BankId{};
  ++instructionCounter;
  notedInstruction = instructionStamp();
  if (countHits && (breakpointCount > 0 || !bankedBreakpoints.empty())) {
    // A manual step counts the hit but never stops on it.
    const StopRecord saved = stop;
    checkBreakpoints(pc);
    stop = saved;
  }
  if (traceSink) traceSink->beforeInstruction(pc, currentBank);
  if (stepping && observer) observer->instructionBoundary(pc, currentBank);
}

bool Debugger::beforeInstruction(u16 pc) {
  boundaryWanted = false;
  // A stop nobody has cleared keeps the CPU from running.
  if (stop.reason != StopReason::none) return true;
  if (watchesCpuCalls()) osCalls->onPc(pc);
  noteInstruction(pc, false);
  const bool requestFires = runToArmed() && evaluateRunTo(pc);
  if (!passOnceHolds(pc, currentBank)) {
    if (requestFires) {
      const i32 kind = runTo.kind;
      cancelRunTo();
      checkBreakpoints(pc);  // for its hit counting only; the request's stop replaces its record
      stop = StopRecord{kind, pc, 0, 0, currentBank, {}, false, videoNow()};
      return true;
    }
    if ((breakpointCount > 0 || !bankedBreakpoints.empty()) && checkBreakpoints(pc)) return true;
  }
  if (observer) observer->instructionBoundary(pc, currentBank);
  return false;
}

void Debugger::afterInstruction(M6502& cpu, u16 pc, int cycles) {
  passOncePending = false;
  if (runTo.skipOnce && pc == runTo.skipAddress) runTo.skipOnce = false;
  auto it = std::find_if(passOnce.begin(), passOnce.end(),
                         [pc](const PassOnceEntry& e) { return e.address == pc; });
  if (it != passOnce.end()) passOnce.erase(it);
  if (osCalls) osCalls->instructionCompleted();
  if (traceSink) traceSink->afterInstruction(cpu, cycles);
  if (cycles <= 0) return;
  if (observer) observer->instructionExecuted(cpu.SP, cycles, frameOfInstruction(cycles));
  if (profiling || historyOn) profileAfterInstruction(cpu, pc, cycles);
}

void Debugger::onInterrupt(M6502& cpu, u16 pc, int cycles) {
  // The instruction at pc has not run: it runs, and counts, after the handler.
  undoHitThisInstruction(breakpointHits, BreakKey{pc, {}});
  undoHitThisInstruction(breakpointHits, BreakKey{pc, currentBank});
  if (passOncePending) {
    passOnce.push_back(passOncePendingEntry);
    passOncePending = false;
  }
  if (osCalls) osCalls->noteInterrupted();
  if (traceSink) traceSink->onInterrupt(cpu, cycles);
  if (runToArmed() && runTo.stackCpu && runTo.shadowStack.size() < shadowStackLimit) {
    runTo.shadowStack.push_back(static_cast<u8>(cpu.SP + 3));
  }
  if (cycles > 0 && observer) observer->interruptEntered(cpu.SP, cycles, frameOfInstruction(cycles));
  if (profiling && cycles > 0) profileAfterInterrupt(cpu, cycles);
}

}  // namespace qelp
