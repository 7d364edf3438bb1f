#pragma once
// What the Mockingboard's two AY generators were told to do during a run:
// every register write and chip reset with a monotonic stamp in card-clock
// cycles, the registers at the start, and the span covered. The card fills
// it (MockingboardCard::startAyCapture / takeAyCapture); the recorders turn
// it into a VGM 1.71 file of both chips, timed to the 44.1 kHz sample, and a
// YM5 file of one chip, one frame of registers per video frame.

#include <array>
#include <vector>

#include "services/Types.h"

// One timed AY register write, as queued for the sound source and captured.
struct AyWriteEvent {
  static constexpr u8 chipReset = 255;  // `reg` of a reset event: R0-R13 go to 0

  u64 cycle = 0;  // card-clock stamp
  u8 chip = 0;    // 0 AY 1, 1 AY 2
  u8 reg = 0;     // 0-15 a register, chipReset a reset
  u8 value = 0;   // the byte written
};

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
  std::vector<AyWriteEvent> events;                      // in stamp order
};
