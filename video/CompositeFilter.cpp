/*
 * Turns each line of lit and dark dots into pixels with 17-tap windows around every dot. Lit dots
 * add luma taps directly, and chroma taps weighted by the subcarrier's sine or cosine at their
 * phase give U and V. Per-line gains, mono columns and text flags come from the LineColourModel,
 * and sharpness and hue come from the settings. Chroma may be averaged with the line above before
 * the hue rotation and the conversion to RGB.
 */
#include "video/CompositeFilter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "video/VideoAddressing.h"

namespace {

constexpr int taps = 9;  // one side of the 17-tap windows, centre included

constexpr std::array<float, taps> chromaSoft = {0.2603f,  0.24788f, 0.21373f, 0.16602f, 0.11509f,
                                                0.07008f, 0.03648f, 0.01543f, 0.00515f};
constexpr std::array<float, taps> chromaSharpDelta = {0.29852f,  0.22397f,  0.0555f,   -0.09271f, -0.14586f,
                                                      -0.11429f, -0.05647f, -0.01687f, -0.00256f};
constexpr std::array<float, taps> lumaText = {0.5f, 0.25f, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<float, taps> lumaGraphics = {0.27941f, 0.23593f,  0.13462f,  0.03665f, -0.01538f,
                                                  -0.0221f, -0.00999f, -0.00072f, 0.0013f};

u32 toByte(float value) { return static_cast<u32>(std::clamp(value, 0.0f, 1.0f) * 255.0f + 0.5f); }

}  // namespace

void runCompositeFilter(const u8* dots, const u8* lineWideFlags, const LineColourModel& model,
                        const CompositeSettings& settings, int lineCount, u32* pixels) {
  // Sharpness at or below 0.5 keeps the soft window. Sharpness 0.75 gives blend 0.5, so the centre
  // tap is 0.2603 + 0.5 x 0.29852 = 0.40956; 1.0 and above add the full delta.
  const float blend = std::clamp((settings.sharpness - 0.5f) * 2.0f, 0.0f, 1.0f);
  std::array<float, taps> chroma{};
  for (int k = 0; k < taps; ++k) chroma[k] = chromaSoft[k] + blend * chromaSharpDelta[k];

  // Quarter turns give sin of about 0, 1, 0, -1 and cos of about 1, 0, -1, 0, so dots at phases 1
  // and 3 feed U and those at phases 0 and 2 feed V.
  std::array<float, 4> subSin{}, subCos{};
  for (int i = 0; i < 4; ++i) {
    subSin[i] = std::sin(static_cast<float>(i) * std::numbers::pi_v<float> / 2);
    subCos[i] = std::cos(static_cast<float>(i) * std::numbers::pi_v<float> / 2);
  }
  const float hueCos = std::cos(settings.hue * std::numbers::pi_v<float>);
  const float hueSin = std::sin(settings.hue * std::numbers::pi_v<float>);

  // Holds each dot's own chroma from the previous line and starts at zero, so an averaged first
  // line gets half its chroma.
  std::array<float, dotsPerLine> keptU{}, keptV{};
  const int last = std::min(lineCount, visibleLines);
  for (int line = 0; line < last; ++line) {
    const u8* lineDots = dots + static_cast<size_t>(line) * dotsPerLine;
    u32* out = pixels + static_cast<size_t>(line) * dotsPerLine;
    const std::array<float, taps>& luma = model.textLineFlags[line] ? lumaText : lumaGraphics;
    const int phase = lineWideFlags[line];
    const u64 mono = model.monoColumns[line];
    const float gainU = model.chromaGainU[line];
    const float gainV = settings.lineAveraging ? model.chromaGainVAlternate[line] : model.chromaGainV[line];
    for (int j = 0; j < dotsPerLine; ++j) {
      float y = 0, u = 0, v = 0;
      for (int k = -(taps - 1); k <= taps - 1; ++k) {
        const int x = j + k;
        if (x < 0 || x >= dotsPerLine || lineDots[x] == 0) continue;
        const int tap = k < 0 ? -k : k;
        // Each luma window sums to about 1 over its 17 taps, so a solid run of lit dots gives y
        // near 1. Dots in mono columns still add luma but skip chroma.
        y += luma[tap];
        if ((mono >> (x / dotsPerColumn)) & 1) continue;
        const int p = (x + phase) % 4;
        u += subSin[p] * chroma[tap];
        v += subCos[p] * chroma[tap];
      }
      u *= gainU;
      v *= gainV;
      if (settings.lineAveraging) {
        const float ownU = u, ownV = v;
        u = (u + keptU[j]) * 0.5f;
        v = (v + keptV[j]) * 0.5f;
        keptU[j] = ownU;
        keptV[j] = ownV;
      } else {
        keptU[j] = u;
        keptV[j] = v;
      }
      // Hue is in half turns: 0.5 rotates by a quarter turn, giving u2 = -v and v2 = u.
      const float u2 = u * hueCos - v * hueSin;
      const float v2 = u * hueSin + v * hueCos;
      const u32 r = toByte(y + 1.139883f * v2);
      const u32 g = toByte(y - 0.394642f * u2 - 0.580622f * v2);
      const u32 b = toByte(y + 2.032062f * u2);
      out[j] = 0xFF000000u | b << 16 | g << 8 | r;
    }
  }
}
