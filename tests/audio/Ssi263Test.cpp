// The SSI-263's CPU side (phoneme timing, requests, rate changes, clock
// changes, the state part) and its recorded-clip voice (the generated
// table, durations, amplitude, looping, the write queue).

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "SpeechTestSupport.h"
#include "audio/Ssi263Clips.h"

namespace {

using namespace speech_test;

// Releases CTL with phonemeReg $C0 (requests on, mode 3) at rate R.
void release(Ssi263& chip, int rate) {
  chip.writeRegister(2, static_cast<u8>(rate << 4));
  chip.writeRegister(3, 0x0F);
}

TEST(Ssi263, APhonemeLastsSixteenFramesOfItsRateAndDuration) {
  struct Case {
    int rate, duration;
  };
  for (const Case c : {Case{15, 3}, {15, 0}, {0, 0}, {0, 3}, {8, 1}, {4, 2}}) {
    SCOPED_TRACE(testing::Message() << "R " << c.rate << " D " << c.duration);
    Ssi263 chip;
    release(chip, c.rate);
    chip.writeRegister(0, static_cast<u8>((c.duration << 6) | 12));
    const int expected = (16 - c.rate) * (4 - c.duration) * 4096;
    EXPECT_EQ(chip.phonemeCycles(), expected);
    EXPECT_FALSE(chip.advance(expected - 1));
    EXPECT_FALSE(chip.requestPending);
    EXPECT_TRUE(chip.advance(1)) << "the request rises at the end and reaches CA1";
    EXPECT_TRUE(chip.requestPending);
    EXPECT_EQ(chip.countdown, expected) << "the same phoneme starts again";
    EXPECT_FALSE(chip.advance(expected)) << "the request rises once";
    chip.writeRegister(0, static_cast<u8>((c.duration << 6) | 12));
    EXPECT_FALSE(chip.requestPending) << "a phoneme write clears it";
  }
}

TEST(Ssi263, CtlHoldsRegisterZeroAndStopsTheTiming) {
  Ssi263 chip;
  chip.writeRegister(0, 0x0C);  // CTL set as built
  EXPECT_EQ(chip.countdown, 0);
  EXPECT_EQ(chip.phonemeWrites, 0u);
  EXPECT_FALSE(chip.advance(1'000'000));

  // Releasing CTL with $00 times phonemes but keeps CA1 out of it.
  chip.writeRegister(0, 0x00);
  chip.writeRegister(3, 0x0F);
  EXPECT_FALSE(chip.requestIrqEnabled);
  EXPECT_FALSE(chip.advance(chip.phonemeCycles()));
  EXPECT_TRUE(chip.requestPending);

  // CTL set again: the request drops and nothing is timed.
  chip.writeRegister(3, 0x80);
  EXPECT_FALSE(chip.requestPending);
  EXPECT_EQ(chip.countdown, 0);
}

TEST(Ssi263, ModeOneForcesTheShortestDuration) {
  Ssi263 chip;
  chip.writeRegister(0, 0x40);  // mode 1 taken at the release
  release(chip, 15);
  EXPECT_EQ(chip.mode, 1);
  chip.writeRegister(0, 0x0C);  // D 0 in the register, but mode 1
  EXPECT_EQ(chip.phonemeCycles(), 4096);
}

TEST(Ssi263, ARateChangeHalfwayKeepsTheRestOfTheRunningFrame) {
  Ssi263 chip;
  release(chip, 0);
  chip.writeRegister(0, 0xC0 | 12);  // D 3: frames of 16 x 256 = 4096 cycles
  const int frame = 4096;
  chip.advance(8 * frame + 1000);  // halfway, 1000 cycles into frame 9
  chip.writeRegister(2, 0xF0);     // R 15: frames of 256 cycles from the next one on
  EXPECT_EQ(chip.countdown, (frame - 1000) + 7 * 256);
  // A second change in the same phoneme counts from the first.
  chip.advance(frame - 1000 + 2 * 256 + 100);  // into the third fast frame
  chip.writeRegister(2, 0x00);                 // back to R 0
  EXPECT_EQ(chip.countdown, (256 - 100) + 4 * frame);
  EXPECT_FALSE(chip.advance(chip.countdown - 1));
  EXPECT_TRUE(chip.advance(1));
  EXPECT_EQ(chip.countdown, 16 * frame) << "the next phoneme runs at the new rate";
}

TEST(Ssi263, ClockChangesScaleTheTiming) {
  Ssi263 chip;
  release(chip, 15);
  chip.writeRegister(0, 0xC0 | 12);
  chip.setCpuClock(2 * clockHz);
  EXPECT_EQ(chip.countdown, 2 * 4096);
  EXPECT_EQ(chip.phonemeCycles(), 2 * 4096);
  for (const double bad : {0.0, -5.0, std::nan(""), static_cast<double>(INFINITY)}) chip.setCpuClock(bad);
  EXPECT_EQ(chip.cpuClock, 2 * 1022727);
}

TEST(Ssi263, StatePartRoundTripsAndLoadsOlderParts) {
  Ssi263 chip;
  release(chip, 3);
  chip.writeRegister(0, 0x80 | 20);
  chip.advance(5000);
  std::vector<u8> saved;
  chip.saveState(saved);
  ASSERT_EQ(saved.size(), 31u);
  Ssi263 copy;
  copy.loadState(saved.data(), saved.size());
  std::vector<u8> again;
  copy.saveState(again);
  EXPECT_EQ(again, saved);

  // A 30-byte part: the mode follows the phoneme register.
  std::vector<u8> old(saved.begin(), saved.begin() + 30);
  old[0] = 0x20;
  Ssi263 fromOld;
  fromOld.loadState(old.data(), old.size());
  EXPECT_EQ(fromOld.mode, 3);
  EXPECT_FALSE(fromOld.requestIrqEnabled);

  // A shorter part changes nothing.
  Ssi263 untouched;
  untouched.loadState(saved.data(), 29);
  std::vector<u8> fresh, after;
  Ssi263().saveState(fresh);
  untouched.saveState(after);
  EXPECT_EQ(after, fresh);
}

TEST(Ssi263, APhonemeAboveSixtyThreeInAStatePartPlaysItsLowSixBits) {
  Chip high, low;
  for (Chip* c : {&high, &low}) {
    c->speak(12);
    c->render(100);
  }
  std::vector<u8> part;
  high.chip.saveState(part);
  const u32 code = 0xFFFFFF00u | 12u;  // the low six bits: 12
  std::memcpy(&part[14], &code, 4);
  high.chip.loadState(part.data(), part.size());
  low.chip.loadState(part.data(), part.size());
  EXPECT_EQ(high.chip.phoneme, 12u);
  EXPECT_EQ(high.render(2000), low.render(2000));
}

// ---- recorded clips ----

TEST(Ssi263Clips, TheTableHasSixtyTwoClipsEndToEnd) {
  u64 next = 0;
  for (const Ssi263Clip& clip : ssi263Clips) {
    EXPECT_EQ(clip.offset, next);
    EXPECT_GT(clip.length, 2000u);
    EXPECT_LT(clip.length, 3000u);
    next += clip.length;
  }
  EXPECT_EQ(next, ssi263ClipSampleCount);
  EXPECT_EQ(ssi263ClipSampleCount, 156566u);
}

TEST(Ssi263Clips, CodesOneAndTwoSoundAlikeAndZeroIsSilent) {
  Chip one, two, zero, three;
  one.speak(1);
  two.speak(2);
  zero.speak(0);
  three.speak(3);
  const std::vector<float> a = one.render(4000);
  EXPECT_GT(rms(a), 0.01);
  EXPECT_EQ(a, two.render(4000));
  EXPECT_NE(a, three.render(4000));
  EXPECT_EQ(rms(zero.render(4000)), 0.0);
}

TEST(Ssi263Clips, CtlHoldsThePhonemeAndTheSound) {
  Chip c;
  c.write(0, 12);  // CTL still set: no sound, no phoneme
  EXPECT_EQ(rms(c.render(2000)), 0.0);
  c.speak(12);
  EXPECT_GT(rms(c.render(2000)), 0.01);
  c.write(3, 0x8F);
  EXPECT_EQ(rms(c.render(2000)), 0.0);
}

TEST(Ssi263Clips, FilterFfSilencesWhileThePositionMoves) {
  Chip c;
  c.speak(12, 0, 15, 0xFF);
  EXPECT_EQ(rms(c.render(1000)), 0.0);
  EXPECT_EQ(c.chip.clipPosition, 500u) << "two output samples a clip sample at 44.1 kHz";
}

TEST(Ssi263Clips, AmplitudeScalesByAOverFifteen) {
  Chip full, third;
  full.speak(12, 0, 15);
  third.speak(12, 0, 5);
  const double ratio = rms(third.render(4000)) / rms(full.render(4000));
  EXPECT_NEAR(ratio, 5.0 / 15.0, 0.01);
}

TEST(Ssi263Clips, DurationsPlayTheClipFasterAndItLoopsUntilTheNextPhoneme) {
  struct Case {
    int duration;
    double speed;
  };
  Chip base;
  base.speak(12, 0);
  const double basePitch = pitchHz(base.render(16000), outputRate, 60, 700);
  ASSERT_NEAR(basePitch, 120.0, 3.0) << "the clips sustain about 120 Hz";
  // D 1 steps 1, 1, 2, 1 through each five clip samples: 1.25 times.
  for (const Case c : {Case{1, 1.25}, {2, 2.0}, {3, 4.0}}) {
    SCOPED_TRACE(c.duration);
    Chip chip;
    chip.speak(12, c.duration);
    const std::vector<float> out = chip.render(16000);  // several loops of the clip
    EXPECT_NEAR(pitchHz(out, outputRate, 60, 700) / basePitch, c.speed, 0.03 * c.speed);
    EXPECT_GT(rms(out, 12000), 0.5 * rms(out, 0, 4000)) << "still sounding";
  }
}

TEST(Ssi263Clips, APhonemeSoundsFromTheSampleItsWriteWasQueuedAt) {
  Chip c;
  c.cycle = static_cast<u64>(1000 * cyclesPerSample);
  c.speak(12);
  const std::vector<float> out = c.render(2000);
  EXPECT_EQ(rms(out, 0, 1000), 0.0);
  EXPECT_GT(rms(out, 1000), 0.01);
}

TEST(Ssi263Clips, AFullQueueDropsEveryWriteAndResynchronises) {
  Chip c;
  c.speak(12);
  for (int i = 0; i < 1021; ++i) c.write(1, 0);  // 1,024 queued
  EXPECT_EQ(c.chip.queueWriteIndex, 1024u);
  c.write(0, 20);  // the 1,025th
  EXPECT_EQ(c.chip.queueReadIndex, 0u);
  EXPECT_EQ(c.chip.queueWriteIndex, 0u);
  EXPECT_FALSE(c.chip.renderValid);
  c.render(10);
  EXPECT_EQ(c.chip.renderPhonemeReg, 20) << "the render registers start from the CPU's";
  EXPECT_EQ(c.chip.renderControl, 0x0F);
}

}  // namespace
