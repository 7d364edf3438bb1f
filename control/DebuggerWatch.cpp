// Debugger: read and write watchpoints, and the run-to request.
//
// A watchpoint fires inside an instruction, when Memory reports an access to
// a watched address; the CPU finishes the instruction and the stop takes
// effect at the next boundary. A run-to request is evaluated at each
// boundary and fires once.

#include <algorithm>

#include "control/Debugger.h"
#include "core/M6502.h"
#include "core/Memory.h"

namespace qelp {

// ---- watchpoints ----

void Debugger::addWatchpoint(u16 address, u8 flags, const BankId& bank) {
  flags &= 3;
  if (!flags) return;
  if (bank.kind != BankId::any) {
    bankedWatchpoints[BreakKey{address, bank}] |= flags;
    return;
  }
  if (watchFlags.empty()) watchFlags.assign(0x10000, 0);
  u8& entry = watchFlags[address];
  if (!entry) ++watchCount;
  entry |= flags;
}

void Debugger::removeWatchpoint(u16 address, u8 flags, const BankId& bank) {
  const BreakKey key{address, bank};
  if (bank.kind != BankId::any) {
    auto it = bankedWatchpoints.find(key);
    if (it == bankedWatchpoints.end()) return;
    it->second = static_cast<u8>(it->second & ~flags);
    if (!it->second) {
      bankedWatchpoints.erase(it);
      watchpointHits.erase(key);
    }
    return;
  }
  if (watchFlags.empty() || !watchFlags[address]) return;
  u8& entry = watchFlags[address];
  entry = static_cast<u8>(entry & ~flags);
  if (!entry) {
    --watchCount;
    watchpointHits.erase(key);
  }
}

BreakpointRecord& Debugger::watchpointRecord(u16 address, const BankId& bank) {
  return watchpointHits[BreakKey{address, bank}];
}

std::vector<WatchpointInfo> Debugger::listWatchpoints() const {
  std::vector<WatchpointInfo> list;
  for (const auto& [key, flags] : bankedWatchpoints)
    list.push_back(WatchpointInfo{key.address, flags, key.bank});
  if (!watchFlags.empty()) {
    for (u32 address = 0; address < 0x10000; ++address) {
      if (watchFlags[address])
        list.push_back(WatchpointInfo{static_cast<u16>(address), watchFlags[address], {}});
    }
  }
  return list;
}

void Debugger::onMemoryAccess(u16 address, u8 value, bool isWrite) {
  checkWatch(address, value, isWrite, bankOf(address, isWrite));
}

void Debugger::checkWatch(u16 address, u8 value, bool isWrite, const BankId& bank) {
  if (watchesSuppressed) return;
  const u8 mask = isWrite ? 2 : 1;
  const bool plain = !watchFlags.empty() && (watchFlags[address] & mask);
  bool banked = false;
  if (!bankedWatchpoints.empty()) {
    auto it = bankedWatchpoints.find(BreakKey{address, bank});
    banked = it != bankedWatchpoints.end() && (it->second & mask);
  }
  if (!plain && !banked) return;
  if (!cardCpuRunning) noteRunningInstruction();

  // A card's CPU advances the clock itself; the 6502 is mid-instruction.
  u64 now = 0;
  if (memory) now = memory->videoCycles(cardCpuRunning ? memory->cycleCounter : memory->currentCycle());
  const bool countOnce = !cardCpuRunning;
  const u8 kind = isWrite ? 1 : 0;
  bool hit = false;
  if (plain) hit = evaluateBreakpoint(watchpointHits, BreakKey{address, {}}, now, value, kind, countOnce);
  if (banked)
    hit = evaluateBreakpoint(watchpointHits, BreakKey{address, bank}, now, value, kind, countOnce) || hit;

  if (stop.reason != StopReason::none) {
    // Only the second write of the same read-modify-write changes the stop:
    // the record keeps the final value, or the stop is withdrawn when the
    // final write no longer qualifies.
    const bool sameWrite = isWrite && !cardCpuRunning && stop.reason == StopReason::writeWatch &&
                           stop.dataAddress == address && stop.dataBank == bank && stop.pc == currentPc &&
                           lastWatchStopInstruction == instructionStamp();
    if (sameWrite) {
      if (hit) {
        stop.cycle = now;
        stop.value = value;
      } else {
        clearStop();
        boundaryWanted = false;
      }
    }
    return;
  }
  if (!hit) return;
  stop = StopRecord{isWrite ? StopReason::writeWatch : StopReason::readWatch,
                    currentPc,
                    address,
                    value,
                    currentBank,
                    bank,
                    cardCpuRunning,
                    now};
  lastWatchStopInstruction = instructionStamp();
  // The run leaves at the end of this instruction, even where the CPU runs
  // without asking at boundaries.
  boundaryWanted = true;
}

// ---- run-to requests ----

void Debugger::armRunToCycle(u64 videoCycle) {
  runTo = RunToRequest{};
  runTo.kind = StopReason::runToCycle;
  runTo.targetCycle = videoCycle;
  runToPending = true;
}

void Debugger::armRunToAddress(u16 address, const BankId& bank) {
  runTo = RunToRequest{};
  runTo.kind = StopReason::runToAddress;
  runTo.targetAddress = address;
  runTo.targetBank = bank;
  runToPending = true;
}

void Debugger::armRunToReturn(M6502& cpu, Memory& stackMemory) {
  runTo = RunToRequest{};
  runTo.kind = StopReason::runToReturn;
  runTo.stackCpu = &cpu;
  runTo.stackMemory = &stackMemory;
  // The return that ends this frame pops two bytes above the SP of now.
  runTo.targetSp = static_cast<u8>(cpu.SP + 2);
  runTo.snapshotValid = true;
  runTo.snapshotSp = cpu.SP;
  for (u32 i = 0; i < 256; ++i) runTo.stackSnapshot[i] = stackMemory.peek(static_cast<u16>(0x100 + i));
  runToPending = true;
}

bool Debugger::evaluateRunTo(u16 pc) {
  if (runTo.stackCpu) return evaluateStackRunTo(pc);
  if (runTo.kind == StopReason::runToCycle) return memory && videoNow() >= runTo.targetCycle;
  return pc == runTo.targetAddress &&
         (runTo.targetBank.kind == BankId::any || runTo.targetBank == currentBank);
}

bool Debugger::evaluateStackRunTo(u16 pc) {
  RunToRequest& r = runTo;
  const u8 sp = r.stackCpu->SP;
  // Calls whose frames lie at or below SP have returned.
  while (!r.shadowStack.empty() && r.shadowStack.back() <= sp) r.shadowStack.pop_back();
  if (r.returning && sp == r.targetSp) return true;
  const u8 op = r.stackMemory ? r.stackMemory->peek(pc) : 0xEA;  // without memory: no opcode to follow
  if (r.skipOnce && pc == r.skipAddress && sp == r.targetSp) return false;
  if (op == 0x00 || op == 0x20) {  // BRK, JSR open a deeper frame
    if (r.shadowStack.size() < shadowStackLimit) r.shadowStack.push_back(sp);
    return false;
  }
  if ((op != 0x60 && op != 0x40) || !r.shadowStack.empty()) return false;

  // RTS or RTI leaving the watched frame: where SP will be once it has run.
  const u32 target = sp + (op == 0x60 ? 2u : 3u);
  bool accepted = false;
  if (r.snapshotValid) {
    if (target > r.snapshotSp) {
      if (!r.stackMemory || target > 255) {
        accepted = true;
      } else if (target - 1 > r.snapshotSp) {
        const u8 low = r.stackSnapshot[target - 1];
        const u8 high = r.stackSnapshot[target];
        if (low == r.stackMemory->peek(static_cast<u16>(0x100 + target - 1)) &&
            high == r.stackMemory->peek(static_cast<u16>(0x100 + target))) {
          accepted = true;
        } else {
          // The return address still points just past a JSR.
          const u16 returnAddress = static_cast<u16>(low | (high << 8));
          accepted = r.stackMemory->peek(static_cast<u16>(returnAddress - 2)) == 0x20;
        }
      }
    }
  } else {
    accepted = (target & 0xFF) == r.targetSp;
  }
  if (accepted) {
    r.returning = true;
    r.targetSp = static_cast<u8>(target);
  }
  return false;
}

bool Debugger::checkCycleStop(u16 pc) {
  if (!runToArmed() || runTo.stackCpu || runTo.kind != StopReason::runToCycle || !memory) return false;
  const u64 now = videoNow();
  if (now < runTo.targetCycle) return false;
  cancelRunTo();
  stop = StopRecord{StopReason::runToCycle, pc, 0, 0, bankOf(pc), {}, true, now};
  return true;
}

}  // namespace qelp
