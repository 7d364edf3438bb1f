#pragma once
// The composite monitor: luma and chroma recovered from the raw dot stream
// with 17-tap filters, chroma demodulated against the 3.58 MHz subcarrier
// (one cycle every 4 dots) with per-line gains from the colour killer.

#include "services/Types.h"
#include "video/LineColourModel.h"

struct CompositeSettings {
  float hue = 0.0f;            // hue rotation, in half turns
  float sharpness = 0.5f;      // 0.5 soft chroma window, 1.0 sharp
  bool lineAveraging = false;  // average chroma with the line above (PAL delay line)
};

// Converts lines 0 to min(lineCount, 192) - 1 of `dots` (560 per line,
// non-zero lit) into `pixels` (560 per line). `lineWideFlags` gives each
// line's subcarrier phase offset (0 or 1).
void runCompositeFilter(const u8* dots, const u8* lineWideFlags, const LineColourModel& model,
                        const CompositeSettings& settings, int lineCount, u32* pixels);
