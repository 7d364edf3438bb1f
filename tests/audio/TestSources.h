#pragma once
// Sound sources with known output for the mixer and output tests.

#include <functional>
#include <vector>

#include "audio/AudioSource.h"

namespace qelp::test {

// A mono source whose sample j of every block comes from `sample(j)`; counts
// its calls and remembers the frame counts it was asked for.
class FunctionSource final : public AudioSource, public RateAware {
 public:
  explicit FunctionSource(std::function<float(int)> sample) : sample(std::move(sample)) {}
  void renderMono(float* out, int frames) override {
    asked.push_back(frames);
    for (int j = 0; j < frames; ++j) out[j] = sample(j);
  }
  void setSampleRate(unsigned rate) override { rates.push_back(rate); }

  std::function<float(int)> sample;
  std::vector<int> asked;       // frames of every render call
  std::vector<unsigned> rates;  // every rate told
};

// A source of one constant level.
inline FunctionSource constantSource(float level) {
  return FunctionSource([level](int) { return level; });
}

// A stereo source with one constant level per channel.
class StereoSource final : public AudioSource {
 public:
  StereoSource(float left, float right) : left(left), right(right) {}
  void renderMono(float* out, int frames) override {
    for (int j = 0; j < frames; ++j) out[j] = -5.0f;  // never mixed: renderStereo answers
  }
  bool renderStereo(float* l, float* r, int frames) override {
    for (int j = 0; j < frames; ++j) {
      l[j] = left;
      r[j] = right;
    }
    return true;
  }
  float left;
  float right;
};

}  // namespace qelp::test
