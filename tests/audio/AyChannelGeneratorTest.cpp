// The AY generator against the chip's published behaviour: the mixer, tone
// periods (TP 0 and a lowered period on both counter models), the sixteen
// envelope shapes, the 8913's envelope period 0, the noise sequence's
// length, and integration over fractional ticks.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/AyChannelGenerator.h"

namespace {

using Registers = AyChannelGenerator::Registers;

// Channel A alone, tone only (noise off everywhere, B and C silent): the
// level is 1.0 while A's square wave is high.
Registers toneA(u16 period) {
  Registers regs{};
  regs[0] = static_cast<u8>(period);
  regs[1] = static_cast<u8>(period >> 8);
  regs[7] = 0x3E;
  regs[8] = 15;
  return regs;
}

// The level of each of `ticks` single ticks.
std::vector<float> levels(bool ay8913, AyChannelGenerator& g, const Registers& regs, int ticks) {
  std::vector<float> out;
  for (int i = 0; i < ticks; ++i) out.push_back(renderAy(ay8913, g, regs, 1.0f));
  return out;
}

// Ticks (from 1) after which the level changes.
std::vector<int> toggles(const std::vector<float>& levels) {
  std::vector<int> at;
  for (size_t i = 1; i < levels.size(); ++i)
    if (levels[i] != levels[i - 1]) at.push_back(static_cast<int>(i));
  return at;
}

int volumeOf(float level) {
  for (int v = 0; v < 16; ++v)
    if (std::fabs(level - ayVolumeTable[static_cast<size_t>(v)]) < 1e-6f) return v;
  return -1;
}

TEST(AyChannelGenerator, MixerWithToneAndNoiseOffOutputsTheVolume) {
  for (const bool ay8913 : {false, true}) {
    AyChannelGenerator g;
    Registers regs{};
    regs[7] = 0x3F;
    regs[8] = 15;
    EXPECT_FLOAT_EQ(renderAy(ay8913, g, regs, 10.0f), 10.0f);
    regs[8] = 0;
    EXPECT_FLOAT_EQ(renderAy(ay8913, g, regs, 10.0f), 0.0f);
    regs[8] = regs[9] = regs[10] = 15;
    EXPECT_FLOAT_EQ(renderAy(ay8913, g, regs, 2.0f), 6.0f) << "three channels: 3 a tick";
    regs[0] = regs[2] = regs[4] = 1;
    regs[7] = 0x38;  // tones only: each channel high half the time
    AyChannelGenerator tones;
    EXPECT_FLOAT_EQ(renderAy(ay8913, tones, regs, 4096.0f), 1.5f * 4096);
    regs[7] = 0x00;  // tone and noise on everywhere: a channel sounds while both are high
    AyChannelGenerator both;
    const float sum = renderAy(ay8913, both, regs, 4096.0f);
    EXPECT_GT(sum, 0.2f * 4096);
    EXPECT_LT(sum, 1.3f * 4096);
  }
}

TEST(AyChannelGenerator, TonePeriodsOfBothCounterModels) {
  struct Case {
    bool ay8913;
    u16 period;
    int togglesEvery;
  };
  const Case cases[] = {
      {false, 1, 1}, {true, 1, 1}, {false, 0, 1},        {true, 0, 4096},
      {false, 5, 5}, {true, 5, 5}, {true, 0xFFF, 0xFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.ay8913 ? "8913" : "8910") << " TP " << c.period);
    AyChannelGenerator g;
    const std::vector<int> at = toggles(levels(c.ay8913, g, toneA(c.period), 3 * c.togglesEvery + 1));
    EXPECT_EQ(at, (std::vector<int>{c.togglesEvery, 2 * c.togglesEvery, 3 * c.togglesEvery}));
  }
  // Frequency: clock / (16 x TP); with clock / 8 ticks, one period is 2 x TP ticks.
  AyChannelGenerator g;
  EXPECT_NEAR(renderAy8910(g, toneA(64), 128.0f * 1000), 64.0f * 1000, 1.0f) << "half the time high";
}

TEST(AyChannelGenerator, LoweredPeriodWrapsAtOnceOn8910AndAfterTheCounterOn8913) {
  for (const bool ay8913 : {false, true}) {
    AyChannelGenerator g;
    levels(ay8913, g, toneA(100), 50);
    ASSERT_EQ(g.toneCounter[0], 50);
    const std::vector<int> at = toggles(levels(ay8913, g, toneA(10), 4100));
    ASSERT_FALSE(at.empty());
    // The first tick after the write, or the 12-bit counter's run to 4095, wrap and up to 10.
    EXPECT_EQ(at.front(), ay8913 ? 4096 - 50 + 10 : 1) << (ay8913 ? "8913" : "8910");
  }
}

