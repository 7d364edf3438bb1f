// The mixing kernel: spreading, summing and limiting, the master gain ramp,
// the mono fold, a paused block, and the meters' bookkeeping.

#include "audio/AudioMixer.h"

#include <gtest/gtest.h>

#include <vector>

#include "TestSources.h"

namespace {

using qelp::test::constantSource;
using qelp::test::FunctionSource;
using qelp::test::StereoSource;

// One stereo sample pair, used for expected values.
struct Frame {
  float left;
  float right;
};

// The buffer is pre-filled with −7, so any sample mixSources fails to write stands out.
std::vector<float> mix(const std::vector<AudioSource*>& sources, int frames, const MixParams& params,
                       MixState& state) {
  std::vector<float> out(2 * static_cast<size_t>(frames), -7.0f);
  mixSources(out.data(), frames, sources, params, state);
  return out;
}

Frame first(const std::vector<float>& out) { return {out[0], out[1]}; }

// Constant sources give the same value on every frame. From the table: panning attenuates only the
// far side, so pan 0.5 on 0.5 gives (0.25, 0.5), and a pan of 3 behaves like 1. The sum 1.6 limits
// to 1.0, and the mono fold averages (1, 0) to 0.5. The mixed case gives 0.5 + 0.25 = 0.75 on the
// left and 0.5 − 0.5 = 0 on the right.
TEST(AudioMixer, SpreadsAndSumsEachSourceThenLimits) {
  struct Case {
    const char* what;
    std::vector<float> mono;  // constant mono sources
    float pan;                // pan of every mono source
    bool withStereo;          // add a stereo source (0.25, -0.5)
    bool monoFold;
    Frame expected;
  };
  const Case cases[] = {
      {"mono source at the centre", {0.5f}, 0.0f, false, false, {0.5f, 0.5f}},
      {"panned full left", {0.5f}, -1.0f, false, false, {0.5f, 0.0f}},
      {"panned full right", {0.5f}, 1.0f, false, false, {0.0f, 0.5f}},
      {"panned half right", {0.5f}, 0.5f, false, false, {0.25f, 0.5f}},
      {"pan beyond 1 is clamped", {0.5f}, 3.0f, false, false, {0.0f, 0.5f}},
      {"two sources of 0.8 are limited", {0.8f, 0.8f}, 0.0f, false, false, {1.0f, 1.0f}},
      {"two sources of -0.8 are limited", {-0.8f, -0.8f}, 0.0f, false, false, {-1.0f, -1.0f}},
      {"a stereo source keeps its channels", {}, 0.0f, true, false, {0.25f, -0.5f}},
      {"a stereo source ignores pan", {}, 1.0f, true, false, {0.25f, -0.5f}},
      {"mono fold of (1, 0)", {1.0f}, -1.0f, false, true, {0.5f, 0.5f}},
      {"mixed mono and stereo", {0.5f}, 0.0f, true, false, {0.75f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FunctionSource> monos;
    monos.reserve(c.mono.size());
    for (float level : c.mono) monos.push_back(constantSource(level));
    StereoSource stereo(0.25f, -0.5f);
    std::vector<AudioSource*> sources;
    for (FunctionSource& source : monos) {
      source.pan = c.pan;
      sources.push_back(&source);
    }
    if (c.withStereo) {
      stereo.pan = c.pan;
      sources.push_back(&stereo);
    }
    // A fresh state per case, so no gain ramp or meter carries over.
    MixState state;
    MixParams params;
    params.mono = c.monoFold;
    const std::vector<float> out = mix(sources, 8, params, state);
    for (int j = 0; j < 8; ++j) {
      EXPECT_FLOAT_EQ(out[2 * j], c.expected.left) << "frame " << j;
      EXPECT_FLOAT_EQ(out[2 * j + 1], c.expected.right) << "frame " << j;
    }
  }
}

// A zero-frame block still calls the source, but it only multiplies the peaks by 0.85; the output,
// counters and last sample stay as they were.
TEST(AudioMixer, AnEmptyBlockOnlyDecaysThePeaks) {
  FunctionSource source = constantSource(0.5f);
  MixState state;
  MixParams params;
  (void)mix({&source}, 16, params, state);
  const float sourcePeak = source.peak;
  const float meter = state.meterLeft;
  const u32 frames = source.frameCount;
  const float lastLeft = source.lastLeft;
  ASSERT_FLOAT_EQ(sourcePeak, 0.5f);

  std::vector<float> untouched = {-7.0f, -7.0f};
  mixSources(untouched.data(), 0, {&source}, params, state);
  EXPECT_EQ(untouched, (std::vector<float>{-7.0f, -7.0f}));
  EXPECT_EQ(source.asked.back(), 0);
  EXPECT_FLOAT_EQ(source.peak, sourcePeak * 0.85f);
  EXPECT_FLOAT_EQ(state.meterLeft, meter * 0.85f);
  EXPECT_EQ(source.frameCount, frames);
  EXPECT_EQ(source.lastLeft, lastLeft);
  EXPECT_EQ(state.frameCount, 16u);
}

// The first block settles the gain at 1. After the drop, frame j is 1 − (j + 1) / 220.5, so frame
// 219 is 1 − 220 / 220.5 ≈ 0.0023. Frame 220 would go below zero and comes out at exactly 0.
TEST(AudioMixer, AVolumeDropRampsToZeroInThe221stFrame) {
  FunctionSource source = constantSource(1.0f);
  MixState state;
  MixParams params;
  params.gain = 1.0f;
  (void)mix({&source}, 4, params, state);

  params.gain = 0.0f;
  const std::vector<float> out = mix({&source}, 230, params, state);
  for (int j = 0; j < 220; ++j) EXPECT_NEAR(out[2 * j], 1.0f - (j + 1) / 220.5f, 1e-5f) << "frame " << j;
  EXPECT_GT(out[2 * 219], 0.0f);
  EXPECT_EQ(out[2 * 220], 0.0f);
  EXPECT_EQ(out[2 * 229 + 1], 0.0f);
}

// A paused block does not pull the source. It zeroes the source's frame count and last sample,
// decays its peak from 1.0 to 0.85, and forgets the gain, so the next block starts at the new
// target.
TEST(AudioMixer, PausedBlocksPullNoSourceAndResumeAtTheTargetGain) {
  FunctionSource source = constantSource(1.0f);
  MixState state;
  MixParams params;
  params.gain = 1.0f;
  (void)mix({&source}, 8, params, state);
  const size_t calls = source.asked.size();

  params.paused = true;
  const std::vector<float> silent = mix({&source}, 8, params, state);
  EXPECT_EQ(source.asked.size(), calls);
  for (float sample : silent) EXPECT_EQ(sample, 0.0f);
  EXPECT_EQ(source.frameCount, 0u);
  EXPECT_EQ(source.lastLeft, 0.0f);
  EXPECT_FLOAT_EQ(source.peak, 0.85f);
  EXPECT_FALSE(state.gainInitialised);

  // No ramp from the old gain: the first frame after the pause is at the new target.
  params.paused = false;
  params.gain = 0.25f;
  EXPECT_FLOAT_EQ(first(mix({&source}, 8, params, state)).left, 0.25f);
}

// The level alternates between 1 and 0, giving one edge per frame. At rate 1000, four blocks of
// 250 make exactly one second: the rate is published as 1000 and both counters restart at 0.
TEST(AudioMixer, EdgesBecomeARateAfterASecondOfFrames) {
  // A level that changes by 1 on every frame: one edge per frame.
  FunctionSource source([](int j) { return static_cast<float>((j + 1) % 2); });
  MixState state;
  MixParams params;
  params.rate = 1000;
  for (int block = 0; block < 4; ++block) (void)mix({&source}, 250, params, state);
  EXPECT_FLOAT_EQ(source.edgeRate, 1000.0f);
  EXPECT_EQ(source.edgeCount, 0u);
  EXPECT_EQ(source.frameCount, 0u);
  EXPECT_FLOAT_EQ(state.edgeRate, 1000.0f);
}

}  // namespace
