#pragma once
// The synthesis of one AY sound generator: three square-wave tone channels,
// a noise generator and an envelope generator, mixed through the chip's
// 16-step volume table.
//
// The model advances in generator ticks of clock / 8 (half the smallest tone
// period unit of 16 clocks) and integrates the mixed level over fractional
// ticks, so a register write can land anywhere inside an output sample.
//
// Registers as the synthesis reads them (unmasked; masked here):
//   R0/R1, R2/R3, R4/R5  tone periods A, B, C (12 bits)
//   R6                   noise period (5 bits)
//   R7                   mixer: bits 0-2 tone off, bits 3-5 noise off (A, B, C)
//   R8, R9, R10          levels A, B, C: bit 4 = follow the envelope
//   R11/R12              envelope period (16 bits)
//   R13                  envelope shape (4 bits)
//
// Two counter models: the AY-3-8910's counters compare with >= (a period
// lowered below the running count wraps at once, a period of 0 acts as 1),
// the AY-3-8913's with == on a 12-bit tone and a 17-bit envelope counter
// (a lowered period is met only after the counter wraps, 0 after 4,096 or
// 131,072 ticks).

#include <array>

#include "services/Types.h"

struct AyChannelGenerator {
  float tickFraction = 0.0f;         // progress of the current tick, [0, 1)
  std::array<u16, 3> toneCounter{};  // ticks counted in the current half period
  std::array<u8, 3> toneOutput{};    // square-wave level, 0 or 1
  u16 noiseCounter = 0;              // ticks counted towards the next noise half step
  u32 noiseShift = 1;                // 17-bit shift register
  u8 noiseOutput = 1;                // bit 0 of the shift register
  u8 noisePrescaler = 0;             // the shift register steps every second count
  u32 envelopeCounter = 0;           // ticks counted towards the next envelope step
  i32 envelopeStep = 15;             // 15 down to 0
  u8 envelopeInvert = 0;             // 0 or 15, XORed onto the step
  u8 envelopeHold = 0;               // the shape stops after this cycle
  u8 envelopeAlternate = 0;          // the direction flips after each cycle
  u8 envelopeHolding = 0;            // the envelope has stopped
  i32 lastShape = -1;                // the shape last set up, -1 none
  bool shapeWritten = false;         // R13 was written since the last set-up

  // Registers: R0-R15 of one chip.
  using Registers = std::array<u8, 16>;

  // The state of a fresh or reset chip (shapeWritten is kept).
  void reset();
};

// The mixed level (0 to 3) for each 4-bit volume is the sum of the channels'.
inline constexpr std::array<float, 16> ayVolumeTable = {0.0f,    0.0105f, 0.0154f, 0.0223f, 0.0321f, 0.0468f,
                                                        0.0635f, 0.1061f, 0.1319f, 0.2164f, 0.2974f, 0.3909f,
                                                        0.5128f, 0.6371f, 0.8186f, 1.0f};

// Advances the generator by `ticks` generator ticks (any non-negative real)
// and returns the integral of the mixed level over them. 0 ticks only sets
// up a newly written envelope shape.
float renderAy8910(AyChannelGenerator& generator, const AyChannelGenerator::Registers& regs, float ticks);
float renderAy8913(AyChannelGenerator& generator, const AyChannelGenerator::Registers& regs, float ticks);

// One of the two, by model.
inline float renderAy(bool ay8913, AyChannelGenerator& generator, const AyChannelGenerator::Registers& regs,
                      float ticks) {
  return ay8913 ? renderAy8913(generator, regs, ticks) : renderAy8910(generator, regs, ticks);
}
