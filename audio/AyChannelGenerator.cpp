/*
 * Synthesises one AY chip by stepping tone, noise and envelope counters one generator tick at a
 * time and integrating the mixed level over the requested span. Each render call first sets up a
 * newly written envelope shape and decodes the registers once. It then alternates between adding
 * level times the elapsed part of a tick and running the tick. The two entry points differ only in
 * the counter comparison chosen at compile time. tickFraction carries partial progress between
 * calls, so consecutive calls continue one timeline.
 */
#include "audio/AyChannelGenerator.h"

#include <algorithm>

namespace {

constexpr int channelCount = 3;

enum class CounterModel { ay8910, ay8913 };

// The registers decoded once per call: they cannot change inside one.
struct Decoded {
  std::array<u16, channelCount> tonePeriod{};    // TP, 12 bits
  std::array<bool, channelCount> toneOff{};      // R7 bits 0-2
  std::array<bool, channelCount> noiseOff{};     // R7 bits 3-5
  std::array<bool, channelCount> onEnvelope{};   // R8-R10 bit 4
  std::array<float, channelCount> fixedLevel{};  // the table level of R8-R10 & $0F
  int noisePeriod = 1;                           // R6 & $1F, at least 1
  u32 twiceEnvelopePeriod = 0;                   // 2 x (R12 x 256 + R11)

