#pragma once
// A clock-by-clock model of the SSI-263's own circuit: a sequencer that
// times frames and glides per-phoneme parameters toward the targets of a
// 512-byte chip data table, an excitation source with a pitch timer and a
// noise register, and a switched-capacitor network of four resonator
// stages, all in saturating 24-bit integers.
//
// Control signals that the real chip leaves floating after power-up are
// three-valued: 0, 1 or -1 (unknown). An unknown signal spreads: a latch
// fed by one keeps an unknown value unless every input agrees.
//
// The data table comes from outside (64 rows of 8 bytes, one row a phoneme
// code); without it the model stays silent. Nothing in the system supplies
// one, so this back end only sounds where a caller installs a table.

#include <array>
#include <atomic>

#include "services/Types.h"

// A parameter gliding toward its table target one step at a time.
struct ChipModelInterpolator {
  i32 current = 0;
  i32 step = 0;   // (target - current) & 15
  i32 accum = 8;  // 4-bit phase accumulator
  i32 target = 0;
  bool rising = true;
};

struct ChipModelSequencer {
  const u8* table = nullptr;                                      // not owned
  i32 reg0 = 0xC0, reg1 = 0, reg2 = 0, reg3 = 0x80, reg4 = 0xFF;  // the chip registers
  std::array<ChipModelInterpolator, 8> param{};
  std::array<i32, 7> latched{};  // interpolators 0-6 as the latch step took them
  i32 subPhase = 0;              // 0-7
  u32 clock16 = 0;               // 0-15
  i32 frameCounter = 0;          // 0-15
  i32 frameTimer = 4096;
  i32 articulationTimer = 16384;
  i32 durationTimer = 2048;
  bool running = false;        // CTL clear
  bool phonemeActive = false;  // a phoneme has been written
  bool phonemeTick = false, phonemeTickSeen = false;
  bool controlTick = false, controlTickSeen = false;
  bool articulationTick = false, articulationTickSeen = false;
  bool durationTick = false, durationTickSeen = false;
  bool frameTick = false, frameTickSeen = false;
  // Three-valued signals: 0, 1 or -1 (unknown).
  i32 frameMatchA = -1, frameMatchB = -1, byte2Bit2 = -1, unvoiced = -1, notByte2Bit2 = -1;
  i32 pitchState = -1, pitchLatched = -1, pitchInverted = -1;
  i32 filterDivider = 1;  // switched-capacitor clock divider: 256 - reg4
  bool filterPhase = false;
  bool filterEdge = false;  // the filter clock changed phase on this chip clock
};

struct ChipModelSource {
  bool phase = false, edge = false;
  std::array<u32, 8> mask{};  // capacitor masks 0-7
  i32 voicedLevel = 0, noiseLevel = 0;
  bool resetNodeN8 = false;
  bool trackN2 = false;
  bool outputEnable = true;
  u32 noiseA = 1, noiseB = 0, noiseC = 0, noiseD = 0;  // 4, 5, 4 and 5 bits
  u32 noiseClock = 15;
  i32 pitchTimer = 16384;
  i32 decay = 15;     // 0-15
  u32 amplitude = 0;  // 0-15
  bool voicing = false, amplitudeGate = false, noiseShiftPending = false, lastVoicing = false,
       retrigger = false;
};

struct ChipModelFilter {
  struct Stage {
    i32 y = 0, x = 0, p = 0;  // output, input, previous input
    std::array<i32, 4> bank{};
  };
  // What the source fed in at the previous step.
  struct Inputs {
    bool phase = false;
    std::array<u32, 8> mask{};
    i32 voicedLevel = 0, noiseLevel = 0;
    bool resetNodeN8 = false, trackN2 = false;
    bool operator==(const Inputs&) const = default;
  };
  i32 n1 = 0, n2 = 0, n3 = 0, n4 = 0;
  std::array<i32, 4> bankA{}, bankB{}, bankC{}, bankD{};
  std::array<Stage, 4> stage{};
  i32 n5 = 0, n6 = 0, n7 = 0;
  i32 n8 = 0, n9 = 0, n10 = 0, n11 = 0, n12 = 0;
  u32 output = 0;
  Inputs snapshot{};
  bool filterStarted = false;
};

class Ssi263ChipModel final {
 public:
  static constexpr size_t tableBytes = 512;
  static constexpr i32 satMin = -8388608;
  static constexpr i32 satMax = 8388607;

  const u8* table = nullptr;  // not owned; null: silent
  ChipModelSequencer sequencer;
  ChipModelSource source;
  ChipModelFilter filter;
  i32 mode = 0;   // 0-3
  i32 glide = 0;  // inflection glide of mode 3
  i32 clock64 = 0;
  i32 rateDivider = 16;
  i32 glideDivider = 8;
  bool toggle = false;

  // The process-wide chip data table (512 bytes, kept by the caller); null removes it.
  static void setTable(const u8* table);
  static bool tablePresent();
  static const u8* processTable();

  // Construction values; null takes the process-wide table (or none).
  void init(const u8* newTable);
  void writeRegister(int reg, u8 value);
  void setMode(int m);
  void run(u64 clocks);
  i16 output() const;

  // Clamps to signed 24 bits.
  static i32 sat(i64 x);
  // Division rounding halves away from zero (c > 0).
  static i64 rdiv(i64 x, i64 c);

 private:
  i32 frameLength() const;
  i32 durationLength() const;
  u8 tableByte(int i) const;
  void modeThreeCheck();
  void clock();
  void sequencerStep(bool ampLow);
  void interpolatorStep();
  void latchStep(bool first, bool ampLow);
  void sourceStep(i32 pitch);
  void counterStep();
  void filterStep();
};
