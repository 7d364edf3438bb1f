// The Mockingboard's sound source over a card without a CPU (its clock
// moved by ticks): a write lands at its place inside the sample, AY 1 goes
// left and AY 2 right, the 20 Hz high-pass, the gain ramp, resets and
// flushes, and the pacing's jump when the CPU runs far ahead.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/MockingboardAudioSource.h"

namespace {

constexpr u8 via2 = 0x80;
constexpr unsigned rate = 44100;
// A clock of 20 card cycles an output sample, so that sample k spans cycles 20k to 20k + 20.
constexpr double evenClockHz = 20.0 * rate;

void openPorts(MockingboardCard& card, int chip) {
  const u8 base = chip ? via2 : 0;
  card.writeSlotRom(base + 0, 0x04);
  card.writeSlotRom(base + 2, 0x07);
  card.writeSlotRom(base + 3, 0xFF);
}

void ayWrite(MockingboardCard& card, int chip, u8 reg, u8 value) {
  const u8 base = chip ? via2 : 0;
  card.writeSlotRom(base + 1, reg);
  card.writeSlotRom(base + 0, 0x07);
  card.writeSlotRom(base + 0, 0x04);
  card.writeSlotRom(base + 1, value);
  card.writeSlotRom(base + 0, 0x06);
  card.writeSlotRom(base + 0, 0x04);
}

// A card whose chips hold a constant level: mixer all off, volume 0.
struct Bench {
  MockingboardCard card{4, 0};
  MockingboardCard::AudioSrc& source = *card.audio;

  explicit Bench(double clockHz = 1022727.0) {
    card.setCpuClockHz(clockHz);
    card.setNominalClockHz(clockHz);
    source.setSampleRate(rate);
    for (int chip = 0; chip < 2; ++chip) {
      openPorts(card, chip);
      ayWrite(card, chip, 7, 0x3F);
    }
  }
  // Moves the card's clock to `cycle` (it only counts forward).
  void at(u64 cycle) {
    if (cycle > card.cardClock) card.tick(static_cast<int>(cycle - card.cardClock));
  }
  std::vector<float> left, right;
  void render(int frames) {
    left.assign(static_cast<size_t>(frames), 9.0f);
    right.assign(static_cast<size_t>(frames), 9.0f);
    EXPECT_TRUE(source.renderStereo(left.data(), right.data(), frames));
  }
};

TEST(MockingboardAudioSource, AWriteHalfwayThroughASampleGivesHalfTheStep) {
  // After two samples (cycles 0-40), the volume rises to 15 at the start of
  // sample 3, halfway through it, or never.
  std::vector<float> sampleOne;
  for (const int cycle : {60, 70, -1}) {
    Bench bench(evenClockHz);
    bench.render(2);
    if (cycle >= 0) {
      bench.at(static_cast<u64>(cycle));
      ayWrite(bench.card, 0, 8, 15);
    }
    bench.render(4);
    sampleOne.push_back(bench.left[1]);
    EXPECT_FLOAT_EQ(bench.left[0], 0.0f);
  }
  const float fullStep = sampleOne[0] - sampleOne[2];
  EXPECT_NEAR(fullStep, 0.35f / 3, 5e-4f) << "1.0 a chip over 3, x 0.35, barely high-passed yet";
  EXPECT_NEAR(sampleOne[1] - sampleOne[2], fullStep / 2, 1e-6f);
}

TEST(MockingboardAudioSource, Ay1PlaysLeftAy2RightAndMonoMixesBoth) {
  Bench bench;
  ayWrite(bench.card, 0, 8, 15);
  bench.render(10);
  for (const float v : bench.right) EXPECT_EQ(v, 0.0f);
  EXPECT_GT(bench.left[5], 0.1f);

  Bench second;
  ayWrite(second.card, 1, 10, 15);
  second.render(10);
  for (const float v : second.left) EXPECT_EQ(v, 0.0f);
  EXPECT_GT(second.right[5], 0.1f);

  Bench both;
  ayWrite(both.card, 0, 8, 15);
  ayWrite(both.card, 1, 10, 15);
  std::vector<float> mono(10);
  both.source.renderMono(mono.data(), 10);
  EXPECT_NEAR(mono[5], bench.left[5], 1e-6f) << "(left + right) / 2 of two equal chips";
}

TEST(MockingboardAudioSource, ConstantLevelsFadeThroughThe20HzHighPass) {
  Bench bench;
  ayWrite(bench.card, 0, 8, 15);
  bench.render(rate / 2);
  EXPECT_NEAR(bench.left[0], 0.35f / 3, 1e-3f);
  EXPECT_LT(std::fabs(bench.left.back()), 1e-3f);

  // Its response: -3 dB at 20 Hz, flat well above.
  for (const double hz : {20.0, 1000.0}) {
    MockingboardCard::AudioSrc::HighPass filter;
    filter.setDcBlockerRate(rate);
    float peak = 0;
    for (unsigned i = 0; i < 2 * rate; ++i) {
      const float y = filter.filter(static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate)));
      if (i > rate) peak = std::max(peak, std::fabs(y));
    }
    EXPECT_NEAR(peak, hz == 20.0 ? std::sqrt(0.5f) : 1.0f, 0.01f) << hz << " Hz";
  }
}

