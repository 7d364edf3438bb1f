// The cassette port: output intervals recorded and turned into runs, the
// run queue's limits, the smoother and fade-in as rendered, the status word
// and the reset's rebase, the motor noise against its formula, and a pulse
// tape played and rewound through a machine's $C060.

#include "audio/CassetteDevice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../core/MemoryTestSupport.h"

namespace {

std::vector<float> render(CassetteDevice& cassette, int frames) {
  std::vector<float> out(static_cast<size_t>(frames), -9.0f);
  cassette.renderMono(out.data(), frames);
  return out;
}

// A live cassette whose clock the test sets by hand.
struct LiveCassette {
  LiveCassette() { device.outputLive = true; }
  u8 toggleAt(u64 cycle) {
    device.cycleCount = cycle;
    return device.toggleOutput();
  }
  CassetteDevice device;
};

TEST(CassetteDevice, OutputIntervalsBecomeRuns) {
  struct Case {
    const char* what;
    bool live;
    std::vector<u64> toggles;  // cycles of the accesses, the first opening the recording
    std::vector<u32> pulses;   // recorded intervals
    std::vector<OutputRun> runs;
    double carry;
  };
  const Case cases[] = {
      {"the first access records nothing", true, {500}, {}, {}, 0.0},
      {"1,000 cycles: 43.12 samples", true, {0, 1000}, {1000}, {{43, 0.22f}}, 0.1202},
      {"two accesses in one cycle: an interval of 1",
       true,
       {0, 1000, 1000},
       {1000, 1},
       {{43, 0.22f}},
       44100.0 * 1001 / 1022727.0 - 43},
      {"a level too short to sound: the runs around it merge",
       true,
       {0, 1000, 1001, 2001},
       {1000, 1, 1000},
       {{86, 0.22f}},
       44100.0 * 2001 / 1022727.0 - 86},
      {"50,000 cycles still play", true, {0, 50000}, {50000}, {{2156, 0.22f}}, 0},
      {"50,001 cycles clear the queue", true, {0, 1000, 51001}, {1000, 50001}, {}, 0.0},
      {"not live: recorded but silent", false, {0, 1000, 2000}, {1000, 1000}, {}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LiveCassette live;
    CassetteDevice& cassette = live.device;
    cassette.outputLive = c.live;
    cassette.appendOutputRun(5000, true);  // sound left over from before the recording
    for (u64 cycle : c.toggles) live.toggleAt(cycle);
    cassette.collectRuns();
    EXPECT_TRUE(cassette.intervalOpen);
    EXPECT_EQ(cassette.recordedPulses, c.pulses);
    ASSERT_EQ(cassette.runs.size(), c.runs.size());
    u64 queued = 0;
    for (size_t i = 0; i < c.runs.size(); ++i) {
      EXPECT_EQ(cassette.runs[i].samples, c.runs[i].samples) << "run " << i;
      EXPECT_EQ(cassette.runs[i].level, c.runs[i].level) << "run " << i;
      queued += c.runs[i].samples;
    }
    EXPECT_EQ(cassette.queuedSamples, queued);
    if (c.carry != 0.0) {
      EXPECT_NEAR(cassette.sampleCarry, c.carry, 1e-3);
    }
  }
}

TEST(CassetteDevice, TheLevelFlipsAndTheRecordingStartsAtTheFirstAccess) {
  LiveCassette live;
  CassetteDevice& cassette = live.device;
  EXPECT_EQ(live.toggleAt(10), 0x80);
  EXPECT_TRUE(cassette.startLevel)
      << "nothing recorded yet: the start is the level before the flip, inverted";
  EXPECT_EQ(live.toggleAt(20), 0x00);
  EXPECT_EQ(live.toggleAt(30), 0x80);
  EXPECT_EQ(cassette.recordedPulses, (std::vector<u32>{10, 10}));
}

TEST(CassetteDevice, TheQueuesAreBounded) {
  LiveCassette live;
  CassetteDevice& cassette = live.device;
  live.toggleAt(0);
  // Alternating levels: one run per interval; the oldest go past 8,192.
  for (u64 i = 1; i <= CassetteDevice::maxQueuedRuns + 10; ++i) live.toggleAt(i * 1000);
  cassette.collectRuns();
  EXPECT_EQ(cassette.runs.size(), CassetteDevice::maxQueuedRuns);
  u64 queued = 0;
  for (const OutputRun& run : cassette.runs) queued += run.samples;
  EXPECT_EQ(cassette.queuedSamples, queued);

  cassette.recordedPulses.resize(CassetteDevice::maxRecordedPulses);
  EXPECT_FALSE(cassette.recordOverflow);
  live.toggleAt(cassette.cycleCount + 100);
  EXPECT_TRUE(cassette.recordOverflow);
  EXPECT_EQ(cassette.recordedPulses.size(), CassetteDevice::maxRecordedPulses);
}

// The smoother applied to the levels `e`, as the output shows it.
std::vector<float> smoothedLevels(const std::vector<float>& e, float gain) {
  std::vector<float> out;
  float y = 0.0f;
  for (float level : e) {
    y = (level - y) * 0.33f + y;
    out.push_back(y * gain);
  }
  return out;
}

TEST(CassetteDevice, RunsPlayThroughTheFadeInAndTheSmoother) {
  LiveCassette live;
  CassetteDevice& cassette = live.device;
  cassette.volume = 0.5f;
  cassette.appendOutputRun(100000, true);  // 4,312 samples of +0.22; no tape plays: no prebuffer
  std::vector<float> levels;
  for (int i = 0; i < 100; ++i) levels.push_back(0.22f * (i < 64 ? static_cast<float>(i) / 64.0f : 1.0f));
  const std::vector<float> expected = smoothedLevels(levels, 0.5f);
  const std::vector<float> out = render(cassette, 100);
  EXPECT_EQ(out[0], 0.0f) << "the first sample after a clear weighs 0";
  for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], expected[i], 1e-6) << "sample " << i;

