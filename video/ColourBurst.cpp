/*
 * Turns a frame's TEXT and MIXED switch changes into per-line records of which of four burst
 * samples saw graphics, then models the colour killer line by line from those records.
 * buildLineBurstRecords replays the changes in cycle order. colourKillerLines takes a shortcut
 * when every line has burst or none does, and otherwise runs an NTSC energy integrator or a
 * PalBurstLock, warmed up by whole passes over the frame, to pick colour, gain and hue sign for
 * the first 192 lines. rescaleSaturation applies such a gain and sign to a finished pixel.
 */
#include "video/ColourBurst.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int ntscEnergyMax = 716;      // integrator ceiling
constexpr int ntscEnergyStep = 4;       // gain per burst sample in the window's second half
constexpr int ntscEnergyDecay = 5;      // loss per line without burst there
// Hysteresis: between 60 and 96 the previous state holds. With mask 15, energy gains 8 a line, so
// from 0 colour opens on the 13th line (104 > 96).
constexpr int ntscColourOnAbove = 96;   // the killer opens above this
constexpr int ntscColourOffBelow = 60;  // and closes below this
// The integrators replay the whole frame this many times before deciding, so they start from a
// steady state rather than from zero.
constexpr int warmUpPasses = 3;

// Counts groups of adjacent set bits in the low four bits, e.g. mask 0b1011 gives 2.
u8 countRuns(u8 mask) {
  u8 runs = 0;
  bool previous = false;
  for (int k = 0; k < 4; ++k) {
    const bool bit = (mask >> k) & 1;
    if (bit && !previous) ++runs;
    previous = bit;
  }
  return runs;
}

bool isGraphicsLine(bool text, bool mixed, int line) {
  return !(text || (mixed && line >= 160 && line < 192));
}

void apply(const SwitchChange& change, bool& text, bool& mixed) {
  if (change.switchId == 0) text = change.value != 0;
  if (change.switchId == 1) mixed = change.value != 0;
}

// Used when burst is the same on every line; graphicsLine then depends only on the starting
// switches.
LineBurstRecords uniformRecords(bool fullBurst, bool startText, bool startMixed, int lineCount) {
  LineBurstRecords records;
  records.lines.resize(static_cast<size_t>(lineCount));
  const float amplitude = fullBurst ? burstResponse(15) : 0.0f;
  for (int line = 0; line < lineCount; ++line) {
    LineBurstRecord& record = records.lines[static_cast<size_t>(line)];
    record.burstMask = fullBurst ? 15 : 0;
    record.burstRuns = fullBurst ? 1 : 0;
    record.burstAmplitude = amplitude;
    record.graphicsLine = isGraphicsLine(startText, startMixed, line) ? 1 : 0;
  }
  records.allLinesBurst = fullBurst;
  records.noLineBurst = !fullBurst;
  return records;
}

// Colour off, with zero gain and sign.
LineColourDecision killed() { return LineColourDecision{1, 0.0f, 0.0f, 0}; }

// Lines whose third and fourth samples carry no burst lose 5 energy. A default LineColourDecision
// means colour on.
std::vector<LineColourDecision> ntscDecisions(const LineBurstRecords& records) {
  int energy = 0;
  bool colourOn = false;
  auto step = [&](const LineBurstRecord& record) {
    // Only the second half of the sample window reaches the killer's filter.
    const int n = ((record.burstMask >> 2) & 1) + ((record.burstMask >> 3) & 1);
    energy =
        n > 0 ? std::min(energy + ntscEnergyStep * n, ntscEnergyMax) : std::max(energy - ntscEnergyDecay, 0);
    if (energy > ntscColourOnAbove) colourOn = true;
    if (energy < ntscColourOffBelow) colourOn = false;
  };
  for (int pass = 0; pass < warmUpPasses; ++pass) {
    for (const LineBurstRecord& record : records.lines) step(record);
  }
  std::vector<LineColourDecision> decisions(192);
  for (size_t line = 0; line < decisions.size() && line < records.lines.size(); ++line) {
    step(records.lines[line]);
    decisions[line] = colourOn ? LineColourDecision{} : killed();
  }
  return decisions;
}

// 1 when there is no gain; 3 when consecutive signs differ (average 0); 2 or 4 for a negative or
// partial-gain positive average; 0 for full gain and positive sign.
u8 palStateCode(const PalBurstLock::Output& out) {
  if (out.gain <= 0) return 1;
  if (out.averageSign < 0) return 2;
  if (out.averageSign > 0) return out.gain < 1 ? 4 : 0;
  return 3;
}

std::vector<LineColourDecision> palDecisions(const LineBurstRecords& records) {
  PalBurstLock lock;
  for (int pass = 0; pass < warmUpPasses; ++pass) {
    for (const LineBurstRecord& record : records.lines) lock.step(record);
  }
  std::vector<LineColourDecision> decisions(192);
  for (size_t line = 0; line < decisions.size() && line < records.lines.size(); ++line) {
    const PalBurstLock::Output out = lock.step(records.lines[line]);
    decisions[line] = LineColourDecision{palStateCode(out), out.gain, out.averageSign, out.sign};
  }
  return decisions;
}

// Adding 0.5 after the clamp rounds to nearest, and 255.5 still truncates to 255.
u8 clampToByte(float value) { return static_cast<u8>(std::clamp(value, 0.0f, 255.0f) + 0.5f); }

}  // namespace

