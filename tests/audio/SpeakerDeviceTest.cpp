// The speaker: the filter it builds, what one or two flips leave in a
// sub-sample, the whole chain against the formulas worked out here, the
// ring's cap and generations, the cursor's jumps, the clock mapping and the
// output-rate cases.

#include "audio/SpeakerDevice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

constexpr double clock = 1022727.0;
constexpr u64 latency = 102272;  // G at the default clock
constexpr u64 stale = 204545;    // T at the default clock

std::vector<float> render(SpeakerDevice& speaker, int frames) {
  std::vector<float> out(static_cast<size_t>(frames), -9.0f);
  speaker.renderMono(out.data(), frames);
  return out;
}

// The history entry written `back` sub-samples before the newest one.
double historyBack(const SpeakerDevice& speaker, u32 back) {
  return speaker.history[(speaker.historyIndex + SpeakerDevice::tapCount - back) % SpeakerDevice::tapCount];
}

TEST(SpeakerDevice, BuildsABlackmanWindowedSinc) {
  const SpeakerDevice speaker;
  double sum = 0.0;
  for (size_t i = 0; i < SpeakerDevice::tapCount; ++i) {
    const double x = (static_cast<double>(i) - 31.5) * std::numbers::pi / 8.0;
    const double window = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 63.0) +
                          0.08 * std::cos(4.0 * std::numbers::pi * static_cast<double>(i) / 63.0);
    EXPECT_NEAR(speaker.taps[i], std::sin(x) / x * window, 1e-12) << "tap " << i;
    EXPECT_NEAR(speaker.taps[i], speaker.taps[63 - i], 1e-12) << "tap " << i;
    sum += speaker.taps[i];
  }
  EXPECT_NEAR(speaker.tapSum, sum, 1e-12);
}

