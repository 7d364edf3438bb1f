/*
 * Runs the Z80 on the Apple's shared bus. runCardCpu steps the Z80, turns its T-states into Apple
 * cycles at two per cycle (an odd one is carried in halfTState) and advances the machine clock
 * through memory by that amount. The 6502's cycle counter is zeroed around each step, so busRead
 * and busWrite can report through setAccessCycle how far into the step an access falls. saveState
 * writes the tag, one flag byte and the register block, and loadState reads that same layout back.
 */
#include "cards/SoftCardZ80.h"

#include <cstring>

#include "cards/SoftCardAddress.h"
#include "core/M6502.h"
#include "core/Memory.h"

namespace {

constexpr u8 activeBit = 0x01;
constexpr u8 resetOnStartBit = 0x02;
constexpr u8 halfTStateBit = 0x04;

}  // namespace

void SoftCardZ80::reset() {
  resetHandOver();
  halfTState = 0;
}

void SoftCardZ80::setCpuClockHz(double hz) {
  if (hz > 0) cpuClockHz = hz;
}

int SoftCardZ80::runCardCpu(int cycles) {
  if (cpu6502) cpu6502->cycles = 0;
  updateSpeedRatio();
  int used = 0;
  while (used < cycles && z80Active) {
    // Two T-states per nominal Apple cycle; an odd one waits for the next step.
    const int t = z80.step() + halfTState;
    // Example: a 7 T-state step with nothing carried passes 3 to toCpuCycles and carries 1; a
    // following 4 T-state step makes 5, passes 2 and carries 1 again.
    halfTState = t & 1;
    const int n = toCpuCycles(t >> 1);
    if (cpu6502) cpu6502->cycles = 0;
    if (n > 0 && memory) memory->advanceCycles(n);
    used += n;
  }
  return used;
}

void SoftCardZ80::setAccessCycle() {
  if (cpu6502) cpu6502->cycles = static_cast<i32>((halfTState + z80.accessTStates) * 0.5 * speedRatio);
}

u8 SoftCardZ80::busRead(u16 addr) {
  if (!z80Active || !memory) return 0xFF;
  setAccessCycle();
  return memory->readFast(softCardAddress(addr));
}

void SoftCardZ80::busWrite(u16 addr, u8 value) {
  if (!z80Active || !memory) return;
  setAccessCycle();
  memory->writeFast(softCardAddress(addr), value);
}

u8 SoftCardZ80::busPeek(u16 addr) const { return memory ? memory->peek(softCardAddress(addr)) : 0xFF; }

void SoftCardZ80::saveState(std::vector<u8>& out) {
  out.insert(out.end(), stateTag, stateTag + 4);
  out.push_back(static_cast<u8>((z80Active ? activeBit : 0) | (resetOnStart ? resetOnStartBit : 0) |
                                (halfTState != 0 ? halfTStateBit : 0)));
  const Z80::RegisterBlock block = z80.saveRegisters();
  out.insert(out.end(), block.begin(), block.end());
}

void SoftCardZ80::loadState(const u8* data, size_t size) {
  // A record that is too short or has the wrong tag is ignored, and the current state stays as it
  // was.
  if (!data || size < stateRecordBytes || std::memcmp(data, stateTag, 4) != 0) return;
  ratioFraction = 0;
  z80Active = (data[4] & activeBit) != 0;
  resetOnStart = (data[4] & resetOnStartBit) != 0;
  halfTState = (data[4] & halfTStateBit) != 0 ? 1 : 0;
  z80.restoreRegisters(std::span<const u8, Z80::registerBlockSize>(data + 5, Z80::registerBlockSize));
}