// k relaxes toward j by the factor f each sample, and j flips at the start of each run of burst.
// Each set sample adds a boosted filter value, and the sum is scaled by the final j and by 1/4.
float burstResponse(u8 mask) {
  const float f = std::exp(-0.8333333f);
  float j = 1, k = 1, sum = 0;
  bool previous = false;
  for (int sample = 0; sample < 4; ++sample) {
    const bool bit = (mask >> sample) & 1;
    if (bit) {
      if (!previous) j = -j;
      sum += (k - j) * 1.2f * (1 - f) + j;
    }
    k = (k - j) * f + j;
    previous = bit;
  }
  return sum * j * 0.25f;
}

LineBurstRecords buildLineBurstRecords(bool startText, const std::vector<SwitchChange>& changes,
                                       int lineCount, int windowVariant, bool startMixed) {
  // Variant 2 treats every line as full burst, whatever the switches.
  if (windowVariant == 2) return uniformRecords(true, startText, startMixed, lineCount);
  // With no changes, every line has burst exactly when the frame starts in graphics.
  if (changes.empty()) return uniformRecords(!startText, startText, startMixed, lineCount);

  const u64 frameCycles = static_cast<u64>(lineCount) * cyclesPerLine;
  std::vector<SwitchChange> sorted = changes;
  // Cycles are reduced modulo the frame so that changes from any frame land on their line. The
  // stable sort keeps same-cycle changes in their logged order.
  for (SwitchChange& change : sorted) change.cycle %= frameCycles;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SwitchChange& a, const SwitchChange& b) { return a.cycle < b.cycle; });

  const u64 sampleStart = windowVariant == 0 ? 12 : 16;
  LineBurstRecords records;
  records.lines.resize(static_cast<size_t>(lineCount));
  bool text = startText, mixed = startMixed;
  size_t next = 0;
  auto applyUpTo = [&](u64 cycle) {
    while (next < sorted.size() && sorted[next].cycle <= cycle) apply(sorted[next++], text, mixed);
  };
  bool allBurst = true, noBurst = true;
  for (int line = 0; line < lineCount; ++line) {
    const u64 lineStart = static_cast<u64>(line) * cyclesPerLine;
    LineBurstRecord& record = records.lines[static_cast<size_t>(line)];
    // Whether the line counts as graphics is judged from the switches at cycle 7 of the line.
    applyUpTo(lineStart + 7);
    record.graphicsLine = isGraphicsLine(text, mixed, line) ? 1 : 0;
    u8 mask = 0;
    for (int k = 0; k < 4; ++k) {
      applyUpTo(lineStart + sampleStart + static_cast<u64>(k));
      // Only TEXT decides burst; MIXED plays no part here.
      if (!text) mask = static_cast<u8>(mask | (1u << k));
    }
    record.burstMask = mask;
    record.burstRuns = countRuns(mask);
    record.burstAmplitude = burstResponse(mask);
    allBurst = allBurst && mask == 15;
    noBurst = noBurst && mask == 0;
  }
  records.allLinesBurst = allBurst;
  records.noLineBurst = noBurst;
  return records;
}

// Lines with an even run count (zero included) flip the sign. The level is low-passed with g =
// e^(-1/9) and reflected, flipping the sign, when it drops below -0.06. The lock engages above
// 0.03 and drops below 0.02. The ramp climbs 1/12 per locked line, so gain first turns positive on
// the 10th line ((10/12 - 0.75) x 4 = 0.33) and reaches 1 on the 12th.
PalBurstLock::Output PalBurstLock::step(const LineBurstRecord& record) {
  static const float g = std::exp(-1.0f / 9.0f);
  if (record.burstRuns % 2 == 0) sign = -sign;
  level = (1 - g) * record.burstAmplitude * static_cast<float>(sign) + g * level;
  if (level < -0.06f) {
    level = -level;
    sign = -sign;
  }
  if (!locked) {
    if (level > 0.03f) {
      locked = true;
      ramp = std::min(ramp + 1.0f / 12.0f, 1.0f);
    } else {
      ramp = 0;
    }
  } else if (level < 0.02f) {
    locked = false;
    ramp = 0;
  } else {
    ramp = std::min(ramp + 1.0f / 12.0f, 1.0f);
  }
  Output out;
  out.gain = std::clamp((ramp - 0.75f) * 4.0f, 0.0f, 1.0f);
  out.averageSign = static_cast<float>(sign + previousSign) * 0.5f;
  out.sign = out.gain > 0 ? sign : 0;
  previousSign = sign;
  return out;
}

std::vector<LineColourDecision> colourKillerLines(const LineBurstRecords& records, bool pal) {
  if (records.allLinesBurst) return std::vector<LineColourDecision>(192);
  if (records.noLineBurst) return std::vector<LineColourDecision>(192, killed());
  return pal ? palDecisions(records) : ntscDecisions(records);
}

// Channels sit as R in the low byte, then G, then B, and alpha is kept. Chroma is scaled by
// `saturation`, so 0 gives grey Y, and a hueSign of -1 negates V.
u32 rescaleSaturation(u32 pixel, float saturation, float hueSign) {
  const float r = static_cast<float>(pixel & 0xFF);
  const float g = static_cast<float>((pixel >> 8) & 0xFF);
  const float b = static_cast<float>((pixel >> 16) & 0xFF);
  const float y = 0.299f * r + 0.587f * g + 0.114f * b;
  const float u = (b - y) * saturation * 0.492f;
  const float v = (r - y) * saturation * hueSign * 0.877f;
  const u32 r2 = clampToByte(y + 1.139883f * v);
  const u32 g2 = clampToByte(y - 0.394642f * u - 0.580622f * v);
  const u32 b2 = clampToByte(y + 2.032062f * u);
  return (pixel & 0xFF000000u) | (b2 << 16) | (g2 << 8) | r2;
}
