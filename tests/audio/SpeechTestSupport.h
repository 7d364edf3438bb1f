#pragma once
// Helpers of the SSI-263 tests: register writes as the card makes them,
// blocks rendered at the nominal clock, and measures of pitch and level.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "audio/Ssi263.h"

namespace speech_test {

constexpr u32 outputRate = 44100;
constexpr double clockHz = 1022727.0;
constexpr double cyclesPerSample = clockHz / outputRate;

// The chip with its registers written the card's way, and rendered from
// card cycle 0 on.
struct Chip {
  Ssi263 chip;
  u64 cycle = 0;        // card clock of the next write
  double rendered = 0;  // card clock the next block starts at

  void write(int reg, u8 value) {
    chip.beginWrite();
    chip.writeRegister(reg, value);
    chip.queueWrite(reg, value, cycle);
  }
  // Amplitude and articulation with CTL clear; the phoneme with its duration.
  void speak(u8 code, int duration = 0, int amplitude = 15, u8 filter = 230) {
    write(4, filter);
    write(3, static_cast<u8>(amplitude & 15));
    write(0, static_cast<u8>((duration << 6) | code));
  }
  std::vector<float> render(size_t samples, u32 rate = outputRate) {
    std::vector<float> out(samples, 0.0f);
    const double step = clockHz / rate;
    chip.render(out.data(), static_cast<int>(samples), rate, rendered, step);
    rendered += step * static_cast<double>(samples);
    cycle = static_cast<u64>(rendered);
    return out;
  }
};

inline double rms(const std::vector<float>& x, size_t from = 0, size_t to = ~size_t{0}) {
  to = std::min(to, x.size());
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// The fundamental by normalised autocorrelation: the first lag whose
// correlation comes within 10% of the best in [rate/maxHz, rate/minHz],
// refined between its neighbours.
inline double pitchHz(const std::vector<float>& x, u32 rate, double minHz, double maxHz) {
  const auto lo = static_cast<size_t>(rate / maxHz);
  const auto hi = static_cast<size_t>(rate / minHz);
  std::vector<double> r(hi + 2, 0.0);
  const size_t n = x.size() - hi - 2;
  for (size_t lag = lo - 1; lag <= hi + 1; ++lag) {
    double s = 0, e0 = 0, e1 = 0;
    for (size_t i = 0; i < n; ++i) {
      s += static_cast<double>(x[i]) * x[i + lag];
      e0 += static_cast<double>(x[i]) * x[i];
      e1 += static_cast<double>(x[i + lag]) * x[i + lag];
    }
    r[lag] = s / std::sqrt(e0 * e1 + 1e-30);
  }
  double best = -1;
  for (size_t lag = lo; lag <= hi; ++lag) best = std::max(best, r[lag]);
  for (size_t lag = lo; lag <= hi; ++lag) {
    if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
      const double a = r[lag - 1], b = r[lag], c = r[lag + 1];
      const double denominator = a - 2 * b + c;
      const double shift = denominator != 0 ? 0.5 * (a - c) / denominator : 0.0;
      return rate / (static_cast<double>(lag) + shift);
    }
  }
  return 0;
}

// The magnitude of one frequency over a block (a single DFT bin, Hann-windowed).
inline double magnitudeAt(const std::vector<float>& x, u32 rate, double hz) {
  double re = 0, im = 0;
  const double n = static_cast<double>(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / n);
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    re += w * x[i] * std::cos(phase);
    im -= w * x[i] * std::sin(phase);
  }
  return std::hypot(re, im);
}

}  // namespace speech_test
