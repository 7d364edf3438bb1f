/*
 * Runs the ALS card's Z80 in Apple cycles, with its reset, clock rescaling, 60 Hz timer, memory
 * bus and save-state record. runCardCpu steps the Z80 while it is active. Before each step it
 * calls runTimer, which may raise the RST 30h interrupt. It turns each step's T-states, plus any
 * wait for the Apple bus, into whole Apple cycles and carries the remainder in cycleFraction.
 * Accesses outside card RAM go through syncToAppleBus, which adds to busStretch for the step in
 * progress, so busStretch is zeroed before every step.
 */
#include "cards/AlsCpmCard.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "cards/SoftCardAddress.h"
#include "core/ByteStream.h"
#include "core/M6502.h"
#include "core/Memory.h"

namespace {

constexpr u8 activeBit = 0x01;
constexpr u8 resetOnStartBit = 0x02;
constexpr u8 ramModeBit = 0x04;
constexpr u8 tickPendingBit = 0x08;
// Record layout: four tag bytes, the flag byte at offset 4, the register block, the eight-byte
// next-tick cycle, then all 64 KiB of card RAM, adding up to stateRecordBytes.
constexpr size_t registersOffset = 5;
constexpr size_t nextTickOffset = registersOffset + Z80::registerBlockSize;
constexpr size_t ramOffset = nextTickOffset + 8;
// A Z80 memory cycle is three T-states; an access to the Apple's bus takes
// one whole Apple cycle instead.
constexpr double memoryCycleTStates = 3.0;

}  // namespace

// Unlike powerOn, this leaves card RAM as it is and only drops the interrupt line and the timer
// schedule.
void AlsCpmCard::reset() {
  resetHandOver();
  z80.setInt(false, 0xFF);
  ramMode = false;
  tickPending = false;
  // Zero means unscheduled, so the next runTimer call schedules a fresh full period from the
  // current cycle.
  nextTickCycle = 0;
  cycleFraction = 0;
}

void AlsCpmCard::powerOn() {
  cardRam.fill(0);
  reset();
}

void AlsCpmCard::setCpuClockHz(double hz) {
  if (!timingClockLocked) rescaleClock(hz);
}

void AlsCpmCard::setTimingClockHz(double hz) {
  if (!std::isfinite(hz) || hz <= 0) return;
  timingClockLocked = true;
  rescaleClock(hz);
}

void AlsCpmCard::rescaleClock(double hz) {
  if (!std::isfinite(hz) || hz <= 0 || hz == cpuClockHz) return;
  // The old clock falls back to the nominal clock, then the default Apple clock, when none has
  // been set yet.
  const double old = cpuClockHz > 0 ? cpuClockHz : nominalClockHz > 0 ? nominalClockHz : defaultAppleClockHz;
  if (memory && nextTickCycle != 0) {
    const u64 now = memory->cycleCount();
    if (nextTickCycle > now) {
      // The cycles left keep their emulated time: 1,000 cycles left at 1,022,727 Hz become
      // ceil(1,000 × 2) = 2,000 at 2,045,454 Hz.
      const double left = std::ceil(static_cast<double>(nextTickCycle - now) * hz / old);
      const double room = static_cast<double>(std::numeric_limits<u64>::max() - now);
      // A result that would pass the end of u64 saturates instead of wrapping.
      nextTickCycle = left >= room ? std::numeric_limits<u64>::max() : now + static_cast<u64>(left);
    }
  }
  cpuClockHz = hz;
}

void AlsCpmCard::updateRates() {
  updateSpeedRatio();
  // At the default clock this is 1,022,727 / 6,000,000, about 0.1705 Apple cycle per T-state.
  cyclesPerTState = (nominalClockHz > 0 ? nominalClockHz : defaultAppleClockHz) / z80ClockHz;
}

void AlsCpmCard::runTimer() {
  const double clock = cpuClockHz > 0       ? cpuClockHz
                       : nominalClockHz > 0 ? nominalClockHz
                                            : defaultAppleClockHz;
  // At 1,022,727 Hz the period is 17,045 machine cycles.
  const auto period = static_cast<u64>(clock / timerHz);
  const u64 now = memory->cycleCount();
  if (nextTickCycle == 0) nextTickCycle = now + period;
  if (now >= nextTickCycle) {
    // Periods missed while the 6502 held the bus are not made up.
    tickPending = true;
    nextTickCycle = now + period;
    z80.setInt(true, rst30Opcode);
  }
}

