#pragma once
// The mixing kernel: every source of a list rendered into interleaved float
// stereo frames, then the master stage (gain ramp, mono fold, hard limit).
//
//   per source:  render (stereo, or mono spread by pan) -> add into out
//                -> edges (> 0.1 between neighbours), frames, peak
//   master:      gain stepping 1/(rate x 5 ms) per frame towards the target
//                -> optional mono fold (L = R = (L + R) / 2)
//                -> x gain -> limit to [-1, 1]
//
// Peaks decay by 0.85 per block; edge counts become edges per second once a
// second of frames has gone by. A paused block pulls no source: it is
// silence, the meters decay, the edge counters restart and the gain snaps to
// its target when the output resumes.

#include <vector>

#include "audio/AudioSource.h"
#include "services/Types.h"

// The mixer's own state, kept by the output between blocks.
struct MixState {
  static constexpr size_t initialScratchFrames = 8192;

  std::vector<float> scratchLeft = std::vector<float>(initialScratchFrames);   // one source's block
  std::vector<float> scratchRight = std::vector<float>(initialScratchFrames);  // (grown, never shrunk)
  float currentGain = 0.0f;      // the master gain reached so far
  bool gainInitialised = false;  // false: the next block starts at its target gain
  float prevLeft = 0.0f;         // last output frame of the previous block
  float prevRight = 0.0f;
  u32 edgeCount = 0;  // master edges and frames counted towards edgeRate
  u32 frameCount = 0;
  float meterLeft = 0.0f;  // decaying master peaks
  float meterRight = 0.0f;
  float edgeRate = 0.0f;  // master edges per second
};

// One block's settings, taken under the output's mutex.
struct MixParams {
  float gain = 1.0f;    // master gain target (0 when muted)
  bool mono = false;    // fold both channels into their mean
  bool paused = false;  // render silence without pulling any source
  u32 rate = 44100;     // frames per second; 0 counts as 44,100
};

inline constexpr float mixPeakDecay = 0.85f;         // per block
inline constexpr float mixEdgeThreshold = 0.1f;      // a step larger than this is an edge
inline constexpr float mixGainRampSeconds = 0.005f;  // a full 0-to-1 change of the master gain

// Fills `frames` interleaved stereo frames at `out` with the mix of `sources`
// in list order. Nothing is written for frames < 1, but the meters decay.
void mixSources(float* out, int frames, const std::vector<AudioSource*>& sources, const MixParams& params,
                MixState& state);