  // Without the fade-in, from rest: 0.22 x 0.33 x gain.
  CassetteDevice fresh;
  fresh.outputLive = true;
  fresh.volume = 0.5f;
  fresh.fadeIn = 0;
  fresh.appendOutputRun(1000, true);
  EXPECT_NEAR(render(fresh, 1)[0], 0.0726f * 0.5f, 1e-6);

  // The fade-in also weighs silence: an empty queue after a clear renders 0.
  CassetteDevice idle;
  for (float sample : render(idle, 80)) EXPECT_EQ(sample, 0.0f);
  EXPECT_EQ(idle.fadeIn.load(), 0u);
}

TEST(CassetteDevice, WhileATapePlaysRunsWaitFor40Milliseconds) {
  LiveCassette live;
  CassetteDevice& cassette = live.device;
  cassette.fadeIn = 0;
  cassette.playing = 1;
  cassette.appendOutputRun(20000, true);  // 862 samples, under the 1,764 of 40 ms
  EXPECT_EQ(render(cassette, 10), std::vector<float>(10, 0.0f));
  cassette.appendOutputRun(30000, false);  // 1,293 more
  EXPECT_NEAR(render(cassette, 1)[0], 0.0726f, 1e-6);
}

TEST(CassetteDevice, StatusWordAndTheResetsRebase) {
  LiveCassette live;
  CassetteDevice& cassette = live.device;
  live.toggleAt(1000);
  live.toggleAt(1010);
  live.toggleAt(1030);
  live.toggleAt(1060);  // three pulses; the level is low again
  live.toggleAt(1100);  // four; high
  cassette.recordedPulses.pop_back();
  cassette.cycleCount = 1200;
  EXPECT_EQ(cassette.statusWord(), 3u | 100ull << 32 | 1ull << 62 | 1ull << 63);

  // High with an interval open: the pending interval is stored, the clock restarts at 0.
  cassette.closeRecordingInterval();
  EXPECT_EQ(cassette.recordedPulses.back(), 100u);
  EXPECT_EQ(cassette.cycleCount, 0u);
  EXPECT_FALSE(cassette.level);
  EXPECT_EQ(cassette.statusWord(), 4u | 1ull << 63);
  // Low: nothing stored, the pending cycles carry into the new clock.
  cassette.cycleCount = 250;
  cassette.closeRecordingInterval();
  EXPECT_EQ(cassette.recordedPulses.size(), 4u);
  EXPECT_EQ(cassette.cycleCount, 250u);
  EXPECT_EQ(cassette.lastInputReadCycle, 250u);
  EXPECT_EQ(CassetteDevice().statusWord(), 0u);
}

TEST(CassetteDevice, RatesAndTheIdleInput) {
  for (unsigned rate : {0u, 1u}) {
    CassetteDevice cassette;
    cassette.setSampleRate(rate);
    EXPECT_EQ(cassette.sampleRate.load(), 1u) << rate;
  }
  CassetteDevice cassette;
  EXPECT_EQ(cassette.readInputBit(), 0x80);
  cassette.setClockHz(0.25);
  EXPECT_EQ(cassette.clockHz.load(), 1.0);
}