  explicit Decoded(const AyChannelGenerator::Registers& regs) {
    for (size_t c = 0; c < channelCount; ++c) {
      tonePeriod[c] = static_cast<u16>((regs[2 * c + 1] & 0x0F) << 8 | regs[2 * c]);
      toneOff[c] = (regs[7] >> c) & 1;
      noiseOff[c] = (regs[7] >> (c + 3)) & 1;
      onEnvelope[c] = (regs[8 + c] & 0x10) != 0;
      fixedLevel[c] = ayVolumeTable[regs[8 + c] & 0x0F];
    }
    noisePeriod = std::max(regs[6] & 0x1F, 1);
    twiceEnvelopePeriod = 2 * (u32{regs[12]} << 8 | regs[11]);
  }
};

// Writing R13 restarts the envelope even with the same shape.
void setUpShape(AyChannelGenerator& g, const AyChannelGenerator::Registers& regs) {
  const i32 shape = regs[13] & 0x0F;
  // Set-up is skipped only when the shape matches the last one and no R13 write is flagged;
  // lastShape -1 after reset forces the first set-up.
  if (shape == g.lastShape && !g.shapeWritten) return;
  g.shapeWritten = false;
  g.envelopeInvert = (shape & 0x04) ? 15 : 0;
  if (shape & 0x08) {
    g.envelopeHold = shape & 0x01;
    g.envelopeAlternate = (shape >> 1) & 0x01;
  } else {
    // Shapes 0-7 hold after one cycle with alternate equal to invert, so decay shapes and attack
    // shapes (invert 15, flipped back to 0) both end held at level 0.
    g.envelopeHold = 1;
    g.envelopeAlternate = g.envelopeInvert;
  }
  g.envelopeStep = 15;
  g.envelopeHolding = 0;
  g.lastShape = shape;
}

// A channel sounds while both its tone and its noise term are 1 (a term
// switched off in the mixer counts as 1).
float mixedLevel(const AyChannelGenerator& g, const Decoded& d) {
  // Step XOR invert picks the table entry: step 15 with invert 15 gives index 0, so attack shapes
  // start silent and rise.
  const float envelopeLevel = ayVolumeTable[static_cast<size_t>((g.envelopeStep ^ g.envelopeInvert) & 0x0F)];
  float level = 0.0f;
  for (size_t c = 0; c < channelCount; ++c) {
    if ((d.toneOff[c] || g.toneOutput[c]) && (d.noiseOff[c] || g.noiseOutput))
      level += d.onEnvelope[c] ? envelopeLevel : d.fixedLevel[c];
  }
  return level;
}

template <CounterModel model>
void stepTones(AyChannelGenerator& g, const Decoded& d) {
  for (size_t c = 0; c < channelCount; ++c) {
    const u16 period = d.tonePeriod[c];
    if constexpr (model == CounterModel::ay8910) {
      g.toneCounter[c] = static_cast<u16>(g.toneCounter[c] + 1);
      const u16 p = period ? period : 1;
      // Example: period 2 and a count of 6 becomes 7; 7 / 2 = 3 is odd, so the output toggles and
      // the count drops to 1. A count of 7 becomes 8, and the even quotient 4 leaves the output as
      // it is.
      if (g.toneCounter[c] >= p) {
        if ((g.toneCounter[c] / p) & 1) g.toneOutput[c] ^= 1;
        g.toneCounter[c] = static_cast<u16>(g.toneCounter[c] % p);
      }
    } else {
      // With period 0 the masked counter equals it only when it wraps from 4095 to 0, so the
      // output toggles every 4,096 ticks.
      g.toneCounter[c] = static_cast<u16>((g.toneCounter[c] + 1) & 0x0FFF);
      if (g.toneCounter[c] == period) {
        g.toneCounter[c] = 0;
        g.toneOutput[c] ^= 1;
      }
    }
  }
}

// Bit 16 of the shift register takes bit 0 XOR bit 3; the register steps
// every second count, so noise advances at half the tone tick rate.
void stepNoise(AyChannelGenerator& g, const Decoded& d) {
  g.noiseCounter = static_cast<u16>(g.noiseCounter + 1);
  // noisePeriod is at least 1, so this counter always comes back to 0.
  if (g.noiseCounter < d.noisePeriod) return;
  g.noiseCounter = 0;
  const bool stepNow = g.noisePrescaler == 1;
  g.noisePrescaler ^= 1;
  if (!stepNow) return;
  const u32 old = g.noiseShift;
  g.noiseShift = (old >> 1) | (((old ^ (old << 3)) & 8) << 13);
  g.noiseOutput = static_cast<u8>(g.noiseShift & 1);
}

template <CounterModel model>
void stepEnvelope(AyChannelGenerator& g, const Decoded& d) {
  if (g.envelopeHolding) return;
  if constexpr (model == CounterModel::ay8910) {
    g.envelopeCounter += 1;
    // A twice-period of 0 fails this test on every tick, so the envelope steps each tick.
    if (g.envelopeCounter < d.twiceEnvelopePeriod) return;
  } else {
    g.envelopeCounter = (g.envelopeCounter + 1) & 0x1FFFF;
    if (g.envelopeCounter != d.twiceEnvelopePeriod) return;
  }
  g.envelopeCounter = 0;
  g.envelopeStep -= 1;
  // Going below 0 ends a cycle: alternate flips the direction, then hold freezes at step 0 or the
  // cycle restarts at 15.
  if (g.envelopeStep >= 0) return;
  if (g.envelopeAlternate) g.envelopeInvert ^= 15;
  if (g.envelopeHold) {
    g.envelopeHolding = 1;
    g.envelopeStep = 0;
  } else {
    g.envelopeStep = 15;
  }
}

template <CounterModel model>
void runTick(AyChannelGenerator& g, const Decoded& d) {
  stepTones<model>(g, d);
  stepNoise(g, d);
  stepEnvelope<model>(g, d);
}

// The level is held between tick boundaries; every boundary inside the
// span is honoured.
template <CounterModel model>
float render(AyChannelGenerator& g, const AyChannelGenerator::Registers& regs, float ticks) {
  setUpShape(g, regs);
  const Decoded d(regs);
  float integral = 0.0f;
  float left = ticks;
  while (left > 0.0f) {
    // A fraction that reached 1, as rounding in the addition below can make it, runs its pending
    // tick without integrating anything.
    if (g.tickFraction >= 1.0f) {
      g.tickFraction = 0.0f;
      runTick<model>(g, d);
      continue;
    }
    const float level = mixedLevel(g, d);
    const float room = 1.0f - g.tickFraction;
    // Example: fraction 0.25 and 2 ticks integrate 0.75 at the current level, tick, then 1.0,
    // tick, then 0.25, leaving the fraction at 0.25.
    if (room <= left) {
      integral += level * room;
      left -= room;
      g.tickFraction = 0.0f;
      runTick<model>(g, d);
    } else {
      integral += level * left;
      g.tickFraction += left;
      left = 0.0f;
    }
  }
  return integral;
}

}  // namespace

void AyChannelGenerator::reset() {
  tickFraction = 0.0f;
  toneCounter = {};
  toneOutput = {};
  noiseCounter = 0;
  // A nonzero seed keeps the shift register from locking at all zeros.
  noiseShift = 1;
  noiseOutput = 1;
  noisePrescaler = 0;
  envelopeCounter = 0;
  envelopeStep = 15;
  envelopeInvert = 0;
  envelopeHold = 0;
  envelopeAlternate = 0;
  envelopeHolding = 0;
  lastShape = -1;
}

float renderAy8910(AyChannelGenerator& generator, const AyChannelGenerator::Registers& regs, float ticks) {
  return render<CounterModel::ay8910>(generator, regs, ticks);
}

float renderAy8913(AyChannelGenerator& generator, const AyChannelGenerator::Registers& regs, float ticks) {
  return render<CounterModel::ay8913>(generator, regs, ticks);
}
