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
// per-step clock tick. The three fields are read and written by
// Memory::tickCassette on every CPU step, so they live in the base and cost no
// virtual call while the tape is idle.
class CassettePort {
 public:
  virtual ~CassettePort() = default;

  std::atomic<u8> playing{0};  // 1 while a tape plays; written by the device
  u8 playbackPending = 0;      // 1 while playback waits to start
  u64 cycleCount = 0;          // the device's own CPU-cycle clock

  // Advances tape playback by that many CPU cycles.
  virtual void advancePlayback(unsigned /*cycles*/) {}
  // The tape input level in bit 7 ($80 or $00); read for $C060 and $C068.
  virtual u8 readInputBit() { return 0; }
  // Flips the output level ($C020-$C02F).
  virtual void toggleOutput() {}
};
