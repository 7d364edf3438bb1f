// The speaker and the cassette on a real SDL device thread: SDL's disk
// driver plays into a file at the device's pace while the capture-style run
// stamps flips (or queues tape runs) far ahead of it on this thread. And a
// device opened in the background, as a capture run opens it, joining the
// machine between two slices. Runs under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "../../audio/FakeAudioDevice.h"
#include "../ControllerTestSupport.h"
#include "control/MachineDevices.h"
#include "support/FileContents.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using qelp::test::loadProgram;
using qelp::test::makeController;

// The peak of what SDL's disk driver wrote while `program` ran, unpaced,
// for `runFrames` frames and then on until the device had asked for 16
// more blocks, however long the host took: so the driver has played at
// least 16 blocks of the program's sound, all of it queued ahead of it. The
// left and right channels are equal throughout.
float playedPeak(const std::vector<u8>& program, int runFrames) {
  qelp::test::TempDir dir;
  const std::filesystem::path played = dir / "played.raw";
  const ScopedEnv driver("SDL_AUDIODRIVER", "disk");
  const ScopedEnv file("SDL_DISKAUDIOFILE", played.string());
  {
    auto c = makeController(std::make_unique<qelp::MachineDevices>(false));
    if (!c || !c->audioOutput()->deviceOpen()) {
      ADD_FAILURE() << "SDL's disk driver did not open";
      return 0.0f;
    }
    loadProgram(*c, 0x0300, program);
    c->setRunState(1);
    for (int frame = 0; frame < runFrames; ++frame) c->runFrame();
    const u64 asked = c->audioOutput()->deviceCallbackCount();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (c->audioOutput()->deviceCallbackCount() < asked + 16 &&
           std::chrono::steady_clock::now() < deadline)
      c->runFrame();
    EXPECT_GE(c->audioOutput()->deviceCallbackCount(), asked + 16) << "the device stopped asking";
  }  // closing the device flushes the file
  const std::vector<u8> bytes = qelp::test::readFileBytes(played);
  const size_t frames = bytes.size() / (2 * sizeof(float));
  EXPECT_GT(frames, 1024u);
  std::vector<float> samples(2 * frames);
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  float peak = 0.0f;
  for (size_t i = 0; i < frames; ++i) {
    if (samples[2 * i] != samples[2 * i + 1]) {
      ADD_FAILURE() << "frame " << i;
      break;
    }
    peak = std::max(peak, std::fabs(samples[2 * i]));
  }
  return peak;
}

TEST(MachineDevicesOnSdl, ATapeWritingGuestIsHeard) {
  std::vector<u8> loop = qelp::test::speakerToneLoop;
  loop[1] = 0x20;  // $C020
  // Some 20 emulated seconds and more; the runs that do not fit the queue are dropped.
  EXPECT_NEAR(playedPeak(loop, 1200), 0.22f, 0.01f);
}

TEST(MachineDevicesOnSdl, ABeepingGuestFillsTheDiskDriversFile) {
  // 200 emulated seconds and more, unpaced, against the device's own pace.
  EXPECT_GT(playedPeak(qelp::test::speakerToneLoop, 12000), 0.1f);
}

TEST(MachineDevicesOnAFakeDevice, ADeviceOpenedInTheBackgroundJoinsAtASliceEndAtItsRate) {
  qelp::test::FakeAudioDeviceScript script;
  script.rate = 48000;
  qelp::test::FakeAudioDevice* device = nullptr;
  auto owned = std::make_unique<qelp::MachineDevices>(false, qelp::test::fakeDevices(script, &device),
                                                      AudioOutput::DeviceOpening::inBackground);
  qelp::MachineDevices& devices = *owned;
  auto c = makeController(std::move(owned));
  ASSERT_TRUE(c);
  // Taken up only at the end of a slice, whenever it answered.
  EXPECT_FALSE(c->audioOutput()->deviceOpen());
  EXPECT_FALSE(devices.cassette().outputLive);
  EXPECT_EQ(c->speaker()->sampleRate.load(), 44100u);

  loadProgram(*c, 0x0300, qelp::test::speakerToneLoop);
  c->setRunState(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!c->audioOutput()->deviceOpen() && std::chrono::steady_clock::now() < deadline) c->runFrame();
  ASSERT_TRUE(c->audioOutput()->deviceOpen());
  EXPECT_EQ(c->speaker()->sampleRate.load(), 48000u);
  EXPECT_EQ(devices.cassette().sampleRate.load(), 48000u);
  for (int i : {0, 1}) EXPECT_EQ(devices.driveNoise(i).sampleRate.load(), 48000u);
  EXPECT_TRUE(devices.cassette().outputLive) << "the cassette's runs begin with the device";

  for (int frame = 0; frame < 30; ++frame) c->runFrame();
  float peak = 0.0f;
  for (float sample : device->deliver(256)) peak = std::max(peak, std::fabs(sample));
  EXPECT_GT(peak, 0.1f);
}

}  // namespace
