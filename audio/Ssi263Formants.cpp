/*
 * Renders the formant voice one sample at a time, adding into a caller's float buffer. render
 * recomputes coefficients through setRate whenever the rate changes, looks up the phoneme's row,
 * and glides the formants and source levels toward it. Each sample sums a glottal path through
 * three cascaded resonators with a noise path, then applies lip radiation, smoothing and an
 * attack/release envelope. The state keeps all filter history between calls, and reset clears it
 * while keeping the current rate's coefficients.
 */
#include "audio/Ssi263Formants.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr double twoPi = 2.0 * std::numbers::pi;
constexpr double quietEnvelope = 1e-5;   // below this a silent block adds nothing
constexpr double fricationFloor = 1e-4;  // the noise path runs while frication is above this
constexpr double minPitchHz = 30.0, maxPitchHz = 400.0;
constexpr double minScale = 0.5, maxScale = 2.0;
constexpr double minFormantHz = 50.0;
constexpr double maxFormantOfRate = 0.45;  // formants stay below 0.45 x the sample rate
constexpr double glottalGain = 966.0;
constexpr double f1Reference = 731.0;  // the first formant's input scales with 731 / F1
constexpr double f1Floor = 170.0;
constexpr double noiseGain = 0.165;
constexpr double outputGain = 5.0;
constexpr double radiationRate = 44100.0;  // the difference stage is level-matched to 44.1 kHz
constexpr u16 noiseTaps = 0xB400;

// One-pole low-pass coefficient for a cutoff in Hz: each sample moves the output this fraction of
// the way toward the input.
double onePoleGain(double hz, double rate) { return 1.0 - std::exp(-twoPi * hz / rate); }
// The same coefficient for a time constant in seconds; for example, 2 ms at 44,100 Hz gives 1 -
// exp(-1/88.2), about 0.0113.
double timeConstantGain(double seconds, double rate) { return 1.0 - std::exp(-1.0 / (seconds * rate)); }

}  // namespace

// Indexed by the phoneme code's low six bits. Rows with zero voiced and frication levels, such as
// 0, 43 and 45, make render treat the phoneme as silent. Row 0's zero F1 leaves the current
// formants in place.
const std::array<Ssi263FormantRow, 64> ssi263FormantTable = {{
    {0, 0, 0, 0.0f, 0.0f},            // 0
    {314, 2330, 2756, 0.8f, 0.0f},    // 1
    {446, 2330, 2677, 0.67f, 0.0f},   // 2
    {256, 2257, 2756, 0.73f, 0.0f},   // 3
    {314, 2174, 2511, 0.4f, 0.0f},    // 4
    {365, 2330, 2756, 0.8f, 0.0f},    // 5
    {256, 2408, 2832, 0.6f, 0.0f},    // 6
    {446, 2007, 2598, 0.53f, 0.0f},   // 7
    {482, 2096, 2511, 0.53f, 0.0f},   // 8
    {482, 1922, 2425, 0.53f, 0.0f},   // 9
    {577, 1823, 2511, 0.53f, 0.0f},   // 10
    {605, 1922, 2511, 0.53f, 0.0f},   // 11
    {683, 1922, 2511, 0.4f, 0.0f},    // 12
    {731, 1730, 2511, 0.4f, 0.0f},    // 13
    {731, 1261, 2511, 0.4f, 0.0f},    // 14
    {731, 1387, 2511, 0.47f, 0.0f},   // 15
    {683, 1106, 2425, 0.4f, 0.0f},    // 16
    {516, 943, 2511, 0.53f, 0.0f},    // 17
    {446, 943, 2511, 0.6f, 0.0f},     // 18
    {546, 1106, 2425, 0.53f, 0.0f},   // 19
    {365, 1620, 2425, 0.67f, 0.0f},   // 20
    {406, 1387, 2425, 0.6f, 0.0f},    // 21
    {365, 943, 2244, 0.67f, 0.0f},    // 22
    {256, 722, 2142, 0.67f, 0.0f},    // 23
    {546, 1387, 2511, 0.67f, 0.0f},   // 24
    {605, 1261, 2511, 0.53f, 0.0f},   // 25
    {657, 1261, 2511, 0.4f, 0.0f},    // 26
    {657, 1514, 2511, 0.47f, 0.0f},   // 27
    {482, 1387, 1696, 0.53f, 0.0f},   // 28
    {365, 943, 1424, 0.53f, 0.0f},    // 29
    {314, 1261, 1822, 0.53f, 0.0f},   // 30
    {516, 1620, 2336, 0.4f, 0.0f},    // 31
    {365, 1261, 2756, 0.47f, 0.0f},   // 32
    {256, 1514, 2832, 0.53f, 0.0f},   // 33
    {446, 943, 2756, 0.6f, 0.0f},     // 34
    {365, 722, 2336, 0.53f, 0.0f},    // 35
    {256, 1261, 2598, 0.53f, 0.0f},   // 36
    {256, 1922, 2756, 0.53f, 0.0f},   // 37
    {365, 2007, 2244, 0.67f, 0.0f},   // 38
    {406, 1106, 2244, 0.0f, 1.0f},    // 39
    {406, 1922, 2756, 0.0f, 1.0f},    // 40
    {365, 2007, 2244, 0.0f, 0.27f},   // 41
    {516, 1922, 2598, 0.4f, 0.0f},    // 42
    {516, 1922, 2598, 0.0f, 0.0f},    // 43
    {516, 1922, 2598, 0.0f, 0.53f},   // 44
    {516, 1922, 2598, 0.0f, 0.0f},    // 45
    {516, 1922, 2598, 0.27f, 0.0f},   // 46
    {365, 1106, 2677, 0.07f, 0.67f},  // 47
    {176, 1730, 2598, 0.0f, 1.0f},    // 48
    {314, 2096, 2756, 0.07f, 0.67f},  // 49
    {314, 2096, 2756, 0.0f, 0.4f},    // 50
    {314, 1261, 2336, 0.2f, 0.27f},   // 51
    {314, 1261, 2336, 0.0f, 0.27f},   // 52
    {365, 1730, 2756, 0.07f, 0.13f},  // 53
    {446, 1823, 2425, 0.0f, 0.13f},   // 54
    {176, 1261, 2336, 0.67f, 0.0f},   // 55
    {176, 1823, 2677, 0.53f, 0.0f},   // 56
    {314, 2174, 2756, 0.27f, 0.0f},   // 57
    {516, 1922, 2425, 0.53f, 0.0f},   // 58
    {314, 1823, 2336, 0.4f, 0.0f},    // 59
    {256, 1730, 2336, 0.67f, 0.0f},   // 60
    {176, 1922, 2425, 0.67f, 0.0f},   // 61
    {482, 1730, 2425, 0.47f, 0.0f},   // 62
    {256, 943, 2756, 0.53f, 0.0f},    // 63
}};

