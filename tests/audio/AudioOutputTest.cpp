// The audio output over a fake host device: opening and its two failures,
// the rate every source is told, the source list, pausing, the data
// callback's bookkeeping, teardown order, the capture tap and the audio
// library's log.

#include "audio/AudioOutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "FakeAudioDevice.h"
#include "TestSources.h"
#include "support/LogCapture.h"

namespace {

using qelp::test::constantSource;
using qelp::test::FakeAudioDevice;
using qelp::test::FakeAudioDeviceScript;
using qelp::test::fakeDevices;
using qelp::test::FunctionSource;
using qelp::test::LogCapture;

// Pre-filled with −9 so that unwritten samples are visible.
std::vector<float> render(AudioOutput& output, int frames) {
  std::vector<float> out(2 * static_cast<size_t>(frames), -9.0f);
  output.render(out.data(), frames);
  return out;
}

// Counts exact matches, so duplicated log lines show up.
size_t countLines(const LogCapture& log, const std::string& line) {
  return static_cast<size_t>(std::count(log.lines.begin(), log.lines.end(), line));
}

// With true as the first argument, no device calls are made; the output keeps 44,100 Hz and mixes
// only when render is called.
TEST(AudioOutput, WithoutADeviceItMixesAt44100OnDemand) {
  FakeAudioDeviceScript script;
  AudioOutput output(true, fakeDevices(script, nullptr));
  EXPECT_TRUE(script.calls.empty());
  EXPECT_FALSE(output.deviceWanted());
  EXPECT_FALSE(output.deviceOpen());
  EXPECT_EQ(output.sampleRate(), 44100u);

  FunctionSource source = constantSource(0.25f);
  output.addSource(&source);
  EXPECT_EQ(source.rates, std::vector<unsigned>{44100});
  for (float sample : render(output, 32)) EXPECT_FLOAT_EQ(sample, 0.25f);
}

// The request leaves sampleRate at 0, so the device chooses its rate and the output adopts it. The
// buffer is 3 × 256 = 768 frames, which is 16 ms at 48,000 Hz and about 17.4 ms, printed as 17, at
// 44,100 Hz. The log call comes only after the device has started.
TEST(AudioOutput, OpensTheDeviceAtItsOwnRateAndSaysSo) {
  struct Case {
    u32 rate;
    std::string ready;
  };
  const Case cases[] = {
      {48000,
       "DEBUG Audio: host audio device ready on SDL's fake driver: the device's own rate is 48,000 Hz — "
       "every "
       "source synthesises straight to it, so SDL inserts no conversion of its own; buffer 3 x 256 stereo "
       "samples "
       "(16 "
       "ms)"},
      {44100,
       "DEBUG Audio: host audio device ready on SDL's fake driver: the device's own rate is 44,100 Hz "
       "(QELP's "
       "nominal rate); buffer 3 x 256 stereo samples (17 ms)"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    FakeAudioDeviceScript script;
    script.rate = c.rate;
    FakeAudioDevice* device = nullptr;
    AudioOutput output(false, fakeDevices(script, &device));
    EXPECT_TRUE(output.deviceOpen());
    EXPECT_EQ(output.sampleRate(), c.rate);
    EXPECT_EQ(script.calls, (std::vector<std::string>{"init", "start", "log"}));
    EXPECT_EQ(log.lines, std::vector<std::string>{c.ready});
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->config.periodFrames, 256u);
    EXPECT_EQ(device->config.periods, 3u);
    EXPECT_EQ(device->config.channels, 2u);
    EXPECT_EQ(device->config.sampleRate, 0u);

    FunctionSource source = constantSource(0.5f);
    output.addSource(&source);
    EXPECT_EQ(source.rates, std::vector<unsigned>{c.rate});
    // Samples now come through the fake device's callback rather than through render.
    for (float sample : device->deliver(256)) EXPECT_FLOAT_EQ(sample, 0.5f);
  }
}

// Init failing leaves 44,100 Hz; start failing keeps the rate the device reported. An empty reason
// is printed as "no reason given". Either way, the output still mixes when render is called.
TEST(AudioOutput, ADeviceThatFailsLeavesAPullOnlyMixer) {
  struct Case {
    bool initSucceeds;
    bool startSucceeds;
    std::string reason;  // the library's
    std::string warning;
    u32 rate;  // the rate the output keeps
  };
  const Case cases[] = {
      {false, true, "No available audio device",
       "WARN Audio: cannot open the host audio device (SDL: No available audio device) — audio disabled",
       44100},
      {false, true, "",
       "WARN Audio: cannot open the host audio device (SDL: no reason given) — audio disabled", 44100},
      {true, false, "Audio device is paused",
       "WARN Audio: cannot start the host audio device on SDL's fake driver (SDL: Audio device is paused) — "
       "audio disabled",
       48000},
  };
  for (const Case& c : cases) {
    LogCapture log;
    FakeAudioDeviceScript script;
    script.initSucceeds = c.initSucceeds;
    script.startSucceeds = c.startSucceeds;
    script.failure = c.reason;
    // The fake reports a stop while it is being torn down; the output must not take that as an
    // unexpected stop.
    script.stopNotificationOnUninit = true;
    AudioOutput output(false, fakeDevices(script, nullptr));
    EXPECT_FALSE(output.deviceOpen());
    EXPECT_TRUE(output.deviceWanted());
    EXPECT_EQ(output.sampleRate(), c.rate);
    EXPECT_EQ(countLines(log, c.warning), 1u);
    EXPECT_EQ(log.lines.size(), 1u);
    // The stop reported while a failed start is torn down is not the device's doing.
    EXPECT_FALSE(output.stoppedUnexpectedly);

    FunctionSource source = constantSource(0.5f);
    output.addSource(&source);
    for (float sample : render(output, 4)) EXPECT_FLOAT_EQ(sample, 0.5f);
  }
}

// Null is ignored. A duplicate is mixed twice, so 0.25 sounds as 0.5, and one removeSource removes
// both copies. The count of 2 means each copy was pulled once in the only audible render.
TEST(AudioOutput, TheSourceListTakesDuplicatesAndIgnoresNull) {
  AudioOutput output(true);
  FunctionSource source = constantSource(0.25f);
  output.addSource(nullptr);
  for (float sample : render(output, 4)) EXPECT_EQ(sample, 0.0f);

  output.addSource(&source);
  output.addSource(&source);
  for (float sample : render(output, 4)) EXPECT_FLOAT_EQ(sample, 0.5f);

  output.removeSource(&source);
  for (float sample : render(output, 4)) EXPECT_EQ(sample, 0.0f);
  output.removeSource(&source);  // absent: nothing happens
  EXPECT_EQ(source.asked.size(), 2u);
}

TEST(AudioOutput, APausedOutputPullsNoSource) {
  AudioOutput output(true);
  FunctionSource source = constantSource(0.5f);
  output.addSource(&source);
  output.setPaused(true);
  for (float sample : render(output, 64)) EXPECT_EQ(sample, 0.0f);
  EXPECT_TRUE(source.asked.empty());
  output.setPaused(false);
  EXPECT_FLOAT_EQ(render(output, 1)[0], 0.5f);
}

// A paused output that follows emulated time still renders its sources. Each timeline source is
// told the start cycle and cycles per frame once, when followEmulatedTime is called.
TEST(AudioOutput, FollowingEmulatedTimeItRendersThroughAPauseAndPutsItsSourcesOnTheTimeline) {
  struct TimelineProbe final : AudioSource, TimelineSource {
    void renderMono(float* out, int frames) override { std::fill_n(out, frames, 0.0f); }
    void followTimeline(u64 startCycle, double cyclesPerFrame) override {
      told.emplace_back(startCycle, cyclesPerFrame);
    }
    std::vector<std::pair<u64, double>> told;
  };
  AudioOutput output(true);
  FunctionSource plain = constantSource(0.25f);
  TimelineProbe probe;
  output.addSource(&plain);
  output.addSource(&probe);
  output.setPaused(true);
  output.followEmulatedTime(1234, 23.5);
  EXPECT_EQ(probe.told, (std::vector<std::pair<u64, double>>{{1234, 23.5}}));
  for (float sample : render(output, 8)) EXPECT_FLOAT_EQ(sample, 0.25f);
}

// The fake clock advances by each step's amount before every callback. A callback is late past
// 1.25 × 16 ms = 20 ms but below a one-second gap, so 20.8 ms counts and 19.2 ms does not.
TEST(AudioOutput, CountsCallbacksThatComeLate) {
  FakeAudioDeviceScript script;
  script.rate = 48000;
  FakeAudioDevice* device = nullptr;
  AudioOutput output(false, fakeDevices(script, &device));
  const i64 bufferNs = 16'000'000;  // 3 x 256 frames at 48,000 Hz
  const struct {
    i64 after;  // since the previous callback
    u64 late;   // late callbacks counted so far
  } steps[] = {
      {0, 0},                   // the first one has nothing to compare with
      {bufferNs, 0},            // on time
      {bufferNs * 13 / 10, 1},  // 1.3 x the buffer: late
      {1'000'000'000, 1},       // a second or more: a gap, not lateness
      {bufferNs * 12 / 10, 1},  // within 1.25 x
  };
  for (const auto& step : steps) {
    script.now += step.after;
    (void)device->deliver(256);
    EXPECT_EQ(output.lateCallbackCount(), step.late) << "after " << step.after;
  }
  EXPECT_EQ(output.deviceCallbackCount(), 5u);
}

// A callback without its output pointer writes silence and is not counted.
TEST(AudioOutput, ACallbackWithoutItsOutputIsSilence) {
  FakeAudioDeviceScript script;
  FakeAudioDevice* device = nullptr;
  AudioOutput output(false, fakeDevices(script, &device));
  device->userData = nullptr;
  for (float sample : device->deliver(16)) EXPECT_EQ(sample, 0.0f);
  EXPECT_EQ(output.deviceCallbackCount(), 0u);
}

// The fake renders 8 frames while it is being uninitialised, so the source must still be in the
// list when the device closes.
TEST(AudioOutput, ClosesTheDeviceBeforeLettingGoOfTheSources) {
  FakeAudioDeviceScript script;
  script.framesRenderedOnUninit = 8;  // the device's last callback, while it closes
  FunctionSource source = constantSource(0.5f);
  {
    AudioOutput output(false, fakeDevices(script, nullptr));
    output.addSource(&source);
  }
  // The callback during the close still found the source in the mix.
  EXPECT_EQ(source.asked, std::vector<int>{8});
  EXPECT_EQ(script.calls.back(), "uninit");
}

// Only the rerouted and stopped notifications set flags; any other type is ignored.
TEST(AudioOutput, NotificationsSetTheirFlags) {
  FakeAudioDeviceScript script;
  FakeAudioDevice* device = nullptr;
  AudioOutput output(false, fakeDevices(script, &device));
  device->notify(HostAudioNotificationType::other);
  EXPECT_FALSE(output.rerouted);
  EXPECT_FALSE(output.stoppedUnexpectedly);
  device->notify(HostAudioNotificationType::rerouted);
  device->notify(HostAudioNotificationType::stopped);
  EXPECT_TRUE(output.rerouted);
  EXPECT_TRUE(output.stoppedUnexpectedly);
}

// The ring holds 4 frames. The first block writes slots 0 to 2; after 2 are read, only 3 slots are
// free. Of the second block's 6 frames, whose values restart at 0 for each block, 3 land in slots
// 3, 0 and 1 and 3 are dropped.
TEST(AudioOutput, TheCaptureTapDropsWhatDoesNotFit) {
  AudioOutput output(true);
  FunctionSource source([](int j) { return 0.125f * static_cast<float>(j); });
  output.addSource(&source);
  AudioCaptureTap tap;
  tap.frames.resize(4);
  output.setCaptureTap(&tap);
  (void)render(output, 3);
  tap.readCount = 2;  // the consumer took two
  (void)render(output, 6);
  EXPECT_EQ(tap.writeCount.load(), 6u);
  EXPECT_EQ(tap.droppedFrames.load(), 3u);
  // Slots 3, 0 and 1 hold the second block's first three frames.
  EXPECT_FLOAT_EQ(tap.frames[3].left, 0.0f);
  EXPECT_FLOAT_EQ(tap.frames[0].right, 0.125f);
  EXPECT_FLOAT_EQ(tap.frames[1].left, 0.25f);
  EXPECT_FLOAT_EQ(tap.frames[2].left, 0.25f);  // still the first block's last frame
}

// Levels 1 and 2 become WARN and level 3 becomes INFO, while level 4 is dropped. Trailing CR and
// LF are trimmed, and a message that is empty after trimming, or null, is not logged.
TEST(AudioOutput, TheAudioLibrarysLogGoesToAudioSdl) {
  LogCapture log;
  AudioOutput::onAudioLibraryLog(nullptr, 1, "device lost\r\n");
  AudioOutput::onAudioLibraryLog(nullptr, 2, "underrun\n");
  AudioOutput::onAudioLibraryLog(nullptr, 3, "using pulseaudio");
  AudioOutput::onAudioLibraryLog(nullptr, 4, "debug chatter");
  AudioOutput::onAudioLibraryLog(nullptr, 2, "\n\r");
  AudioOutput::onAudioLibraryLog(nullptr, 2, nullptr);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"WARN Audio/SDL: device lost", "WARN Audio/SDL: underrun",
                                                 "INFO Audio/SDL: using pulseaudio"}));
}

}  // namespace
