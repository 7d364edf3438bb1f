/*
 * Implements mixSources. The output is zeroed first. A paused block then only decays the meters
 * and resets the edge counters and the gain ramp. Otherwise each source renders into the shared
 * scratch vectors, is added into the interleaved output, and has its edges, frames and peak
 * counted. The master stage then ramps, folds, limits and meters the sum. The scratch vectors are
 * reused for every source, so addSource and sourceEdges must run back to back for each source
 * before the next one overwrites them.
 */
#include "audio/AudioMixer.h"

#include <algorithm>
#include <cmath>

namespace {

// Edges and frames of one block added to a pair of counters; once a second
// of frames has gone by they become a rate and start again.
void countEdges(u32 edges, int frames, u32 rate, u32& edgeCount, u32& frameCount, float& edgeRate) {
  edgeCount += edges;
  frameCount += static_cast<u32>(frames);
  if (frameCount >= rate) {
    // Scaling by rate/frameCount corrects for overshooting one second. At 44,100 with 512-frame
    // blocks, 87 blocks make 44,544 frames; 870 edges then give 870 x 44100 / 44544, about 861
    // edges per second.
    edgeRate = static_cast<float>(edgeCount) * static_cast<float>(rate) / static_cast<float>(frameCount);
    edgeCount = 0;
    frameCount = 0;
  }
}

// A step of exactly 0.1 is not an edge; only a larger one is.
bool isEdge(float a, float b) { return std::fabs(a - b) > mixEdgeThreshold; }

// Resetting the last samples makes the first resumed block measure its edges from silence.
// Clearing gainInitialised makes the resumed gain start at its target instead of ramping.
void mixPaused(const std::vector<AudioSource*>& sources, MixState& state) {
  for (AudioSource* source : sources) {
    source->peak *= mixPeakDecay;
    source->edgeRate = 0.0f;
    source->lastLeft = 0.0f;
    source->lastRight = 0.0f;
    source->edgeCount = 0;
    source->frameCount = 0;
  }
  state.meterLeft *= mixPeakDecay;
  state.meterRight *= mixPeakDecay;
  state.edgeRate = 0.0f;
  state.prevLeft = 0.0f;
  state.prevRight = 0.0f;
  state.edgeCount = 0;
  state.frameCount = 0;
  state.gainInitialised = false;
}

// One source's block, added into out; returns its block peak.
float addSource(float* out, int frames, AudioSource& source, MixState& state) {
  float* left = state.scratchLeft.data();
  float* right = state.scratchRight.data();
  // Both channels are cleared because sourceEdges reads both. The mono path writes only the left
  // one, so a mono source's right scratch stays at zero.
  std::fill_n(left, frames, 0.0f);
  std::fill_n(right, frames, 0.0f);
  float peak = 0.0f;
  // False from renderStereo selects the mono path; the stereo path ignores pan.
  if (source.renderStereo(left, right, frames)) {
    for (int j = 0; j < frames; ++j) {
      out[2 * j] += left[j];
      out[2 * j + 1] += right[j];
      peak = std::max({peak, std::fabs(left[j]), std::fabs(right[j])});
    }
    return peak;
  }
  source.renderMono(left, frames);
  // This is a linear pan, with full level on both sides at the centre. Pan 0.5 gives left 0.5 and
  // right 1.0; pan -0.25 gives left 1.0 and right 0.75.
  const float pan = std::max(std::min(source.pan, 1.0f), -1.0f);
  const float leftGain = pan > 0.0f ? 1.0f - pan : 1.0f;
  const float rightGain = pan < 0.0f ? 1.0f + pan : 1.0f;
  for (int j = 0; j < frames; ++j) {
    out[2 * j] += left[j] * leftGain;
    out[2 * j + 1] += left[j] * rightGain;
    // The mono peak is taken before the pan gains.
    peak = std::max(peak, std::fabs(left[j]));
  }
  return peak;
}

// Edges of the block in the scratch vectors, continuing from the source's
// last sample.
u32 sourceEdges(int frames, AudioSource& source, const MixState& state) {
  // Starting from the previous block's last sample lets a jump across the block boundary count as
  // an edge.
  float a = source.lastLeft;
  float b = source.lastRight;
  u32 edges = 0;
  for (int j = 0; j < frames; ++j) {
    const float l = state.scratchLeft[static_cast<size_t>(j)];
    const float r = state.scratchRight[static_cast<size_t>(j)];
    if (isEdge(l, a) || isEdge(r, b)) ++edges;
    a = l;
    b = r;
  }
  source.lastLeft = a;
  source.lastRight = b;
  return edges;
}

void masterStage(float* out, int frames, const MixParams& params, u32 rate, MixState& state) {
  const float target = params.gain;
  if (!state.gainInitialised) {
    state.currentGain = target;
    state.gainInitialised = true;
  }
  // At 44,100 the step is 1/220.5, about 0.0045 per frame, so a full 0-to-1 change takes about 221
  // frames and smaller changes finish sooner.
  const float step = 1.0f / (static_cast<float>(rate) * mixGainRampSeconds);
  float peakLeft = 0.0f;
  float peakRight = 0.0f;
  float previousLeft = state.prevLeft;
  float previousRight = state.prevRight;
  u32 edges = 0;
  for (int j = 0; j < frames; ++j) {
    if (state.currentGain < target) {
      state.currentGain = std::min(state.currentGain + step, target);
    } else if (state.currentGain > target) {
      state.currentGain = std::max(state.currentGain - step, target);
    }
    float l = out[2 * j];
    float r = out[2 * j + 1];
    // The mono fold comes before the gain, and the limit comes after it, so the meters and edges
    // see the limited output.
    if (params.mono) l = r = (l + r) * 0.5f;
    l = std::max(std::min(l * state.currentGain, 1.0f), -1.0f);
    r = std::max(std::min(r * state.currentGain, 1.0f), -1.0f);
    out[2 * j] = l;
    out[2 * j + 1] = r;
    peakLeft = std::max(peakLeft, std::fabs(l));
    peakRight = std::max(peakRight, std::fabs(r));
    if (isEdge(l, previousLeft) || isEdge(r, previousRight)) ++edges;
    previousLeft = l;
    previousRight = r;
  }
  state.prevLeft = previousLeft;
  state.prevRight = previousRight;
  countEdges(edges, frames, rate, state.edgeCount, state.frameCount, state.edgeRate);
  // The meter falls at most by the decay per block: a block peak of 0.2 after a meter of 1.0 gives
  // 0.85.
  state.meterLeft = std::max(peakLeft, state.meterLeft * mixPeakDecay);
  state.meterRight = std::max(peakRight, state.meterRight * mixPeakDecay);
}

}  // namespace