// The input is scaled by 1 - 2ρcosθ + ρ², so a constant input settles to the same constant (unity
// gain at 0 Hz) whatever the formant frequency.
double Ssi263FormantState::Resonator::run(double x, double rho, double theta) {
  const double twoRhoCos = 2.0 * rho * std::cos(theta);
  const double rhoSquared = rho * rho;
  const double y = twoRhoCos * y1 - rhoSquared * y2 + (1.0 - twoRhoCos + rhoSquared) * x;
  y2 = y1;
  y1 = y;
  return y;
}

// Copying a default state also zeroes rate, so the old rate is kept aside and setRate recomputes
// its coefficients; a state that never had a rate stays at 0.
void Ssi263FormantState::reset() {
  const u32 keptRate = rate;
  *this = Ssi263FormantState{};
  if (keptRate != 0) setRate(keptRate);
}

void Ssi263FormantState::setRate(u32 sampleRate) {
  rate = sampleRate;
  const double r = sampleRate;
  g50 = onePoleGain(50, r);
  g509 = onePoleGain(509, r);
  g2306 = onePoleGain(2306, r);
  g2707 = onePoleGain(2707, r);
  settle = timeConstantGain(0.0025, r);
  attack = static_cast<float>(timeConstantGain(0.002, r));
  release = static_cast<float>(timeConstantGain(0.004, r));
  // Pole radius exp(-πB/r) for a bandwidth B of 60, 90 and 120 Hz for F1-F3, and 450 Hz for the
  // noise resonator.
  rho1 = std::exp(-60.0 * std::numbers::pi / r);
  rho2 = std::exp(-90.0 * std::numbers::pi / r);
  rho3 = std::exp(-120.0 * std::numbers::pi / r);
  rhoNoise = std::exp(-450.0 * std::numbers::pi / r);
}

