/*
 * Emulates the card's mailbox and boot window around a Z80 core. tick turns the 6502's cycles into
 * T-states and steps the core, whose memory and port accesses come back through busRead, busWrite,
 * busIn and busOut. In boot mode tick snapshots the core before each instruction. A read that
 * finds no byte sets stalled, and the other bus calls then do nothing; tick restores the snapshot
 * so the instruction reruns from bootReplay. ioRead and ioWrite are the 6502's half of the same
 * flags and bytes, and saveState and loadState keep all of it, replay bytes included.
 */
#include "cards/SoftCardIICard.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr u8 bootModeBit = 0x01;
constexpr u8 toZ80FullBit = 0x02;
constexpr u8 toHostFullBit = 0x04;
// The record is the tag (4), the flag byte, toZ80Data and toHostData. So the register block starts
// at 7, and the replay count follows it.
constexpr size_t registersOffset = 7;
constexpr size_t replayCountOffset = registersOffset + Z80::registerBlockSize;  // 39

}  // namespace

SoftCardIICard::SoftCardIICard() {
  // A boot-mode instruction takes at most a handful of mailbox bytes.
  bootReplay.reserve(16);
  // Lines reach the core's observer only while one is attached; without one they are dropped.
  traceLineSink = [this](const std::string& line) {
    if (z80.observer) z80.observer->traceLine(line.c_str());
  };
  resetZ80();
}

SoftCardIICard::~SoftCardIICard() = default;

void SoftCardIICard::resetZ80() {
  forgetBiosCall();
  z80.reset();
  bootMode = true;
  toZ80Full = false;
  toHostFull = false;
  bootReplay.clear();
  bootReplayIndex = 0;
  retrying = false;
}

// resetZ80 leaves the Z80's RAM alone, so only power-on clears it.
void SoftCardIICard::powerOn() {
  z80Ram.fill(0);
  reset();
}

void SoftCardIICard::setCpuClockHz(double hz) {
  // A zero rate would make tick's ratio divide by zero, so non-positive values are ignored.
  if (hz > 0) cpuClockHz = hz;
}

u8 SoftCardIICard::ioRead(u8 reg) {
  switch (reg & 3) {
    case 0:
      toHostFull = false;
      return toHostData;
    case 1:
      return static_cast<u8>((toHostFull ? 0x80 : 0) | (toZ80Full ? 0x01 : 0));
    default:
      return 0xFF;
  }
}

void SoftCardIICard::ioWrite(u8 reg, u8 value) {
  switch (reg & 3) {
    case 0:
      toZ80Data = value;
      toZ80Full = true;
      if (!bootMode && tracing()) traceHostByte(value);
      break;
    case 3:
      resetZ80();
      break;
    default:
      break;
  }
}

void SoftCardIICard::tick(int cycles) {
  if (cycles < 1) return;
  // Example: 6,000,000 / 1,022,727 is about 5.87 T-states per 6502 cycle, so 10 cycles owe about
  // 58.7. The last instruction may overshoot, and the negative rest is paid back at the next tick.
  tStateBudget += z80ClockHz / cpuClockHz * cycles;
  while (tStateBudget > 0) {
    if (!bootMode) {
      // Outside boot mode nothing can stall, so there is nothing to roll back.
      tStateBudget -= z80.step();
      continue;
    }
    const Z80 before = z80;
    stalled = false;
    // Each attempt replays from the first byte the instruction took.
    bootReplayIndex = 0;
    // The observer saw this instruction on its first attempt; a retry is the
    // same instruction, not a new one.
    if (retrying) z80.observer = nullptr;
    const int t = z80.step();
    z80.observer = before.observer;
    if (stalled) {
      // No time is owed while the Z80 waits for the 6502; the instruction
      // runs again from its start, re-reading what it took from bootReplay.
      tStateBudget = 0;
      z80 = before;
      retrying = true;
      return;
    }
    retrying = false;
    bootReplay.clear();
    tStateBudget -= t;
  }
}

