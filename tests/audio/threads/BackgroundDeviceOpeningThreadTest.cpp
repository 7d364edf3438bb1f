// The host device opened on a thread of its own, as a capture run opens it:
// the output is usable at once, takes the device up between two slices
// once it has answered (telling its sources the device's rate first), and
// never waits for a device that has not answered when it goes. These run
// under ThreadSanitizer as well.
//
// Nothing here passes or fails on how fast the host is: the fake device's
// init waits for the test's word, and every wait has a generous limit whose
// expiry is itself the failure.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../FakeAudioDevice.h"
#include "../TestSources.h"
#include "audio/AudioOutput.h"
#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using qelp::test::constantSource;
using qelp::test::FakeAudioDevice;
using qelp::test::FakeAudioDeviceScript;
using qelp::test::fakeDevices;
using qelp::test::FunctionSource;
using qelp::test::LogCapture;

constexpr auto limit = 20s;

// A one-way signal between the test and the opening thread.
class Signal {
 public:
  void raise() {
    const std::lock_guard lock(mutex);
    raised = true;
    changed.notify_all();
  }
  // True when raised within the limit.
  bool await() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return raised; });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool raised = false;
};

// A fake whose init waits for `release` and reports how that wait ended,
// and whose close raises `closed`.
struct HeldDevice {
  FakeAudioDeviceScript script;
  Signal entered;  // init has begun
  Signal release;  // the test lets init return
  Signal closed;   // the device was closed
  bool releasedInTime = false;

  HeldDevice() {
    script.duringInit = [this] {
      entered.raise();
      releasedInTime = release.await();
    };
    script.duringUninit = [this] { closed.raise(); };
  }
};

// Calls finishOpening until the output has taken up its device's answer.
bool takeUpAnswer(AudioOutput& output) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (output.deviceOpening()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    (void)output.finishOpening();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BackgroundDeviceOpening, TheOutputMixesAtOnceAndStartsTheDeviceOnceItAnswersAtItsRate) {
  HeldDevice held;
  held.script.rate = 48000;
  FakeAudioDevice* device = nullptr;
  AudioOutput output(false, fakeDevices(held.script, &device), AudioOutput::DeviceOpening::inBackground);
  ASSERT_TRUE(held.entered.await());
  EXPECT_TRUE(output.deviceWanted());
  EXPECT_FALSE(output.deviceOpen());
  EXPECT_FALSE(output.finishOpening()) << "not answered yet";

  FunctionSource source = constantSource(0.5f);
  output.addSource(&source);
  std::vector<float> pulled(8);
  output.render(pulled.data(), 4);
  EXPECT_FLOAT_EQ(pulled[0], 0.5f) << "a pull-only mix meanwhile";

  held.release.raise();
  ASSERT_TRUE(takeUpAnswer(output));
  EXPECT_TRUE(held.releasedInTime);
  EXPECT_TRUE(output.deviceOpen());
  EXPECT_EQ(output.sampleRate(), 48000u);
  EXPECT_EQ(source.rates, (std::vector<unsigned>{44100, 48000})) << "told the device's rate before it plays";
  EXPECT_EQ(held.script.calls, (std::vector<std::string>{"init", "start", "log"}));
  for (float sample : device->deliver(16)) EXPECT_FLOAT_EQ(sample, 0.5f);
}

TEST(BackgroundDeviceOpening, AnOutputThatGoesNeverWaitsForADeviceThatHasNotAnswered) {
  HeldDevice held;
  {
    AudioOutput output(false, fakeDevices(held.script, nullptr), AudioOutput::DeviceOpening::inBackground);
    ASSERT_TRUE(held.entered.await());
  }  // init is still waiting: the output is gone without it
  held.release.raise();
  // The opening thread closes what it opened, and nothing else happens to it.
  ASSERT_TRUE(held.closed.await());
  EXPECT_TRUE(held.releasedInTime) << "the output waited for the device";
  EXPECT_EQ(held.script.calls, (std::vector<std::string>{"init", "uninit"}));
}

TEST(BackgroundDeviceOpening, AFailureIsReportedOnceWithTheLibrarysReason) {
  LogCapture log;
  HeldDevice held;
  held.script.initSucceeds = false;
  held.script.failure = "No available audio device";
  AudioOutput output(false, fakeDevices(held.script, nullptr), AudioOutput::DeviceOpening::inBackground);
  held.release.raise();
  ASSERT_TRUE(takeUpAnswer(output));
  EXPECT_FALSE(output.deviceOpen());
  EXPECT_FALSE(output.finishOpening());
  EXPECT_EQ(output.sampleRate(), 44100u);
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"WARN Audio: cannot open the host audio device (SDL: No available "
                                      "audio device) — audio disabled"}));
}

TEST(BackgroundDeviceOpening, OnSdlOutputsThatGoAtOnceLeaveSdlWhole) {
  // SDL's dummy driver, for good: an abandoned opening may read the
  // environment after the test.
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  for (int i = 0; i < 8; ++i)
    AudioOutput abandoned(false, makeSdlAudioDevice, AudioOutput::DeviceOpening::inBackground);
  // The driver holds one device at a time, so an output may find one that
  // an abandoned opening has yet to close; once they are all closed, the
  // next output opens.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool opened = false;
  while (!opened && std::chrono::steady_clock::now() < deadline) {
    AudioOutput output(false, makeSdlAudioDevice, AudioOutput::DeviceOpening::inBackground);
    ASSERT_TRUE(takeUpAnswer(output));
    opened = output.deviceOpen();
  }
  EXPECT_TRUE(opened);
}

}  // namespace
