#include "audio/AyChannelGenerator.h"

#include <algorithm>

namespace {

constexpr int channelCount = 3;

enum class CounterModel { ay8910, ay8913 };

u16 tonePeriod(const AyChannelGenerator::Registers& regs, int channel) {
  return static_cast<u16>((regs[static_cast<size_t>(2 * channel + 1)] & 0x0F) << 8 |
                          regs[static_cast<size_t>(2 * channel)]);
}

u32 envelopePeriod(const AyChannelGenerator::Registers& regs) { return u32{regs[12]} << 8 | regs[11]; }

// Writing R13 restarts the envelope even with the same shape.
void setUpShape(AyChannelGenerator& g, const AyChannelGenerator::Registers& regs) {
  const i32 shape = regs[13] & 0x0F;
  if (shape == g.lastShape && !g.shapeWritten) return;
  g.shapeWritten = false;
  g.envelopeInvert = (shape & 0x04) ? 15 : 0;
  if (shape & 0x08) {
    g.envelopeHold = shape & 0x01;
    g.envelopeAlternate = (shape >> 1) & 0x01;
  } else {
    g.envelopeHold = 1;
    g.envelopeAlternate = g.envelopeInvert;
  }
  g.envelopeStep = 15;
  g.envelopeHolding = 0;
  g.lastShape = shape;
}

[[gnu::always_inline]] inline float mixedLevel(const AyChannelGenerator& g,
                                               const AyChannelGenerator::Registers& regs) {
  const u8 mixer = regs[7];
  float level = 0.0f;
  for (int c = 0; c < channelCount; ++c) {
    const bool tone = ((mixer >> c) & 1) || g.toneOutput[static_cast<size_t>(c)];
    const bool noise = ((mixer >> (c + 3)) & 1) || g.noiseOutput;
    if (!tone || !noise) continue;
    const u8 amplitude = regs[static_cast<size_t>(8 + c)];
    const int volume = (amplitude & 0x10) ? ((g.envelopeStep ^ g.envelopeInvert) & 0x0F) : (amplitude & 0x0F);
    level += ayVolumeTable[static_cast<size_t>(volume)];
  }
  return level;
}

template <CounterModel model>
void stepTones(AyChannelGenerator& g, const AyChannelGenerator::Registers& regs) {
  for (int c = 0; c < channelCount; ++c) {
    const auto i = static_cast<size_t>(c);
    const u16 period = tonePeriod(regs, c);
    if constexpr (model == CounterModel::ay8910) {
      g.toneCounter[i] = static_cast<u16>(g.toneCounter[i] + 1);
      const u16 p = period ? period : 1;
      if (g.toneCounter[i] >= p) {
        if ((g.toneCounter[i] / p) & 1) g.toneOutput[i] ^= 1;
        g.toneCounter[i] = static_cast<u16>(g.toneCounter[i] % p);
      }
    } else {
      g.toneCounter[i] = static_cast<u16>((g.toneCounter[i] + 1) & 0x0FFF);
      if (g.toneCounter[i] == period) {
        g.toneCounter[i] = 0;
        g.toneOutput[i] ^= 1;
      }
    }
  }
}

// Bit 16 of the shift register takes bit 0 XOR bit 3; the register steps
// every second count, so noise advances at half the tone tick rate.
void stepNoise(AyChannelGenerator& g, const AyChannelGenerator::Registers& regs) {
  g.noiseCounter = static_cast<u16>(g.noiseCounter + 1);
  if (g.noiseCounter < std::max(regs[6] & 0x1F, 1)) return;
  g.noiseCounter = 0;
  const bool stepNow = g.noisePrescaler == 1;
  g.noisePrescaler ^= 1;
  if (!stepNow) return;
  const u32 old = g.noiseShift;
  g.noiseShift = (old >> 1) | (((old ^ (old << 3)) & 8) << 13);
  g.noiseOutput = static_cast<u8>(g.noiseShift & 1);
}

template <CounterModel model>
void stepEnvelope(AyChannelGenerator& g, const AyChannelGenerator::Registers& regs) {
  if (g.envelopeHolding) return;
  const u32 twicePeriod = 2 * envelopePeriod(regs);
  if constexpr (model == CounterModel::ay8910) {
    g.envelopeCounter += 1;
    if (g.envelopeCounter < twicePeriod) return;
  } else {
    g.envelopeCounter = (g.envelopeCounter + 1) & 0x1FFFF;
    if (g.envelopeCounter != twicePeriod) return;
  }
  g.envelopeCounter = 0;
  g.envelopeStep -= 1;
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
void runTick(AyChannelGenerator& g, const AyChannelGenerator::Registers& regs) {
  stepTones<model>(g, regs);
  stepNoise(g, regs);
  stepEnvelope<model>(g, regs);
}

// The level is held between tick boundaries; every boundary inside the
// span is honoured.
template <CounterModel model>
float render(AyChannelGenerator& g, const AyChannelGenerator::Registers& regs, float ticks) {
  setUpShape(g, regs);
  float integral = 0.0f;
  float left = ticks;
  while (left > 0.0f) {
    if (g.tickFraction >= 1.0f) {
      g.tickFraction = 0.0f;
      runTick<model>(g, regs);
      continue;
    }
    const float level = mixedLevel(g, regs);
    const float room = 1.0f - g.tickFraction;
    if (room <= left) {
      integral += level * room;
      left -= room;
      g.tickFraction = 0.0f;
      runTick<model>(g, regs);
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