TEST(MockingboardAudioSource, GainRampsOverFiveMilliseconds) {
  Bench bench;
  Bench twin;
  for (Bench* b : {&bench, &twin}) ayWrite(b->card, 0, 8, 15);
  bench.render(10);
  twin.render(10);
  bench.source.muted = true;
  bench.render(100);
  twin.render(100);
  const float step = 1.0f / (rate * 0.005f);
  EXPECT_NEAR(bench.left[0] / twin.left[0], (0.35f - step) / 0.35f, 1e-4f);
  EXPECT_GT(bench.left[76], 0.0f);
  EXPECT_EQ(bench.left[77], 0.0f) << "0.35 in steps of 1/220.5: silent from the 78th sample";
}

TEST(MockingboardAudioSource, ResetsStartTheNextBlockFromZeroedRegisters) {
  Bench bench;
  ayWrite(bench.card, 0, 8, 15);
  ayWrite(bench.card, 0, 0, 5);
  bench.render(100);
  ASSERT_EQ(bench.source.regs[0][8], 15);
  ASSERT_GT(bench.source.renderCycle, 0u);
  bench.card.reset();
  bench.render(1);
  EXPECT_EQ(bench.source.regs[0][8], 0);
  EXPECT_EQ(bench.source.regs[0][0], 0);
  EXPECT_EQ(bench.source.generator[0].toneCounter[0], 0) << "generators reset: one tick at most since";
  EXPECT_LT(bench.source.renderCycle, 30u) << "the time base restarted";

  // A warm reset of a card with speech keeps the time base.
  MockingboardCard speech(4, MockingboardCard::kindWithSpeech);
  speech.resetTimeBaseOnFlush = false;
  speech.reset();
  EXPECT_FALSE(speech.resetTimeBaseOnFlush);
  speech.powerOn();
  EXPECT_TRUE(speech.resetTimeBaseOnFlush);
}

TEST(MockingboardAudioSource, FarBehindItJumpsBackToFortyMillisecondsBehindTheNewestWrite) {
  Bench bench;
  bench.render(100);
  const u64 g20ms = static_cast<u64>(1022727.0 / 50);
  // 500 ms of writes: R8 counts up once every 10 ms.
  for (u8 step = 1; step <= 50; ++step) {
    bench.at(step * g20ms / 2);
    ayWrite(bench.card, 0, 8, step);
  }
  const u64 newest = bench.card.lastQueuedCycle;
  bench.render(100);
  const u64 block = static_cast<u64>(100 * 1022727.0 / rate);
  const u64 expectedStart = newest - block - 2 * g20ms;
  EXPECT_NEAR(static_cast<double>(bench.source.renderCycle), static_cast<double>(expectedStart + block), 2.0);
  // Writes before the jump apply to the registers silently: R8 as of 40 ms + a block before the newest.
  EXPECT_GE(bench.source.regs[0][8], 45);
  EXPECT_LT(bench.source.regs[0][8], 50);
}

TEST(MockingboardAudioSource, WritesQueuedBeforeTheFirstBlockSoundAtTheirOwnCycles) {
  // The chip is reset and turned up before the source's first block: it
  // starts from the registers as they were before those writes, so nothing
  // sounds early, and the replayed reset cuts no burst short.
  Bench bench(evenClockHz);
  bench.at(1000);
  bench.card.writeSlotRom(0, 0x00);  // /RESET low, then released
  bench.card.writeSlotRom(0, 0x04);
  ayWrite(bench.card, 0, 7, 0x3F);
  bench.at(2000);
  ayWrite(bench.card, 0, 8, 15);  // at the start of sample 100
  bench.render(200);
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(bench.left[i], 0.0f) << "sample " << i;
  EXPECT_GT(bench.left[100], 0.1f);
}

TEST(MockingboardAudioSource, OnTheTimelineEveryWriteSoundsAtItsSampleHoweverFarAhead) {
  // A write half a second ahead: paced, the source would jump to 40 ms
  // before it; on the timeline it renders every sample up to it in order.
  Bench bench(evenClockHz);
  bench.source.followTimeline(0, 20.0);
  bench.at(500000);
  ayWrite(bench.card, 0, 8, 15);  // at the start of sample 25,000
  std::vector<float> heard;
  for (int block = 0; block < 26; ++block) {
    bench.render(1000);
    heard.insert(heard.end(), bench.left.begin(), bench.left.end());
  }
  for (size_t i = 0; i < 25000; ++i) ASSERT_EQ(heard[i], 0.0f) << "sample " << i;
  EXPECT_GT(heard[25000], 0.1f);
  EXPECT_EQ(bench.source.renderCycle, 26u * 1000 * 20);
}

TEST(MockingboardAudioSource, NothingDrainsTheQueueButTheSource) {
  Bench bench;
  ayWrite(bench.card, 0, 8, 1);
  ASSERT_NE(bench.card.queueHead, bench.card.queueTail);
  bench.render(1);
  EXPECT_EQ(bench.card.queueHead, bench.card.queueTail);
  bench.source.setSampleRate(0);
  EXPECT_EQ(bench.source.sampleRate.load(), 44100u) << "0 means 44,100";
  EXPECT_GE(bench.source.speechBuffer.capacity(), 8192u);
}

}  // namespace
