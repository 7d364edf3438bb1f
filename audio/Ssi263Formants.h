#pragma once
// The SSI-263's formant voice: each phoneme code voiced from a row of three
// formant frequencies and two source amplitudes (voiced and frication),
// shaped by the chip's amplitude, articulation, inflection and filter
// registers.
//
//   glottal pulse -> two 50 Hz low-passes -> F1 -> F2 -> F3 resonators --+
//   noise register -> 509 Hz low-pass -> F2 resonator -> 3 low-passes ---+
//   -> difference (lip radiation) -> two 2707 Hz low-passes -> envelope
//
// Self-contained (no emulator types beyond the integer names), so the tool
// that voices the recorded phoneme clips at build time uses the same code.

#include <array>

#include "services/Types.h"

// One row of the formant table: the phoneme's formants and source levels.
struct Ssi263FormantRow {
  u32 f1, f2, f3;   // formant frequencies, Hz (0: no target, keep the current ones)
  float voiced;     // voiced source amplitude
  float frication;  // frication (noise) amplitude
};

// The 64 rows, indexed by phoneme code.
extern const std::array<Ssi263FormantRow, 64> ssi263FormantTable;

// What the chip's registers tell the voice for one block.
struct Ssi263FormantParameters {
  u32 phoneme = 0;               // 0-63
  u32 amplitude = 0;             // 0-15
  u32 articulation = 0;          // 0-7: formant glide speed
  u32 inflection = 0;            // 12 bits: pitch
  u32 filter = 0;                // filter frequency register: formant scale
  bool voicingAllowed = false;   // CTL clear and the filter not $FF
  i64 referenceClock = 1022727;  // Hz
};

struct Ssi263FormantState {
  static constexpr u16 noiseSeed = 44257;

  // A two-pole resonator's output history.
  struct Resonator {
    double y1 = 0, y2 = 0;
    double run(double x, double rho, double theta);
  };

  u32 rate = 0;  // the sample rate the coefficients are for; 0 none
  // ---- coefficients ----
  double g50 = 0, g509 = 0, g2306 = 0, g2707 = 0;     // one-pole low-pass gains
  double settle = 0;                                  // source amplitudes: 2.5 ms
  float attack = 0, release = 0;                      // envelope: 2 ms up, 4 ms down
  double rho1 = 0, rho2 = 0, rho3 = 0, rhoNoise = 0;  // pole radii
  // ---- voice state ----
  double f1 = 0, f2 = 0, f3 = 0;    // current formants, Hz
  float voiced = 0, frication = 0;  // current source amplitudes
  double glottalPhase = 0;          // 0-1 through a pitch period
  std::array<double, 2> pulseLowPass{};
  u16 noise = noiseSeed;  // 16-bit shift register
  double noiseLowPass = 0;
  std::array<Resonator, 3> formant{};  // F1, F2, F3
  Resonator noiseResonator{};
  std::array<double, 3> noiseSmooth{};
  double previousSum = 0;
  std::array<double, 2> outputLowPass{};
  float envelope = 0;

  // Clears the voice, keeps the rate and its coefficients, reseeds the noise.
  void reset();
  // Stores the rate and computes the coefficients for it.
  void setRate(u32 sampleRate);
  // Adds n samples at `sampleRate` to out.
  void render(float* out, int n, u32 sampleRate, const Ssi263FormantParameters& p);
};
