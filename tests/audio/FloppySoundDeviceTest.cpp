// Drive noise with clips made here: every clip is a constant level of its
// own, so the output tells which clip sounds and at what gain. Silence
// without clips, the step-rate choice, the motor's spin-down, the bounded
// event queue, the head-at-stop guard, and the 3.5-inch voices with the
// power sequence.

#include "audio/FloppySoundDevice.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr double clockHz = 1022727.0;

DriveNoiseClip constantClip(float level, size_t samples, double naturalStepMs = 0.0) {
  DriveNoiseClip clip;
  clip.samples.assign(samples, level);
  clip.naturalStepMs = naturalStepMs;
  return clip;
}

// Clip i of the 5.25-inch set sounds at 0.01 x (i + 1) for a second; the
// step loops were recorded at steps 2, 6, 12 and 30 ms apart.
std::array<DriveNoiseClip, FloppySoundDevice::clips525Count> clips525() {
  std::array<DriveNoiseClip, FloppySoundDevice::clips525Count> clips;
  const double natural[] = {2, 6, 12, 30};
  for (size_t i = 0; i < clips.size(); ++i)
    clips[i] = constantClip(0.01f * static_cast<float>(i + 1), 44100, i < 4 ? natural[i] : 0.0);
  return clips;
}

std::vector<float> render(FloppySoundDevice& device, int frames, float fill = 0.0f) {
  std::vector<float> out(static_cast<size_t>(frames), fill);
  device.renderMono(out.data(), frames);
  return out;
}

u64 cyclesFor(double ms) { return static_cast<u64>(ms * clockHz / 1000.0); }

TEST(FloppySoundDevice, WithoutClipsItIsSilentButKeepsTime) {
  FloppySoundDevice device;
  device.motorChanged(true, true);
  device.headStepped(3, 1000);
  device.diskInserted();
  device.diskInOut(1);
  device.headAtStop(2000);
  device.repeatNoise();
  device.onColdBoot();
  EXPECT_EQ(device.pendingEvents(), 0u);
  EXPECT_EQ(render(device, 300, 0.25f), std::vector<float>(300, 0.25f)) << "out is left as it was";
  EXPECT_EQ(device.samplesRendered.load(), 300u);
}

TEST(FloppySoundDevice, StepIntervalsPickTheStepClip) {
  struct Case {
    double ms;  // time since the previous step
    int clip;
    double rate;
  };
  const Case cases[] = {
      {2.0, 0, 1.0},  {3.5, 1, 6.0 / 3.5}, {50.0, 3, 30.0 / 50.0},
      {51.0, 9, 1.0}, {1.0, 0, 2.0},  // 2 ms recording stepped at 1 ms: twice the speed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    FloppySoundDevice device;
    device.install525Clips(clips525());
    device.headStepped(0, 100000);
    device.headStepped(1, 100000 + static_cast<u64>(c.ms * clockHz / 1000.0 + 0.5));
    (void)render(device, 1);
    EXPECT_EQ(device.stepVoice.clip, c.clip);
    EXPECT_NEAR(device.stepRate, c.rate, 1e-3);
    EXPECT_EQ(device.stepActive, c.clip != 9);
  }
}

TEST(FloppySoundDevice, AStepLoopOutOfRangePlaysAtItsOwnSpeed) {
  FloppySoundDevice device;
  auto clips = clips525();
  clips[0].naturalStepMs = 12.0;  // 6x at 2 ms: beyond 4x
  device.install525Clips(clips);
  device.headStepped(0, 0);
  device.headStepped(1, cyclesFor(2.0));
  (void)render(device, 1);
  EXPECT_EQ(device.stepVoice.clip, 0);
  EXPECT_EQ(device.stepRate, 1.0);
}