TEST(CassetteDevice, TheMotorNoiseFollowsItsFormula) {
  CassetteDevice cassette;
  cassette.volume = 0.5f;
  cassette.insertTape({1000}, false);  // a new tape: the burst is made
  ASSERT_EQ(cassette.noise.size(), 3150u);
  u32 x = 0xC7E5A5B7;
  std::vector<double> expected;
  for (int i = 0; i < 3150; ++i) {
    const double t = i / 44100.0;
    x = x * 1664525u + 1013904223u;
    const double hiss = static_cast<i32>(x) / 2147483648.0 * 0.25;
    const double hum = 0.45 * std::sin(2 * M_PI * 95 * t);
    const double click = 0.3 * std::sin(2 * M_PI * 1300 * t) * std::exp(-120 * t);
    expected.push_back((click + hum + hiss) * std::min(400 * t, 1.0) * std::exp(-30 * t) * 0.35);
  }
  for (int i = 0; i < 3150; ++i) ASSERT_NEAR(cassette.noise[i], expected[i], 1e-5) << "sample " << i;
  // It plays once, at the gain, over the (silent) runs.
  const std::vector<float> out = render(cassette, 4000);
  for (int i = 0; i < 3150; ++i) ASSERT_NEAR(out[i], 0.5 * expected[i], 1e-5) << "sample " << i;
  for (int i = 3150; i < 4000; ++i) ASSERT_EQ(out[i], 0.0f);
  // At 1 Hz the burst has no samples.
  CassetteDevice slow;
  slow.setSampleRate(0);
  slow.buildMotorNoise();
  EXPECT_TRUE(slow.noise.empty());
}

// A tape on a machine: $C060 read between clock advances.
class TapeOnMachine : public ::testing::Test {
 protected:
  void SetUp() override { memory->attachCassette(&cassette); }
  void TearDown() override { memory->attachCassette(nullptr); }
  void run(u64 cycles) {
    for (u64 i = 0; i < cycles; ++i) memory->advanceCycles(1);
  }
  u8 input() { return memory->readFast(0xC060) & 0x80; }

  std::unique_ptr<Memory> memory = qelp::test::makeMemory();
  CassetteDevice cassette;
};

TEST_F(TapeOnMachine, PlaybackAndRewindFlipTheInputOnTime) {
  cassette.outputLive = true;
  run(1234);  // the idle tape's clock follows the machine
  cassette.insertTape({100, 200, 300}, false);
  EXPECT_EQ(input(), 0x80);
  cassette.startTape();
  EXPECT_EQ(cassette.playing.load(), 1);
  // (cycles to run, $C060 after them)
  const std::pair<u64, u8> play[] = {{99, 0x80}, {1, 0x00}, {199, 0x00}, {1, 0x80}, {299, 0x80}, {1, 0x00}};
  for (const auto& [cycles, expected] : play) {
    run(cycles);
    EXPECT_EQ(input(), expected) << "after " << cassette.pulseIndex << " pulses";
  }
  EXPECT_EQ(cassette.playing.load(), 0) << "the tape ran out";
  cassette.collectRuns();
  EXPECT_EQ(cassette.runs.size(), 3u) << "each pulse is heard";

  // Rewinding runs at 20x: 300, 200 and 100 cycles of tape take 15, 10 and 5.
  cassette.startRewind();
  const std::pair<u64, u8> rewind[] = {{14, 0x00}, {1, 0x80}, {10, 0x00}, {4, 0x00}, {1, 0x80}};
  for (const auto& [cycles, expected] : rewind) {
    run(cycles);
    EXPECT_EQ(input(), expected) << "rewound to pulse " << cassette.pulseIndex;
  }
  EXPECT_FALSE(cassette.rewinding());
  EXPECT_EQ(cassette.pulseIndex, 0u);
  EXPECT_EQ(cassette.cycleCount, 1234u + 600 + 30);
}

TEST_F(TapeOnMachine, AnUnreadTapeRestartsAfterHalfASecond) {
  cassette.autoRestart = true;
  cassette.insertTape({100, 100000000}, false);
  cassette.startTape();
  run(150);
  EXPECT_EQ(input(), 0x00);
  run(511363);
  EXPECT_EQ(input(), 0x00) << "exactly 511,363 cycles: not yet";
  run(511364);
  EXPECT_EQ(input(), 0x80) << "restarted at the tape's start";
  EXPECT_EQ(cassette.pulseIndex, 0u);
}

TEST_F(TapeOnMachine, OutputIntervalsAreCountedOnTheMachineClock) {
  cassette.outputLive = true;
  memory->readFast(0xC020);
  run(1000);
  memory->readFast(0xC020);
  run(1);
  memory->readFast(0xC020);
  EXPECT_EQ(cassette.recordedPulses, (std::vector<u32>{1000, 1}));
}

}  // namespace
