#pragma once
// What the Mockingboard's two AY generators were told to do during a run:
// every register write and chip reset with a monotonic stamp in card-clock
// cycles, the registers at the start, and the span covered. The card fills
// it (MockingboardCard::startAyCapture / takeAyCapture); the recorders turn
// it into a VGM 1.71 file of both chips, timed to the 44.1 kHz sample, and a
// YM5 file of one chip, one frame of registers per video frame. The writes
// are held in a spool, not in memory, so a capture of any length costs the
// same memory.

#include <array>

#include "audio/AyEventSpool.h"
#include "services/Types.h"

struct AyCapture {
  static constexpr double defaultClockHz = 1022727.0;
  static constexpr int defaultFrameCycles = 17030;

  double clockHz = defaultClockHz;                       // the clock the stamps count
  int frameCycles = defaultFrameCycles;                  // stamp cycles a video frame
  int chipCount = 2;                                     // chips recorded
  u64 startCycle = 0;                                    // card clock when the capture started
  u64 endCycle = 0;                                      // stamp when it was taken, never below startCycle
  std::array<std::array<u8, 16>, 2> initialRegisters{};  // R0-R15 of AY 1 and AY 2 at the start
  bool voicing8913 = false;                              // both chips were synthesised with the 8913 counters
  AyEventSpool events;                                   // in stamp order
};