TEST(FloppySoundDevice, StepVoicesSoundFadeAndStop) {
  FloppySoundDevice device;
  device.install525Clips(clips525());
  const float g = 0.6f * 0.9f;
  device.headStepped(0, 0);  // a lone step: the single-step clip
  EXPECT_NEAR(render(device, 1)[0], g * 0.10f, 1e-6);

  // A fast step: the loop fades in over 96 samples while the single step fades out.
  device.headStepped(1, cyclesFor(2.0));
  const std::vector<float> out = render(device, 200);
  for (int i : {0, 50, 95, 96, 150}) {
    const float fadeOut = i < 96 ? (96.0f - static_cast<float>(i)) / 96.0f : 0.0f;
    const float fadeIn = i < 96 ? (96.0f - static_cast<float>(96 - i)) / 96.0f : 1.0f;
    EXPECT_NEAR(out[i], g * (0.10f * fadeOut + 0.01f * fadeIn), 1e-5) << "sample " << i;
  }
  // 100 ms after the last step the loop gives way to a closing single step.
  (void)render(device, 4410);
  EXPECT_FALSE(device.stepActive);
  EXPECT_EQ(device.stepVoice.clip, 9);
}

TEST(FloppySoundDevice, TheMotorSpinsDownUnlessRestarted) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "on again after 100 ms" : "left off");
    FloppySoundDevice device;
    device.install525Clips(clips525());
    device.motorChanged(true, true);
    EXPECT_NEAR(render(device, 1)[0], 0.6f * 0.08f, 1e-6) << "start clip with a disk";
    (void)render(device, 44100);  // the start clip ends, the loop takes over
    EXPECT_NEAR(render(device, 1)[0], 0.6f * 0.06f, 1e-6) << "loop with a disk";
    device.motorChanged(false, true);
    (void)render(device, 4410);
    if (restart) device.motorChanged(true, true);
    (void)render(device, 44100 * 8 / 10);
    // Past 800 ms: the loop goes on, or the stop clip sounds.
    EXPECT_NEAR(render(device, 1)[0], 0.6f * (restart ? 0.06f : 0.09f), 1e-6);
    EXPECT_EQ(device.motorOn, restart);
    EXPECT_EQ(device.stopVoice.clip, restart ? -1 : 8);
  }
}

TEST(FloppySoundDevice, AFullQueueDropsItsOldestQuarter) {
  FloppySoundDevice device;
  device.install525Clips(clips525());
  for (u64 i = 0; i < FloppySoundDevice::maxPendingEvents; ++i) device.headStepped(0, i);
  EXPECT_EQ(device.pendingEvents(), 4096u);
  device.headStepped(0, 4096);
  EXPECT_EQ(device.pendingEvents(), 3073u);
  (void)render(device, 1);
  EXPECT_EQ(device.pendingEvents(), 0u);
  EXPECT_EQ(device.lastStepCycle, 4096u);
}

TEST(FloppySoundDevice, TheHeadStopSoundIsNotRestartedInItsFirst12Ms) {
  FloppySoundDevice device;
  device.install525Clips(clips525());
  std::array<DriveNoiseClip, 3> extra{constantClip(0.2f, 1000), constantClip(0.3f, 1000),
                                      constantClip(0.4f, 4410)};
  device.installExtraClips(extra);
  device.headAtStop(0);
  EXPECT_NEAR(render(device, 100)[99], 0.6f * 0.4f, 1e-6);
  device.headAtStop(0);
  (void)render(device, 1);
  EXPECT_EQ(device.extraPosition, 101.0) << "2.3 ms in: kept";
  (void)render(device, 430);  // 531 samples: past 12 ms
  device.headAtStop(0);
  (void)render(device, 1);
  EXPECT_EQ(device.extraPosition, 1.0) << "restarted";

  // An ejection plays the further clip 0, then what came meanwhile.
  device.diskInOut(0);
  device.diskInOut(1);
  (void)render(device, 1);
  EXPECT_EQ(device.extraVoice.load(), 0);
  EXPECT_EQ(device.extraNext, 1);
  (void)render(device, 1000);
  EXPECT_EQ(device.extraVoice.load(), 1);
}

std::array<DriveNoiseClip, FloppySoundDevice::clips35Count> clips35() {
  std::array<DriveNoiseClip, FloppySoundDevice::clips35Count> clips;
  for (size_t i = 0; i < clips.size(); ++i) clips[i] = constantClip(0.01f * static_cast<float>(i + 1), 4410);
  return clips;
}