// Shape s at envelope step k (16 steps a cycle), from the datasheet's drawings.
int expectedEnvelope(int shape, int k) {
  const int cycle = k / 16;
  const int fall = 15 - k % 16;
  const int rise = k % 16;
  switch (shape) {
    case 8:
      return fall;
    case 10:
      return cycle % 2 ? rise : fall;
    case 11:
      return cycle == 0 ? fall : 15;
    case 12:
      return rise;
    case 13:
      return cycle == 0 ? rise : 15;
    case 14:
      return cycle % 2 ? fall : rise;
    default:
      if (shape <= 3 || shape == 9) return cycle == 0 ? fall : 0;
      return cycle == 0 ? rise : 0;  // 4-7, 15
  }
}

TEST(AyChannelGenerator, AllSixteenEnvelopeShapesOnBothModels) {
  for (const bool ay8913 : {false, true}) {
    for (int shape = 0; shape < 16; ++shape) {
      SCOPED_TRACE(testing::Message() << (ay8913 ? "8913" : "8910") << " shape " << shape);
      AyChannelGenerator g;
      Registers regs{};
      regs[7] = 0x3F;
      regs[8] = 0x10;
      regs[11] = 1;  // EP 1: a step every 2 ticks
      regs[13] = static_cast<u8>(shape);
      for (int k = 0; k < 48; ++k) {
        const int volume = volumeOf(renderAy(ay8913, g, regs, 2.0f) / 2.0f);
        ASSERT_EQ(volume, expectedEnvelope(shape, k)) << "step " << k;
      }
    }
  }
}

TEST(AyChannelGenerator, WritingR13RestartsTheEnvelopeR11AndR12DoNot) {
  AyChannelGenerator g;
  Registers regs{};
  regs[7] = 0x3F;
  regs[8] = 0x10;
  regs[11] = 1;
  regs[13] = 13;
  for (int k = 0; k < 40; ++k) renderAy8910(g, regs, 2.0f);
  EXPECT_EQ(volumeOf(renderAy8910(g, regs, 2.0f) / 2.0f), 15) << "13 holds at the top";
  g.shapeWritten = true;  // the same shape written again
  EXPECT_EQ(volumeOf(renderAy8910(g, regs, 2.0f) / 2.0f), 0) << "restarted from the bottom";

  regs[13] = 0;
  for (int k = 0; k < 20; ++k) renderAy8910(g, regs, 2.0f);
  EXPECT_EQ(volumeOf(renderAy8910(g, regs, 2.0f) / 2.0f), 0);
  regs[11] = 3;
  regs[12] = 1;
  EXPECT_EQ(volumeOf(renderAy8910(g, regs, 2.0f) / 2.0f), 0) << "a new period does not restart";
  g.shapeWritten = true;
  EXPECT_EQ(renderAy8910(g, regs, 0.0f), 0.0f);
  EXPECT_EQ(g.envelopeStep, 15) << "0 ticks set the shape up without advancing";
  EXPECT_FALSE(g.shapeWritten);
  EXPECT_EQ(volumeOf(renderAy8910(g, regs, 1.0f)), 15);
}

TEST(AyChannelGenerator, EnvelopePeriodZeroHolds131072TicksOn8913AndOneOn8910) {
  Registers regs{};
  regs[7] = 0x3F;
  regs[8] = 0x10;
  regs[13] = 0;
  AyChannelGenerator g8913;
  EXPECT_FLOAT_EQ(renderAy8913(g8913, regs, 131072.0f), 131072.0f);
  EXPECT_EQ(volumeOf(renderAy8913(g8913, regs, 1.0f)), 14);
  AyChannelGenerator g8910;
  EXPECT_EQ(volumeOf(renderAy8910(g8910, regs, 1.0f)), 15);
  EXPECT_EQ(volumeOf(renderAy8910(g8910, regs, 1.0f)), 14);
}

TEST(AyChannelGenerator, NoiseSequenceFromOneRepeatsAfter131071Steps) {
  AyChannelGenerator g;
  Registers regs{};
  regs[6] = 1;  // a shift every second tick
  regs[7] = 0x3F;
  ASSERT_EQ(g.noiseShift, 1u);
  int steps = 0;
  u32 previous = g.noiseShift;
  do {
    renderAy8910(g, regs, 1.0f);
    if (g.noiseShift != previous) ++steps;
    previous = g.noiseShift;
    ASSERT_LT(g.noiseShift, 1u << 17);
  } while ((steps == 0 || g.noiseShift != 1) && steps <= 131071);
  EXPECT_EQ(steps, 131071);
}

TEST(AyChannelGenerator, IntegratesOverFractionalTicks) {
  // TP 2: levels 0, 0, 1, 1, 0, 0, ... a tick.
  struct Span {
    float ticks;
    float integral;
  };
  const Span spans[] = {{3.5f, 1.5f}, {1.25f, 0.5f}, {0.0f, 0.0f}, {0.25f, 0.0f}, {2.0f, 1.0f}, {0.5f, 0.5f}};
  AyChannelGenerator g;
  const Registers regs = toneA(2);
  float done = 0;
  for (const Span& span : spans) {
    EXPECT_FLOAT_EQ(renderAy8910(g, regs, span.ticks), span.integral) << "after " << done << " ticks";
    done += span.ticks;
  }
}

}  // namespace