void Ssi263FormantState::render(float* out, int n, u32 sampleRate, const Ssi263FormantParameters& p) {
  if (n <= 0 || sampleRate == 0) return;
  if (sampleRate != rate) setRate(sampleRate);
  const double r = sampleRate;
  const Ssi263FormantRow& row = ssi263FormantTable[p.phoneme & 63];
  const bool sounding = row.voiced > 0 || row.frication > 0;
  // The envelope target is amplitude/15, so 12 gives 0.8. It is 0 when voicing is not allowed or
  // the row has neither source.
  const float target = p.voicingAllowed && sounding ? static_cast<float>(p.amplitude & 15) / 15.0f : 0.0f;
  // With nothing to reach and the envelope already near zero, the block would only add silence, so
  // the filter state is left untouched.
  if (target <= 0 && envelope < quietEnvelope) return;

  const double clock = static_cast<double>(p.referenceClock);
  // Pitch from the 12-bit inflection: with the default 1,022,727 Hz clock, inflection $C00 gives
  // 1022727 / (1024 × 8) ≈ 124.8 Hz. Inflection 0 gives about 31.2 Hz, and the result is held
  // within 30-400 Hz.
  const double pitch =
      std::clamp(clock / (static_cast<double>(4096 - (p.inflection & 0xFFF)) * 8.0), minPitchHz, maxPitchHz);
  // Formant scale from the filter register: $E6 gives 1022727 / 52 / 20000 ≈ 0.98, while small
  // register values fall below 0.5 and are clamped there.
  const double scale = std::clamp(clock / (2.0 * (256.0 - (p.filter & 0xFF))) / 20000.0, minScale, maxScale);
  // Glide time constant from articulation: 7 gives 10 ms and 0 gives 80 ms.
  const double glide = timeConstantGain((8.0 - (p.articulation & 7)) * 0.01, r);
  auto angle = [&](double hz) {
    // The scaled formant is kept between 50 Hz and 0.45 × the rate, so every resonator pole stays
    // below half the sample rate.
    return twoPi * std::clamp(hz * scale, minFormantHz, maxFormantOfRate * r) / r;
  };

  for (int i = 0; i < n; ++i) {
    if (row.f1 != 0) {
      // The first sounding row after a reset sets the formants at once instead of gliding up from
      // 0 Hz.
      if (f1 <= 0) {
        f1 = row.f1;
        f2 = row.f2;
        f3 = row.f3;
      } else {
        f1 += glide * (row.f1 - f1);
        f2 += glide * (row.f2 - f2);
        f3 += glide * (row.f3 - f3);
      }
    }
    voiced += static_cast<float>(settle * (row.voiced - voiced));
    frication += static_cast<float>(settle * (row.frication - frication));

    // One unit impulse per pitch period; the two 50 Hz low-passes below smooth it into a glottal
    // pulse.
    glottalPhase += pitch / r;
    double pulse = 0;
    if (glottalPhase >= 1.0) {
      glottalPhase -= std::floor(glottalPhase);
      pulse = 1.0;
    }
    pulseLowPass[0] += g50 * (pulse - pulseLowPass[0]);
    pulseLowPass[1] += g50 * (pulseLowPass[0] - pulseLowPass[1]);

    // Low first formants get more drive: an F1 of 365 Hz gives 731/365 ≈ 2.0, and the 170 Hz floor
    // caps the boost near 4.3.
    const double excitation = f1Reference / std::max(f1Floor, f1) * pulseLowPass[1] * glottalGain * voiced;
    double sum = formant[0].run(excitation, rho1, angle(f1));
    sum = formant[1].run(sum, rho2, angle(f2));
    sum = formant[2].run(sum, rho3, angle(f3));

    // The noise path keeps running while frication decays after a fricative row, until the level
    // falls to the floor.
    if (row.frication > 0 || frication > fricationFloor) {
      // The register shifts right and XORs in the taps when a 1 leaves it; the leaving bit becomes
      // a ±1 noise sample.
      const bool bit = (noise & 1) != 0;
      noise = static_cast<u16>(noise >> 1);
      if (bit) noise ^= noiseTaps;
      noiseLowPass += g509 * ((bit ? 1.0 : -1.0) - noiseLowPass);
      double hiss = noiseResonator.run(noiseLowPass, rhoNoise, angle(f2));
      for (double& stage : noiseSmooth) {
        stage += g2306 * (hiss - stage);
        hiss = stage;
      }
      sum += hiss * noiseGain * frication;
    }

    // First difference of the sum, scaled by r / 44100: a difference taken at a higher rate is
    // proportionally smaller, so this keeps its level as at 44.1 kHz.
    const double radiated = (sum - previousSum) * (r / radiationRate);
    previousSum = sum;
    outputLowPass[0] += g2707 * (radiated - outputLowPass[0]);
    outputLowPass[1] += g2707 * (outputLowPass[0] - outputLowPass[1]);
    // The attack coefficient applies when rising toward the target and release when falling,
    // giving roughly 2 ms fade-ins and 4 ms fade-outs.
    envelope += (target > envelope ? attack : release) * (target - envelope);
    // Adds to what is already in out, after clamping this voice's own sample to ±1.
    out[i] += static_cast<float>(std::clamp(outputLowPass[1] * envelope * outputGain, -1.0, 1.0));
  }
}