TEST(FloppySoundDevice, The35InchVoices) {
  FloppySoundDevice device;
  device.install35Clips(clips35());
  const float g = 0.6f;
  device.motorChanged(true, true);
  device.headStepped(0, 0);
  device.diskInOut(0);
  device.repeatNoise();
  // loop x 0.85 + spin-up + step x 0.9 + ejection + repeat
  EXPECT_NEAR(render(device, 1)[0], g * (0.01f * 0.85f + 0.02f + 0.03f * 0.9f + 0.05f + 0.06f), 1e-6);
  EXPECT_TRUE(device.is35Active);

  // A step within 120 ms of an unfinished one, and a repeat inside 70% of its clip, are not restarted.
  (void)render(device, 1000);
  device.headStepped(0, cyclesFor(50.0));
  device.repeatNoise();
  (void)render(device, 1);
  EXPECT_EQ(device.step.position, 1002.0);
  EXPECT_EQ(device.repeat.position, 1002.0);
  (void)render(device, 2500);  // the repeat is 80% through
  device.repeatNoise();
  device.headStepped(0, cyclesFor(200.0));
  (void)render(device, 1);
  EXPECT_EQ(device.repeat.position, 1.0);
  EXPECT_EQ(device.step.position, 1.0);

  // Off: 800 ms more of the loop, then a 96-sample fade.
  device.motorChanged(false, true);
  (void)render(device, 44100 * 8 / 10);
  EXPECT_TRUE(device.loopActive);
  const std::vector<float> tail = render(device, 200);
  EXPECT_FALSE(device.loopActive);
  EXPECT_NEAR(tail[0], g * 0.85f * 0.01f, 1e-6);
  EXPECT_NEAR(tail[48], g * 0.85f * 0.01f * 48.0f / 96.0f, 1e-6);
  EXPECT_EQ(tail[150], 0.0f);
}

TEST(FloppySoundDevice, PowerCyclesOnColdBoot) {
  FloppySoundDevice device;
  device.install35Clips(clips35());
  device.onColdBoot();  // first power-on: only the on sound
  EXPECT_EQ(device.pendingEvents(), 1u);
  EXPECT_NEAR(render(device, 1)[0], 0.6f * 0.9f * 0.07f, 1e-6);
  (void)render(device, 4410);
  EXPECT_FALSE(device.power.active);

  device.onColdBoot();  // off, then on once the off sound has played
  EXPECT_EQ(device.pendingEvents(), 2u);
  EXPECT_NEAR(render(device, 1)[0], 0.6f * 0.9f * 0.08f, 1e-6);
  EXPECT_TRUE(device.powerOnPending);
  (void)render(device, 4409);
  EXPECT_EQ(device.powerClip, 6);
  EXPECT_TRUE(device.power.active);
  EXPECT_NEAR(render(device, 1)[0], 0.6f * 0.9f * 0.07f, 1e-6);

  // The 5.25-inch set alone has no power sounds.
  FloppySoundDevice floppy;
  floppy.install525Clips(clips525());
  floppy.onColdBoot();
  EXPECT_EQ(floppy.pendingEvents(), 0u);
}

TEST(FloppySoundDevice, RateAndClockArguments) {
  FloppySoundDevice device;
  device.setSampleRate(0);
  EXPECT_EQ(device.sampleRate.load(), 44100u);
  device.setSampleRate(48000);
  EXPECT_EQ(device.sampleRate.load(), 48000u);
  for (double hz : {0.0, -5.0}) {
    device.setClockHz(hz);
    EXPECT_EQ(device.clockHz.load(), clockHz);
  }
  device.setClockHz(2 * clockHz);
  EXPECT_EQ(device.clockHz.load(), 2 * clockHz);

  // At 48 kHz the spin-down lasts 38,400 samples.
  device.install525Clips(clips525());
  device.motorChanged(true, false);
  device.motorChanged(false, false);
  (void)render(device, 1);
  EXPECT_EQ(device.spinDownEnd, 38400u);
}

}  // namespace