u8 SoftCardIICard::busRead(u16 addr) {
  if (!bootMode || addr >= bootWindowEnd) return z80Ram[addr];
  if (bootReplayIndex < bootReplay.size()) return bootReplay[bootReplayIndex++];
  // Once an attempt has stalled, later reads in it return 0 without taking a byte, because the
  // whole attempt is thrown away.
  if (stalled || !toZ80Full) {
    stalled = true;
    return 0;
  }
  toZ80Full = false;
  bootReplay.push_back(toZ80Data);
  ++bootReplayIndex;
  return toZ80Data;
}

void SoftCardIICard::busWrite(u16 addr, u8 value) {
  // Restoring the core does not undo memory or mailbox writes, so a stalled attempt must not make
  // any.
  if (stalled) return;
  if (!bootMode || addr >= bootWindowEnd) {
    z80Ram[addr] = value;
    return;
  }
  toHostData = value;
  toHostFull = true;
}

u8 SoftCardIICard::busIn(u16 port) {
  if (stalled) return 0;
  // An odd port gives status: bit 7 means the 6502's byte waits, and bit 0 means ours is unread.
  // An even port takes the byte and frees the slot.
  if (port & 1) return static_cast<u8>((toZ80Full ? 0x80 : 0) | (toHostFull ? 0x01 : 0));
  toZ80Full = false;
  return toZ80Data;
}

void SoftCardIICard::busOut(u16 /*port*/, u8 value) {
  if (stalled) return;
  if (bootMode) {
    bootMode = false;  // the loader's first OUT ends the boot window; its value is dropped
    return;
  }
  toHostData = value;
  toHostFull = true;
  if (tracing()) traceZ80Byte(value);
}

void SoftCardIICard::saveState(std::vector<u8>& out) {
  // Capping the count at maxSavedReplay keeps it within its single byte.
  const size_t replayCount = std::min(bootReplay.size(), maxSavedReplay);
  out.reserve(out.size() + minimumRecordBytes + replayCount);
  out.insert(out.end(), stateTag, stateTag + 4);
  out.push_back(static_cast<u8>((bootMode ? bootModeBit : 0) | (toZ80Full ? toZ80FullBit : 0) |
                                (toHostFull ? toHostFullBit : 0)));
  out.push_back(toZ80Data);
  out.push_back(toHostData);
  const Z80::RegisterBlock block = z80.saveRegisters();
  out.insert(out.end(), block.begin(), block.end());
  out.push_back(static_cast<u8>(replayCount));
  out.insert(out.end(), bootReplay.begin(), bootReplay.begin() + static_cast<std::ptrdiff_t>(replayCount));
  out.insert(out.end(), z80Ram.begin(), z80Ram.end());
}

void SoftCardIICard::loadState(const u8* data, size_t size) {
  if (!data || size < minimumRecordBytes || std::memcmp(data, stateTag, 4) != 0) return;
  const size_t replayCount = data[replayCountOffset];
  // The replay bytes sit between the count and the RAM, so the record must hold them all before
  // the 64 KiB copy.
  if (replayCount > maxSavedReplay || size < minimumRecordBytes + replayCount) return;
  // Time owed before the save is dropped, and the restored card starts a fresh budget.
  tStateBudget = 0;
  bootMode = (data[4] & bootModeBit) != 0;
  toZ80Full = (data[4] & toZ80FullBit) != 0;
  toHostFull = (data[4] & toHostFullBit) != 0;
  toZ80Data = data[5];
  toHostData = data[6];
  z80.restoreRegisters(
      std::span<const u8, Z80::registerBlockSize>(data + registersOffset, Z80::registerBlockSize));
  const u8* replay = data + replayCountOffset + 1;
  bootReplay.assign(replay, replay + replayCount);
  bootReplayIndex = 0;
  stalled = false;
  retrying = false;
  std::memcpy(z80Ram.data(), replay + replayCount, ramBytes);
}
