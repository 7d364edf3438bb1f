// The SSI-263's other two voices: the formant synthesiser (pitch from the
// inflection, formants scaled by the filter, the envelope) and the model of
// the chip's circuit on small synthetic data tables (silence without one,
// timers, unknown signals, saturation, repeatability, standby).

#include <gtest/gtest.h>

#include <array>

#include "SpeechTestSupport.h"

namespace {

using namespace speech_test;

// Selects a back end for one test and restores the clips afterwards.
struct BackEnd {
  explicit BackEnd(int which) { ssi263BackEnd = which; }
  // Puts the clip back end back and clears the chip model's shared table. A later test that sets
  // neither then starts from clips with no table, whatever this test left behind.
  ~BackEnd() {
    ssi263BackEnd = Ssi263::backEndClips;
    Ssi263ChipModel::setTable(nullptr);
  }
};

// Inflection I = 2818: pitch 1,022,727 / ((4096 - 2818) x 8) = 100.03 Hz.
constexpr u8 inflectionHigh = 96;  // bits 10-3
// Register 2 carries inflection bit 11 (0x08) and bits 2-0 (2). With inflectionHigh 96 in bits
// 10-3 this gives I = 2048 + 96 x 8 + 2 = 2818.
constexpr u8 rateLow = 0x08 | 2;   // bit 11, bits 2-0
constexpr double vowelPitchHz = 1022727.0 / ((4096 - 2818) * 8);
constexpr u8 unitFilter = 230;  // formant scale k = 1,022,727 / 52 / 20,000

// Sets the inflection in registers 1 and 2, then speaks phoneme 12. Returns seconds x 44,100
// samples, so 0.5 s gives 22,050.
std::vector<float> vowel(Chip& c, double seconds, u8 filter = unitFilter) {
  c.write(1, inflectionHigh);
  c.write(2, rateLow);
  c.speak(12, 0, 15, filter);
  return c.render(static_cast<size_t>(seconds * outputRate));
}

TEST(Ssi263Formants, ASustainedVowelHasItsPitchAndFormants) {
  BackEnd formants(Ssi263::backEndFormants);
  for (const u8 filter : {unitFilter, u8{240}}) {
    SCOPED_TRACE(static_cast<int>(filter));
    Chip c;
    const std::vector<float> out = vowel(c, 0.5, filter);
    // Drops the first 4410 samples (0.1 s) so the onset does not weigh on the pitch and harmonic
    // measures.
    const std::vector<float> steady(out.begin() + 4410, out.end());
    EXPECT_NEAR(pitchHz(steady, outputRate, 60, 500), vowelPitchHz, 0.01 * vowelPitchHz);
    // Every sample must stay within full scale for both filter values.
    for (const float x : out) ASSERT_LE(std::abs(x), 1.0f);

    // The harmonics' envelope peaks near F1 x k and F2 x k.
    const double k = std::clamp(1022727.0 / (2.0 * (256 - filter)) / 20000.0, 0.5, 2.0);
    std::vector<double> harmonic;
    // Entry h holds harmonic h + 1, at (h + 1) x 100.03 Hz, for every harmonic below 4 kHz: about
    // 39 entries.
    for (double hz = vowelPitchHz; hz < 4000; hz += vowelPitchHz)
      harmonic.push_back(magnitudeAt(steady, outputRate, hz));
    auto peakNear = [&](double formant) {
      // A formant counts as found when some harmonic is louder than both neighbours and lies
      // within 10% of it. The first and last entries are skipped because each lacks a neighbour.
      for (size_t h = 1; h + 1 < harmonic.size(); ++h) {
        const double hz = static_cast<double>(h + 1) * vowelPitchHz;
        if (harmonic[h] > harmonic[h - 1] && harmonic[h] > harmonic[h + 1] &&
            std::abs(hz - formant) < 0.1 * formant)
          return true;
      }
      return false;
    };
    // With k ≈ 0.98, F1 is sought near 671 Hz. With k ≈ 1.60 it is sought near 1,091 Hz.
    EXPECT_TRUE(peakNear(683 * k)) << "F1";
    EXPECT_TRUE(peakNear(1922 * k)) << "F2";
  }
}

TEST(Ssi263Formants, TheHighestInflectionClampsTo400Hz) {
  BackEnd formants(Ssi263::backEndFormants);
  Chip c;
  c.write(1, 0xFF);
  // I = 2048 + 0xFF x 8 + 7 = 4095, so the divisor is (4096 - 4095) x 8 = 8, about 127,841 Hz.
  c.write(2, 0x0F);  // I = 4095: 1,022,727 / 8 Hz, far above the top
  c.speak(12);
  const std::vector<float> out = c.render(outputRate / 2);
  // The 100-1000 Hz search spans lags 44 to 441 samples, which leaves room around the 400 Hz lag
  // of about 110.
  EXPECT_NEAR(pitchHz(std::vector<float>(out.begin() + 4410, out.end()), outputRate, 100, 1000), 400.0, 4.0);
}

TEST(Ssi263Formants, SilenceCtlAndFilterFfReleaseTheEnvelope) {
  BackEnd formants(Ssi263::backEndFormants);
  struct Case {
    const char* name;
    int reg;
    u8 value;
  };
  // Three writes that end the sound: phoneme code 0, CTL set in register 3, and filter $FF.
  for (const Case c : {Case{"phoneme 0", 0, 0x00}, {"CTL", 3, 0x8F}, {"filter $FF", 4, 0xFF}}) {
    SCOPED_TRACE(c.name);
    Chip chip;
    const std::vector<float> before = vowel(chip, 0.2);
    chip.write(c.reg, c.value);
    const std::vector<float> after = chip.render(outputRate / 5);
    // The level over the last 2205 samples (50 ms) before the write is the reference.
    const double sounding = rms(before, before.size() - 2205);
    EXPECT_GT(sounding, 0.01);
    // The first 44 samples (1 ms) after the write must keep over 20% of that level, so the sound
    // decays rather than stops.
    EXPECT_GT(rms(after, 0, 44), 0.2 * sounding) << "rings down, no cut";
    // By the last 50 ms of the 0.2 s that follows, the level must have fallen below 0.1% of the
    // reference.
    EXPECT_LT(rms(after, after.size() - 2205), 0.001 * sounding);
    for (const float x : after) ASSERT_LE(std::abs(x), 1.0f);
  }
}

// ---- chip model ----

// A synthetic data table: every row voiced, gliding parameters of 8-15.
std::array<u8, Ssi263ChipModel::tableBytes> syntheticTable() {
  std::array<u8, Ssi263ChipModel::tableBytes> table{};
  for (size_t row = 0; row < 64; ++row) {
    const std::array<u8, 8> bytes = {0xF1, 0xA0, 0xC6, 0x90, 0xF0, 0x80, 0xE0, 0x00};
    // Each row is the same eight bytes, with bits 4 and 5 flipped by the row's bits 4 and 5. Rows
    // 0-15 keep the bytes as listed, and each following group of 16 rows differs.
    for (size_t i = 0; i < 8; ++i) table[row * 8 + i] = static_cast<u8>(bytes[i] ^ (row & 0x30));
  }
  return table;
}

TEST(Ssi263ChipModel, IsSilentWithoutATable) {
  Ssi263ChipModel model;
  // No table: after 100,000 clocks with CTL clear and a phoneme written, the output must still be
  // 0.
  model.init(nullptr);
  model.writeRegister(3, 0x0F);
  model.writeRegister(0, 12);
  model.run(100000);
  EXPECT_EQ(model.output(), 0);
  // And the chip falls back to its clips.
  BackEnd chipModel(Ssi263::backEndChipModel);
  Chip c;
  c.speak(12);
  EXPECT_GT(rms(c.render(2000)), 0.01);
}

TEST(Ssi263ChipModel, StartsFromItsConstructionValuesAndReloadsTimersOnWrites) {
  const auto table = syntheticTable();
  Ssi263ChipModel model;
  model.init(table.data());
  const ChipModelSequencer& s = model.sequencer;
  EXPECT_EQ(s.reg0, 0xC0);
  EXPECT_EQ(s.reg3, 0x80);
  EXPECT_EQ(s.reg4, 0xFF);
  EXPECT_EQ(s.frameTimer, 4096);
  EXPECT_EQ(s.unvoiced, -1);
  EXPECT_EQ(s.pitchState, -1);
  EXPECT_EQ(model.source.noiseA, 1u);
  EXPECT_EQ(model.rateDivider, 16);

  model.writeRegister(2, 0x50);  // R 5
  // Worked value: (16 - 5) x 768 = 8448 clocks.
  model.writeRegister(0, 0x40);  // D 1: frames of (16 - 5) x (1024 - 256)
  EXPECT_EQ(s.frameTimer, 11 * 768);
  EXPECT_EQ(s.frameMatchA, 0);
  model.writeRegister(3, 0x30);  // CTL released, articulation 3
  // 16,384 - 6,144 = 10,240. The release also loads the duration timer from R 5, 4096 - 1280 =
  // 2816, and takes mode 1 from bits 7-6 of register 0.
  EXPECT_EQ(s.articulationTimer, 16384 - 3 * 2048);
  EXPECT_EQ(s.durationTimer, 4096 - 256 * 5);
  EXPECT_EQ(model.mode, 1);
  model.writeRegister(0, 0x80);  // bit 7 picks the short duration timer at the next release
  // Setting CTL and then clearing it again makes a second release, which picks up the new register
  // 0.
  model.writeRegister(3, 0x80);
  model.writeRegister(3, 0x30);
  // The short timer: 2048 - 640 = 1408.
  EXPECT_EQ(s.durationTimer, 2048 - 128 * 5);
}

TEST(Ssi263ChipModel, UnknownSignalsStayUnknownUntilAFrameMatchDecidesThem) {
  const auto table = syntheticTable();  // byte 1 bit 0 clear: B matches at frame 6
  Ssi263ChipModel model;
  model.init(table.data());
  model.writeRegister(2, 0xF0);  // frames of 256 clocks
  model.writeRegister(0, 0xC0);
  model.writeRegister(3, 0x0F);
  // Five frames of 256 clocks end before frame 6, so no match has yet decided the signal.
  model.run(5 * 256);
  EXPECT_EQ(model.sequencer.frameMatchB, 0);
  EXPECT_EQ(model.sequencer.unvoiced, -1) << "no match yet: the old unknown value is kept";
  // Two more frames reach 1792 clocks, past frame 6.
  model.run(2 * 256);
  EXPECT_EQ(model.sequencer.frameMatchB, 1);
  EXPECT_EQ(model.sequencer.unvoiced, 0) << "byte 2 bit 1 set with CTL clear: voiced";
}

TEST(Ssi263ChipModel, ArithmeticSaturatesAtTwentyFourBitsAndRoundsHalvesAway) {
  struct Case {
    i64 in;
    i32 out;
  };
  // The limits are -2^23 and 2^23 - 1. Anything outside, up to 2^40, clamps to the nearer limit.
  for (const Case c :
       {Case{-8388609, -8388608}, {-8388608, -8388608}, {8388607, 8388607}, {1ll << 40, 8388607}})
    EXPECT_EQ(Ssi263ChipModel::sat(c.in), c.out) << c.in;
  // Halves round away from zero: 1.5 gives 2 and -1.5 gives -2. Other quotients round to nearest:
  // 1.25 gives 1 and -1.75 gives -2.
  EXPECT_EQ(Ssi263ChipModel::rdiv(3, 2), 2);
  EXPECT_EQ(Ssi263ChipModel::rdiv(-3, 2), -2);
  EXPECT_EQ(Ssi263ChipModel::rdiv(5, 4), 1);
  EXPECT_EQ(Ssi263ChipModel::rdiv(-7, 4), -2);
}

// Speech through the chip model with a synthetic table.
std::vector<float> modelSpeech(Chip& c) {
  // R 12, then phoneme 12 at D 3 with filter $E0 for 8000 samples, then phoneme 20 at D 3 for
  // another 8000, so 16,000 samples in all.
  c.write(2, 0xC0);
  c.speak(12, 3, 15, 0xE0);
  std::vector<float> out = c.render(8000);
  c.write(0, 0xC0 | 20);
  const std::vector<float> more = c.render(8000);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

TEST(Ssi263ChipModel, SpeaksWithATableAndRepeatsItselfExactly) {
  const auto table = syntheticTable();
  BackEnd chipModel(Ssi263::backEndChipModel);
  Ssi263ChipModel::setTable(table.data());
  Chip first, second;
  const std::vector<float> a = modelSpeech(first);
  EXPECT_GT(rms(a), 0.0);
  // Two fresh Chips must give equal samples. This needs the model's output to depend only on its
  // construction values and the writes.
  EXPECT_EQ(a, modelSpeech(second));
}

TEST(Ssi263ChipModel, StandbyStopsTheClocksAfter8192UnchangedSamplesUntilTheNextWrite) {
  const auto table = syntheticTable();
  BackEnd chipModel(Ssi263::backEndChipModel);
  Ssi263ChipModel::setTable(table.data());
  Chip c;
  modelSpeech(c);
  // Sets CTL, which is the standby the test waits on.
  c.write(3, 0x80);  // standby
  // At most 40 blocks of 4096 samples. The loop stops as soon as the hold count reaches the
  // standby threshold.
  for (int i = 0; i < 40 && c.chip.holdCount < Ssi263::standbyHoldSamples; ++i) c.render(4096);
  ASSERT_EQ(c.chip.holdCount, Ssi263::standbyHoldSamples);
  const u32 clock16 = c.chip.chipModel.sequencer.clock16;
  const i32 pitchTimer = c.chip.chipModel.source.pitchTimer;
  const i32 clock64 = c.chip.chipModel.clock64;
  // While standing by, 1001 more samples must leave every clock as it was.
  c.render(1001);
  EXPECT_EQ(c.chip.chipModel.sequencer.clock16, clock16);
  EXPECT_EQ(c.chip.chipModel.source.pitchTimer, pitchTimer);
  EXPECT_EQ(c.chip.chipModel.clock64, clock64);
  c.write(1, 0x10);
  c.render(1001);
  // clock64 x 16 + clock16 folds both clocks into one number, so the check fails only if neither
  // moved.
  EXPECT_NE(c.chip.chipModel.clock64 * 16 + static_cast<i32>(c.chip.chipModel.sequencer.clock16),
            clock64 * 16 + static_cast<i32>(clock16))
      << "a write starts the clocks again";
}

}  // namespace