void mixSources(float* out, int frames, const std::vector<AudioSource*>& sources, const MixParams& params,
                MixState& state) {
  // Negative frame counts act as zero. Nothing is written then, but countEdges adds no frames and
  // the meters still decay.
  const int count = std::max(frames, 0);
  std::fill_n(out, 2 * static_cast<size_t>(count), 0.0f);
  if (params.paused) {
    mixPaused(sources, state);
    return;
  }
  // Both vectors are resized together and never shrunk, so checking the left one suffices.
  if (state.scratchLeft.size() < static_cast<size_t>(count)) {
    state.scratchLeft.resize(static_cast<size_t>(count));
    state.scratchRight.resize(static_cast<size_t>(count));
  }
  // A zero rate would make the ramp step divide by zero.
  const u32 rate = params.rate == 0 ? 44100 : params.rate;
  for (AudioSource* source : sources) {
    const float peak = addSource(out, count, *source, state);
    // This must follow addSource, because it reads that source's block back from the scratch
    // vectors.
    const u32 edges = sourceEdges(count, *source, state);
    countEdges(edges, count, rate, source->edgeCount, source->frameCount, source->edgeRate);
    source->peak = std::max(peak, source->peak * mixPeakDecay);
  }
  masterStage(out, count, params, rate, state);
}