TEST(SpeakerDevice, IsExactlySilentWithoutAFlip) {
  SpeakerDevice speaker;
  for (float sample : render(speaker, 512)) EXPECT_EQ(sample, 0.0f);
  speaker.toggle(1000);
  (void)render(speaker, 512);
  speaker.flush();
  for (float sample : render(speaker, 512)) EXPECT_EQ(sample, 0.0f);
  // Flips not yet taken by a render go with the flush too.
  speaker.toggle(300'000);
  speaker.toggle(300'500);
  speaker.toggle(301'000);
  speaker.flush();
  EXPECT_EQ(speaker.pendingToggles(), 0u);
  for (float sample : render(speaker, 512)) EXPECT_EQ(sample, 0.0f);
}

TEST(SpeakerDevice, ASubSampleHoldsTheFractionSpentHigh) {
  const double e = clock / (44100.0 * 4);  // timeline units per sub-sample
  struct Case {
    const char* what;
    std::vector<u64> stamps;  // flips in the first sub-sample [0, e)
    double expected;          // its history value
  };
  const Case cases[] = {
      {"one flip 3 units in", {3}, (e - 3) / e},
      {"one flip at the start", {0}, 1.0},
      {"a pulse from 1 to 4", {1, 4}, 3.0 / e},
      {"a pulse from 0 to 5", {0, 5}, 5.0 / e},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpeakerDevice speaker;
    for (u64 stamp : c.stamps) speaker.toggle(stamp);
    (void)render(speaker, 1);
    EXPECT_NEAR(historyBack(speaker, 3), c.expected, 1e-12);
    EXPECT_EQ(speaker.lastConsumedToggle, c.stamps.back());
  }
}

TEST(SpeakerDevice, OneFlipComesOutAsTheFilteredDcBlockedStep) {
  // Worked out here from the formulas: the sub-samples are 0 before the flip,
  // (e - d)/e in its sub-sample and 1 after; each output sample filters the
  // last 64 sub-samples, then y = c.y' + x - x' and out = 0.4 y.
  struct Case {
    unsigned rate;
    u64 flip;
  };
  for (const Case c : {Case{44100, 1000}, Case{48000, 777}}) {
    SCOPED_TRACE(c.rate);
    SpeakerDevice speaker;
    speaker.setSampleRate(c.rate);
    speaker.toggle(c.flip);
    const int frames = 200;
    const std::vector<float> out = render(speaker, frames);

    const double e = clock / (c.rate * 4.0);
    const double coefficient = std::pow(0.995, 44100.0 / c.rate);
    std::vector<double> sub;  // every sub-sample's value
    double x1 = 0.0;
    double y1 = 0.0;
    for (int i = 0; i < frames; ++i) {
      for (int s = 0; s < 4; ++s) {
        const double start = e * static_cast<double>(sub.size());
        const double end = start + e;
        const double flip = static_cast<double>(c.flip);
        sub.push_back(flip >= end ? 0.0 : flip <= start ? 1.0 : (end - flip) / e);
      }
      // The oldest of the last 64 sub-samples meets the first tap; before the
      // first sub-sample the history holds zeros.
      double acc = 0.0;
      for (size_t j = 0; j < 64; ++j) {
        const long n = static_cast<long>(sub.size()) - 64 + static_cast<long>(j);
        acc += speaker.taps[j] * (n >= 0 ? sub[static_cast<size_t>(n)] : 0.0);
      }
      const double x = acc / speaker.tapSum;
      const double y = coefficient * y1 + (x - x1);
      x1 = x;
      y1 = y;
      ASSERT_NEAR(out[static_cast<size_t>(i)], static_cast<float>(0.4 * y), 2e-6) << "sample " << i;
    }
  }
}

TEST(SpeakerDevice, AConstantLevelDecaysToNothing) {
  SpeakerDevice speaker;
  speaker.toggle(10);
  const std::vector<float> out = render(speaker, 44100);
  EXPECT_GT(out[16], 0.3f);
  EXPECT_LT(std::fabs(out.back()), 1e-6f);
}

TEST(SpeakerDevice, MutedIsZerosButTheStampsAreStillConsumed) {
  SpeakerDevice speaker;
  speaker.muted = true;
  speaker.toggle(100);
  speaker.toggle(200);
  for (float sample : render(speaker, 64)) EXPECT_EQ(sample, 0.0f);
  EXPECT_EQ(speaker.pendingToggles(), 0u);
  EXPECT_EQ(speaker.lastConsumedToggle, 200u);
  EXPECT_NE(speaker.dcPrevOut, 0.0);

  // Unmuted, it goes on from the state the muted block left.
  SpeakerDevice twin;
  twin.toggle(100);
  twin.toggle(200);
  (void)render(twin, 64);
  speaker.muted = false;
  EXPECT_EQ(render(speaker, 8), render(twin, 8));
}

TEST(SpeakerDevice, OutputRateCases) {
  SpeakerDevice speaker;
  speaker.setSampleRate(0);
  EXPECT_EQ(speaker.sampleRate.load(), 44100u);

  SpeakerDevice::Block block;
  speaker.setSampleRate(48000);
  ASSERT_TRUE(speaker.takeBlock(1, block));
  EXPECT_DOUBLE_EQ(block.dcCoefficient, std::pow(0.995, 0.91875));
  speaker.setSampleRate(44100);
  ASSERT_TRUE(speaker.takeBlock(1, block));
  EXPECT_DOUBLE_EQ(block.dcCoefficient, 0.995);

  // No frames: nothing written and nothing consumed.
  speaker.toggle(5);
  float untouched = -9.0f;
  speaker.renderMono(&untouched, 0);
  speaker.renderMono(&untouched, -3);
  EXPECT_EQ(untouched, -9.0f);
  EXPECT_EQ(speaker.pendingToggles(), 1u);
  EXPECT_EQ(speaker.cursor, 0u);

  // A rate of 0 stored behind the setter's back is silence.
  speaker.sampleRate = 0;
  for (float sample : render(speaker, 4)) EXPECT_EQ(sample, 0.0f);
}

TEST(SpeakerDevice, TheRingDoublesAndDropsItsOldestInPairs) {
  SpeakerDevice speaker;
  for (u64 i = 0; i < 16385; ++i) speaker.toggle(1000 + 10 * i);
  EXPECT_EQ(speaker.pendingToggles(), 16383u);
  EXPECT_EQ(speaker.droppedToggles.load(), 2u);
  // The two oldest went, so every remaining flip leaves the level it did.
  EXPECT_EQ(speaker.ring[speaker.ringHead], 1020u);
  EXPECT_GE(speaker.ring.size(), 2u * 16383 + 2);
  EXPECT_EQ(speaker.newestToggle.load(), 1000u + 10 * 16384);
}

TEST(SpeakerDevice, LeftoversGoBackUnlessAFlushCameBetween) {
  for (bool flushBetween : {false, true}) {
    SCOPED_TRACE(flushBetween ? "flush between take and return" : "no flush");
    SpeakerDevice speaker;
    // One flip inside the first block, two just past its end (within the
    // take limit of frames x 4e + 2 beyond the cursor).
    speaker.toggle(10);
    speaker.toggle(24);
    speaker.toggle(25);
    SpeakerDevice::Block block;
    ASSERT_TRUE(speaker.takeBlock(1, block));
    EXPECT_EQ(speaker.taken, (std::vector<u64>{10, 24, 25}));
    std::vector<float> out(1);
    speaker.synthesise(out.data(), 1, block);
    EXPECT_EQ(block.consumed, 1u);
    if (flushBetween) speaker.flush();
    speaker.returnLeftovers(block);
    if (flushBetween) {
      EXPECT_EQ(speaker.pendingToggles(), 0u);
      EXPECT_EQ(speaker.discardedToggles, 2u);
    } else {
      ASSERT_EQ(speaker.pendingToggles(), 2u);
      EXPECT_EQ(speaker.ring[speaker.ringHead], 24u);
      EXPECT_EQ(speaker.ring[(speaker.ringHead + 1) % speaker.ring.size()], 25u);
      EXPECT_EQ(speaker.discardedToggles, 0u);
    }
  }
}

TEST(SpeakerDevice, TheCursorJumpsWhenTheEmulationRunsAheadOrFallsBehind) {
  {
    SCOPED_TRACE("more than T ahead: G behind the newest flip");
    SpeakerDevice speaker;
    speaker.toggle(50);  // will be dropped below H - G
    speaker.toggle(60);
    speaker.toggle(1'000'000);
    (void)render(speaker, 1);
    EXPECT_EQ(speaker.resyncCount.load(), 1u);
    EXPECT_EQ(speaker.droppedToggles.load(), 2u);
    EXPECT_EQ(speaker.pendingToggles(), 1u);
    EXPECT_GE(speaker.cursor, 1'000'000 - latency);
    EXPECT_LT(speaker.cursor, 1'000'000 - latency + 30);
    EXPECT_FALSE(speaker.level);  // two flips dropped: the level is as before
  }
  {
    SCOPED_TRACE("the cursor overtook the pending flips: back to G before the oldest");
    SpeakerDevice speaker;
    (void)render(speaker, 22050);  // the cursor runs on to about 511,000
    const u64 ahead = speaker.cursor;
    ASSERT_GT(ahead, 500'000u);
    speaker.toggle(300'000);
    (void)render(speaker, 1);
    EXPECT_EQ(speaker.resyncCount.load(), 1u);
    EXPECT_GE(speaker.cursor, 300'000 - latency);
    EXPECT_LT(speaker.cursor, 300'000 - latency + 30);
  }
}

TEST(SpeakerDevice, StaleFlipsFarAheadOfTheNewestAreDiscarded) {
  SpeakerDevice speaker;
  speaker.toggle(100);
  // A flip stamped far ahead at the head of the ring, the newest one behind it.
  ASSERT_EQ(speaker.pendingToggles(), 1u);
  speaker.ring[speaker.ringHead] = 100 + stale + 5;
  (void)render(speaker, 1);
  EXPECT_EQ(speaker.discardedToggles, 1u);
  EXPECT_EQ(speaker.pendingToggles(), 0u);
  EXPECT_TRUE(speaker.level);  // each dropped flip still flips the level
}

TEST(SpeakerDevice, TheClockMappingKeepsTheTimelineContinuous) {
  SpeakerDevice speaker;
  // Twice the budget clock's speed from cycle 1,000: half a unit a cycle.
  speaker.setClockMapping(1000, 2.0 * clock, clock);
  EXPECT_FALSE(speaker.mapIdentity);
  EXPECT_DOUBLE_EQ(speaker.clockHz.load(), clock);
  EXPECT_DOUBLE_EQ(speaker.mapCycle(1000), 1000.0);
  EXPECT_DOUBLE_EQ(speaker.mapCycle(3000), 2000.0);
  EXPECT_DOUBLE_EQ(speaker.mapCycle(0), 500.0);
  speaker.toggle(3001);  // 2000.5, rounded up
  EXPECT_EQ(speaker.newestToggle.load(), 2001u);

  // Back to one unit a cycle from 5,000: continuous, but no longer the identity.
  speaker.setClockMapping(5000, clock, clock);
  EXPECT_DOUBLE_EQ(speaker.mapCycle(5000), 3000.0);
  EXPECT_DOUBLE_EQ(speaker.mapCycle(6000), 4000.0);
  EXPECT_FALSE(speaker.mapIdentity);

  speaker.setClockMapping(7000, 0.0, clock);  // ignored
  speaker.setClockMapping(7000, clock, -1.0);
  speaker.setClockHz(0.0);
  EXPECT_DOUBLE_EQ(speaker.mapCycle(6000), 4000.0);

  speaker.setClockHz(1015625.0);
  EXPECT_TRUE(speaker.mapIdentity);
  EXPECT_DOUBLE_EQ(speaker.clockHz.load(), 1015625.0);
  speaker.setClockMapping(9000, 1015625.0, 1015625.0);
  EXPECT_TRUE(speaker.mapIdentity);
}

TEST(SpeakerDevice, LiveModeKeepsTheCursorGBehindTheEmulation) {
  SpeakerDevice speaker;
  speaker.live = true;
  speaker.syncEmulationTime(60'000);
  (void)render(speaker, 3000);  // the cursor runs to about 69,500, past the 0.05 s gap
  const u64 before = speaker.cursor;
  ASSERT_GT(before, 51'136u);
  speaker.syncEmulationTime(1'000'000);
  (void)render(speaker, 1);
  EXPECT_GE(speaker.cursor, 1'000'000 - latency);
  EXPECT_LT(speaker.cursor, 1'000'000 - latency + 30);

  SpeakerDevice off;  // not live: the emulation's time is not even kept
  off.syncEmulationTime(1'000'000);
  EXPECT_EQ(off.emulationReached, 0u);
}

}  // namespace