int AlsCpmCard::runCardCpu(int cycles) {
  // Cleared before the loop and after every step, so the cycle number syncToAppleBus sets for an
  // access lasts only through that step.
  if (cpu6502) cpu6502->cycles = 0;
  updateRates();
  int used = 0;
  while (used < cycles && z80Active) {
    if (memory) runTimer();
    const bool enabledBefore = z80.iff1;
    // Only syncToAppleBus adds to this, during z80.step, so the sum below holds this step's waits
    // alone.
    busStretch = 0;
    const int t = z80.step();
    // Taken through IM 0: the acknowledge ran RST 30h, so the line drops.
    // In another mode the line stays up.
    if (tickPending && enabledBefore && !z80.iff1 && z80.pc == timerVector) {
      tickPending = false;
      z80.setInt(false, 0xFF);
    }
    // Example: a 4 T-state step with 0.5 carried gives 4 × 0.1705 + 0.5 ≈ 1.18, so 1 nominal cycle
    // is spent and 0.18 carries over.
    const double x = t * cyclesPerTState + cycleFraction + busStretch;
    const int nominal = static_cast<int>(x);
    cycleFraction = x - nominal;
    const int n = toCpuCycles(nominal);
    if (cpu6502) cpu6502->cycles = 0;
    if (n > 0) {
      // A step too short to reach a whole cycle spends nothing here, but its fraction still
      // carries to the next step.
      if (memory) memory->advanceCycles(n);
      used += n;
    }
  }
  return used;
}

void AlsCpmCard::syncToAppleBus() {
  // p is where the access falls, in Apple cycles, from the start of the step.
  const double p = z80.accessTStates * cyclesPerTState + cycleFraction + busStretch;
  const double c = std::ceil(p);
  // Adds the wait up to the next cycle boundary and one whole cycle for the access, and takes back
  // the three T-states the step's count already holds for this memory cycle. Example: p = 0.4
  // gives 0.6 + 1 − 0.51 ≈ 1.09.
  busStretch += (c - p) + 1.0 - memoryCycleTStates * cyclesPerTState;
  if (cpu6502) cpu6502->cycles = static_cast<i32>(c * speedRatio);
}

u8 AlsCpmCard::busRead(u16 addr) {
  // While the Z80 is inactive or no memory is wired, reads give $FF and writes are dropped.
  if (!z80Active || !memory) return 0xFF;
  // Card RAM costs no Apple cycle; only the other addresses wait for the Apple bus.
  if (inCardRam(addr)) return cardRam[addr];
  syncToAppleBus();
  return memory->readFast(softCardAddress(static_cast<u16>(addr ^ 0x8000)));
}

void AlsCpmCard::busWrite(u16 addr, u8 value) {
  if (!z80Active || !memory) return;
  if (inCardRam(addr)) {
    cardRam[addr] = value;
    return;
  }
  syncToAppleBus();
  memory->writeFast(softCardAddress(static_cast<u16>(addr ^ 0x8000)), value);
}

// Unlike busRead, this ignores z80Active and spends no cycles.
u8 AlsCpmCard::busPeek(u16 addr) const {
  if (!memory) return 0xFF;
  if (inCardRam(addr)) return cardRam[addr];
  return memory->peek(softCardAddress(static_cast<u16>(addr ^ 0x8000)));
}

void AlsCpmCard::saveState(std::vector<u8>& out) {
  out.reserve(out.size() + stateRecordBytes);
  out.insert(out.end(), stateTag, stateTag + 4);
  out.push_back(static_cast<u8>((z80Active ? activeBit : 0) | (resetOnStart ? resetOnStartBit : 0) |
                                (ramMode ? ramModeBit : 0) | (tickPending ? tickPendingBit : 0)));
  const Z80::RegisterBlock block = z80.saveRegisters();
  out.insert(out.end(), block.begin(), block.end());
  appendU64LE(out, nextTickCycle);
  out.insert(out.end(), cardRam.begin(), cardRam.end());
}

void AlsCpmCard::loadState(const u8* data, size_t size) {
  // A record that is short, null or mistagged is ignored, and the card keeps its state.
  if (!data || size < stateRecordBytes || std::memcmp(data, stateTag, 4) != 0) return;
  // The carried fractions are not in the record, so they restart at zero.
  cycleFraction = 0;
  ratioFraction = 0;
  z80Active = (data[4] & activeBit) != 0;
  resetOnStart = (data[4] & resetOnStartBit) != 0;
  ramMode = (data[4] & ramModeBit) != 0;
  tickPending = (data[4] & tickPendingBit) != 0;
  z80.restoreRegisters(
      std::span<const u8, Z80::registerBlockSize>(data + registersOffset, Z80::registerBlockSize));
  ByteReader reader{data + nextTickOffset, 8};
  nextTickCycle = reader.readU64();
  std::memcpy(cardRam.data(), data + ramOffset, ramBytes);
}
