// The machine's no-slot sound devices as the controller drives them: the
// cassette on $C020, the speaker on $C030 and the two drive-noise devices,
// mixed into the host device (or, for a WAV recording, into nothing of
// their own), paused with the run state, told the clocks of the video
// standard and the speed, reset with the machine, and still there while the
// device closes.

#include "control/MachineDevices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "../audio/FakeAudioDevice.h"
#include "ControllerTestSupport.h"

namespace {

using qelp::MachineDevices;
using qelp::test::FakeAudioDevice;
using qelp::test::FakeAudioDeviceScript;
using qelp::test::fakeDevices;
using qelp::test::insertScripted;
using qelp::test::loadProgram;
using qelp::test::makeController;

float loudest(const std::vector<float>& samples) {
  float peak = 0.0f;
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  return peak;
}

std::vector<float> renderOutput(AudioOutput& output, int frames) {
  std::vector<float> out(2 * static_cast<size_t>(frames));
  output.render(out.data(), frames);
  return out;
}

// The speaker's tone loop clicking the cassette output instead.
std::vector<u8> cassetteToneLoop() {
  std::vector<u8> loop = qelp::test::speakerToneLoop;
  loop[1] = 0x20;
  return loop;
}

// The drive sounds of the IIc class, each a second of one constant level.
std::array<DriveNoiseClip, FloppySoundDevice::clips35Count> constantClips35() {
  std::array<DriveNoiseClip, FloppySoundDevice::clips35Count> clips;
  for (DriveNoiseClip& clip : clips) clip.samples.assign(44100, 0.5f);
  return clips;
}

void runTone(EmulationController& c, int frames,
             const std::vector<u8>& program = qelp::test::speakerToneLoop) {
  loadProgram(c, 0x0300, program);
  c.setRunState(1);
  for (int i = 0; i < frames; ++i) c.runFrame();
}

TEST(MachineDevices, TheSpeakerPlaysOnTheHostDeviceAtItsRate) {
  FakeAudioDeviceScript script;
  script.rate = 48000;
  FakeAudioDevice* device = nullptr;
  auto c = makeController(std::make_unique<MachineDevices>(false, fakeDevices(script, &device)));
  ASSERT_TRUE(c);
  ASSERT_NE(c->speaker(), nullptr);
  EXPECT_EQ(c->memory.speaker, c->speaker());
  EXPECT_TRUE(c->audioOutput()->deviceOpen());
  EXPECT_EQ(c->speaker()->sampleRate.load(), 48000u);

  runTone(*c, 30);
  EXPECT_GT(loudest(device->deliver(256)), 0.1f);

  // Paused with the run state: silence, and the speaker is not pulled.
  c->setRunState(0);
  const u64 cursor = c->speaker()->cursor;
  EXPECT_EQ(loudest(device->deliver(256)), 0.0f);
  EXPECT_EQ(c->speaker()->cursor, cursor);
}

TEST(MachineDevices, TheCassetteAndTheDriveNoiseJoinTheHostMix) {
  FakeAudioDeviceScript script;
  script.rate = 48000;
  FakeAudioDevice* device = nullptr;
  auto owned = std::make_unique<MachineDevices>(false, fakeDevices(script, &device));
  MachineDevices& devices = *owned;
  auto c = makeController(std::move(owned));
  ASSERT_TRUE(c);
  CassetteDevice& cassette = devices.cassette();
  EXPECT_EQ(c->memory.cassette, &cassette);
  EXPECT_TRUE(cassette.outputLive);
  EXPECT_EQ(cassette.sampleRate.load(), 48000u);
  for (int i : {0, 1}) EXPECT_EQ(devices.driveNoise(i).sampleRate.load(), 48000u);

  runTone(*c, 30, cassetteToneLoop());
  EXPECT_GT(cassette.recordedPulses.size(), 1000u);
  const std::vector<float> heard = device->deliver(4096);
  EXPECT_NEAR(loudest(heard), 0.22f, 0.01f);

  // The second drive-noise device is mixed too: a 3.5-inch motor on it is heard.
  FloppySoundDevice& sonyNoise = devices.driveNoise(1);
  sonyNoise.install35Clips(constantClips35());
  cassette.clearOutputRuns();
  sonyNoise.motorChanged(true, true);
  // The motor loop (x 0.85) and the spin-up at the device's gain of 0.6.
  EXPECT_NEAR(loudest(device->deliver(256)), 0.6f * (0.85f * 0.5f + 0.5f), 1e-4);
}

TEST(MachineDevices, WithoutAHostDeviceNothingOfTheMachineIsMixed) {
  auto c = makeController(std::make_unique<MachineDevices>(true));
  ASSERT_TRUE(c);
  AudioOutput& output = *c->audioOutput();
  EXPECT_FALSE(output.deviceWanted());
  EXPECT_EQ(output.sampleRate(), 44100u);
  EXPECT_EQ(c->speaker()->sampleRate.load(), 44100u);

  auto& devices = dynamic_cast<MachineDevices&>(*c->devices);
  EXPECT_FALSE(devices.cassette().outputLive) << "no runs for a WAV recording";
  EXPECT_EQ(devices.cassette().sampleRate.load(), 44100u);
  runTone(*c, 2);
  EXPECT_EQ(loudest(renderOutput(output, 1470)), 0.0f);
  // A WAV recording adds the speaker itself.
  output.addSource(c->speaker());
  EXPECT_GT(loudest(renderOutput(output, 1470)), 0.1f);
}

TEST(MachineDevices, TheSpeakerFollowsTheStandardAndTheSpeed) {
  auto c = makeController(std::make_unique<MachineDevices>(true));
  ASSERT_TRUE(c);
  SpeakerDevice& speaker = *c->speaker();
  c->setFrameCycleBudget(EmulationController::frameCyclesPal);
  c->setVideoStandard(1);
  EXPECT_DOUBLE_EQ(speaker.clockHz.load(), EmulationController::nominalClockPalHz);
  c->setFrameCycleBudget(EmulationController::frameCyclesNtsc);
  c->setVideoStandard(0);
  EXPECT_DOUBLE_EQ(speaker.clockHz.load(), EmulationController::nominalClockNtscHz);

  // A card that doubles the CPU: the timeline keeps the budget clock, so a
  // cycle counts half a unit from the change on.
  insertScripted(*c, 3)->speed = 2.0;
  runTone(*c, 1);
  EXPECT_DOUBLE_EQ(speaker.clockHz.load(), EmulationController::nominalClockNtscHz);
  EXPECT_FALSE(speaker.mapIdentity);
  EXPECT_DOUBLE_EQ(speaker.mapRatio, 0.5);
}

TEST(MachineDevices, TheCassetteAndDriveNoiseFollowTheClocks) {
  auto owned = std::make_unique<MachineDevices>(true);
  MachineDevices& devices = *owned;
  auto c = makeController(std::move(owned));
  ASSERT_TRUE(c);
  c->setFrameCycleBudget(EmulationController::frameCyclesPal);
  c->setVideoStandard(1);
  EXPECT_DOUBLE_EQ(devices.cassette().clockHz.load(), EmulationController::nominalClockPalHz);
  for (int i : {0, 1})
    EXPECT_DOUBLE_EQ(devices.driveNoise(i).clockHz.load(), EmulationController::nominalClockPalHz);
  c->setFrameCycleBudget(EmulationController::frameCyclesNtsc);
  c->setVideoStandard(0);

  // A card that doubles the CPU: the cassette and the 3.5-inch drives' noise
  // count the effective clock, the 5.25-inch noise the budget clock.
  insertScripted(*c, 3)->speed = 2.0;
  runTone(*c, 1, cassetteToneLoop());
  const double ntsc = EmulationController::nominalClockNtscHz;
  EXPECT_DOUBLE_EQ(devices.cassette().clockHz.load(), 2 * ntsc);
  EXPECT_DOUBLE_EQ(devices.driveNoise(0).clockHz.load(), ntsc);
  EXPECT_DOUBLE_EQ(devices.driveNoise(1).clockHz.load(), 2 * ntsc);
}

TEST(MachineDevices, ResetsCloseTheTapeRecordingAndPowerTheDrives) {
  auto owned = std::make_unique<MachineDevices>(true);
  MachineDevices& devices = *owned;
  auto c = makeController(std::move(owned));
  ASSERT_TRUE(c);
  CassetteDevice& cassette = devices.cassette();
  devices.driveNoise(0).install35Clips(constantClips35());
  devices.driveNoise(1).install35Clips(constantClips35());
  runTone(*c, 1, cassetteToneLoop());
  {
    MachineLock held = c->lockMachine();
    ASSERT_GT(cassette.recordedPulses.size(), 10u);
    c->softReset();
    EXPECT_GT(cassette.cycleCount, 10000u) << "Ctrl-Reset leaves the tape clock";
    c->hardReset();
    EXPECT_LT(cassette.cycleCount, 1000u) << "rebased to the open interval";
    EXPECT_FALSE(cassette.level);
    EXPECT_EQ(devices.driveNoise(0).pendingEvents(), 0u);
    c->coldBoot();
    EXPECT_EQ(devices.driveNoise(0).pendingEvents(), 1u) << "the power-on sound";
    EXPECT_EQ(devices.driveNoise(1).pendingEvents(), 0u);
  }

  // Every rewind point keeps the cassette's status then.
  c->setRewindCapture(true);
  runTone(*c, 2, cassetteToneLoop());
  ASSERT_FALSE(c->rewindHistory.empty());
  EXPECT_EQ(c->rewindHistory.snapshots.back().status, cassette.statusWord());
  EXPECT_NE(cassette.statusWord() >> 63, 0u) << "a recording is open";
}

TEST(MachineDevices, PowerCycleAndHardResetFlushTheSpeaker) {
  auto c = makeController(std::make_unique<MachineDevices>(true));
  ASSERT_TRUE(c);
  SpeakerDevice& speaker = *c->speaker();
  runTone(*c, 1);
  ASSERT_GT(speaker.pendingToggles(), 0u);
  MachineLock held = c->lockMachine();
  const u32 generation = speaker.generation;
  c->softReset();
  EXPECT_EQ(speaker.generation, generation);
  EXPECT_GT(speaker.pendingToggles(), 0u);
  c->hardReset();
  EXPECT_EQ(speaker.generation, generation + 1);
  EXPECT_EQ(speaker.pendingToggles(), 0u);
  speaker.toggle(c->memory.cycleCounter);
  c->coldBoot();
  EXPECT_EQ(speaker.generation, generation + 2);
  EXPECT_EQ(speaker.pendingToggles(), 0u);
}

TEST(MachineDevices, TheDeviceClosesWhileTheSpeakerStillExists) {
  FakeAudioDeviceScript script;
  script.framesRenderedOnUninit = 512;  // the device's last callback comes while it closes
  auto c = makeController(std::make_unique<MachineDevices>(false, fakeDevices(script, nullptr)));
  ASSERT_TRUE(c);
  runTone(*c, 2);
  c.reset();  // under AddressSanitizer a speaker freed too early would show here
  EXPECT_EQ(script.calls.back(), "uninit");
}

}  // namespace
