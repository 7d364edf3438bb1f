// The machine's no-slot sound devices as the controller drives them: the
// speaker wired to $C030 and mixed into the host device (or, for a WAV
// recording, into nothing of its own), paused with the run state, told the
// clocks of the video standard and the speed, flushed by the resets, and
// still there while the device closes.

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

void runTone(EmulationController& c, int frames) {
  loadProgram(c, 0x0300, qelp::test::speakerToneLoop);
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

TEST(MachineDevices, WithoutAHostDeviceNothingOfTheMachineIsMixed) {
  auto c = makeController(std::make_unique<MachineDevices>(true));
  ASSERT_TRUE(c);
  AudioOutput& output = *c->audioOutput();
  EXPECT_FALSE(output.deviceWanted());
  EXPECT_EQ(output.sampleRate(), 44100u);
  EXPECT_EQ(c->speaker()->sampleRate.load(), 44100u);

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
