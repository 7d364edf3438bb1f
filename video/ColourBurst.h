#pragma once
// What a television's colour killer makes of the Apple II's colour burst.
//
// The machine sends the colour burst only while it shows graphics: with
// TEXT on the burst is missing from the back porch of each line. A set
// switching TEXT within a frame therefore sees the burst come and go, and
// its colour killer turns colour on or off with some lag. This file models
// the burst seen on each scan line and the killer's decision per line: an
// energy integrator on NTSC, a phase-locked burst detector on PAL.

#include <vector>

#include "services/Types.h"

constexpr int ntscLinesPerFrame = 262;
constexpr int palLinesPerFrame = 312;
constexpr int cyclesPerLine = 65;

// A TEXT (id 0) or MIXED (id 1) change at a video cycle.
struct SwitchChange {
  u64 cycle = 0;    // video cycle of the change
  u8 switchId = 0;  // 0 TEXT, 1 MIXED
  u8 value = 0;     // new value, 0 or 1
};

// The burst as one scan line carries it.
struct LineBurstRecord {
  u8 burstMask = 0;          // bit k: graphics shown at burst sample k (0-3)
  u8 burstRuns = 0;          // runs of set bits in burstMask (0-2)
  float burstAmplitude = 0;  // the burst filter's response to the mask
  u8 graphicsLine = 0;  // 7 cycles into the line TEXT is off and the line is not in the mixed text window
};

struct LineBurstRecords {
  std::vector<LineBurstRecord> lines;  // one per scan line of the whole frame
  bool allLinesBurst = false;          // every mask is 15
  bool noLineBurst = false;            // every mask is 0
};

// Response of the burst band-pass to the four samples of `mask`.
float burstResponse(u8 mask);

// The records of one frame of `lineCount` lines. `changes` need not be in
// order; their cycles are taken modulo the frame. Window variant 0 samples
// the burst 12 cycles into a line, variants 1 and 2 16 cycles in; variant 2
// ignores the changes and always sees the full burst.
LineBurstRecords buildLineBurstRecords(bool startText, const std::vector<SwitchChange>& changes,
                                       int lineCount, int windowVariant, bool startMixed);

// The PAL decoder's burst detector: it follows the burst's phase (which
// alternates from line to line) and fades colour in once locked.
struct PalBurstLock {
  int sign = 1;          // burst phase the detector expects next
  int previousSign = 1;  // phase of the line before
  float level = 0;       // filtered burst level
  bool locked = false;   // the detector has found the burst
  float ramp = 0;        // colour fade-in, 0-1

  struct Output {
    float gain = 0;         // chroma gain, 0-1
    float averageSign = 0;  // mean of this and the previous line's phase
    int sign = 0;           // this line's phase, 0 while gain is 0
  };
  Output step(const LineBurstRecord& record);
};

// Per visible line: what the colour killer leaves of the chroma.
struct LineColourDecision {
  u8 state = 0;       // 0 full colour, 1 killed; on PAL also 2 V inverted, 3 no V, 4 reduced
  float gain = 1.0f;  // chroma gain
  float averageSign = 1.0f;
  int sign = 1;
};

// The decision for lines 0-191 after three warm-up passes over the frame.
std::vector<LineColourDecision> colourKillerLines(const LineBurstRecords& records, bool pal);

// A pixel's colour scaled towards its grey by `saturation`, with V scaled
// further by `hueSign` (PAL's averaged burst phase).
u32 rescaleSaturation(u32 pixel, float saturation, float hueSign);
