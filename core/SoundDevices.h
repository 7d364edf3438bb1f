#pragma once
// What Memory needs of the speaker and the cassette port. The devices
// themselves (audio/) implement these; core knows only the calls below.

#include <atomic>

#include "services/Types.h"

// The speaker's click input: Memory calls it for every access to $C030-$C03F.
class SpeakerSink {
 public:
  virtual ~SpeakerSink() = default;
  // A toggle at this CPU cycle (Memory passes currentCycle()).
  virtual void toggle(u64 /*cycle*/) {}
};

// The cassette port as Memory drives it: output toggles, input reads, and the
// per-step clock tick. The fields are read and written by Memory on the CPU
// thread, so they live in the base and cost no virtual call while the tape
// is idle.
//
// The device's cycle count: Memory adds every step's cycles while a tape
// plays or rewinds. While it is idle the count only has to be right when the
// device looks at it, so once Memory has attached the port to its clock
// (followMachineClock) the count catches up from that clock at each entry
// (catchUpClock) instead of being ticked per step: the same values, without
// a call out of the CPU loop on every instruction.
class CassettePort {
 public:
  virtual ~CassettePort() = default;

  std::atomic<u8> playing{0};  // 1 while a tape plays; written by the device
  u8 playbackPending = 0;      // 1 while the tape rewinds (advanced per step like playback)
  u64 cycleCount = 0;          // the device's own CPU-cycle clock

  // Advances tape playback by that many CPU cycles.
  virtual void advancePlayback(unsigned /*cycles*/) {}
  // The tape input level in bit 7 ($80 or $00); read for $C060 and $C068.
  virtual u8 readInputBit() { return 0; }
  // Flips the output level ($C020-$C02F); returns the new level as $80 or 0.
  virtual u8 toggleOutput() { return 0; }

  // ---- the machine clock the idle count follows (set by Memory) ----
  // Follow `clock` (the machine's cycle counter) from its current value on;
  // `clockEvent` is the machine's next-clock-event cycle, cleared when the
  // tape starts moving so that Memory ticks every step again. Null stops following.
  void followMachineClock(const u64* clock, u64* clockEvent) {
    machineClock = clock;
    machineClockEvent = clockEvent;
    machineClockSeen = clock ? *clock : 0;
  }
  // Brings cycleCount up to the machine clock's value `now` (no-op when not following).
  void catchUpClockTo(u64 now) {
    if (!machineClock) return;
    if (now > machineClockSeen) cycleCount += now - machineClockSeen;
    machineClockSeen = now;
  }
  void catchUpClock() {
    if (machineClock) catchUpClockTo(*machineClock);
  }
  bool followsMachineClock() const { return machineClock != nullptr; }
  // True while Memory must tick the port on every step.
  bool needsEveryStep() const {
    return !machineClock || playing.load(std::memory_order_relaxed) || playbackPending;
  }
  // The tape started moving: from the next step on Memory ticks every step.
  void wakeMachineClock() {
    if (machineClockEvent) *machineClockEvent = 0;
  }

 private:
  const u64* machineClock = nullptr;  // the machine cycle counter followed, or null
  u64* machineClockEvent = nullptr;   // the machine's next clock event (not owned)
  u64 machineClockSeen = 0;           // machine cycle up to which cycleCount has followed
};
