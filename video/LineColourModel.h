#pragma once
// Per-line colour of the composite stage: what the colour killer left of
// each visible line's chroma and which of its columns show graphics.
// Rebuilt for every rendered frame; the neutral values mean "full colour,
// nothing to do".

#include <array>

#include "services/Types.h"

struct LineColourModel {
  static constexpr int lines = 192;

  std::array<u8, lines>
      lineColourState{};  // 0 full colour, 1 killed, 2 V inverted, 3 no V, 4 reduced (2-4 PAL)
  std::array<u64, lines> graphicsColumns{};         // 40-bit mask of the columns shown in a graphics mode
  std::array<float, lines> chromaGainU{};           // U gain in the composite filter
  std::array<float, lines> chromaGainV{};           // V gain: average burst sign x gain
  std::array<u64, lines> monoColumns{};             // columns whose chroma is killed
  std::array<float, lines> chromaGainVAlternate{};  // V gain with the line's own burst sign (line averaging)
  std::array<u8, lines> textLineFlags{};            // PAL: the line does not start in a graphics mode
  std::array<float, lines> lineSaturation{};        // saturation factor of the post-pass
  std::array<float, lines> lineHueSign{};           // V factor of the post-pass
  bool noKilledGraphics = true;                     // no graphics column sits on a line with a non-zero state
  bool lineModelActive = false;                     // some gain or mask differs from neutral

  LineColourModel() { reset(); }

  void reset() {
    lineColourState.fill(0);
    graphicsColumns.fill(0);
    chromaGainU.fill(1.0f);
    chromaGainV.fill(1.0f);
    monoColumns.fill(0);
    chromaGainVAlternate.fill(1.0f);
    textLineFlags.fill(0);
    lineSaturation.fill(1.0f);
    lineHueSign.fill(1.0f);
    noKilledGraphics = true;
    lineModelActive = false;
  }
};

constexpr u64 allColumnsMask = (1ULL << 40) - 1;
