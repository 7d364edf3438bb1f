/*
 * Builds three lookup tables once by stepping a simulated filter chain over every 12-dot history
 * at each of the 4 subcarrier phases. Lines are then decoded by indexing a table with a rolling
 * history of the last 12 dots. decodeNtscFrame calls decodeNtscLine for each line; for variant 1
 * it decodes each line twice and keeps the unblended result to blend into the next line.
 */
#include "video/NtscDecoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using Table = std::array<u32, ntscPhases * ntscHistories>;

// Each dot is two samples at the 28.6 MHz simulation rate, so 24 samples
// cover the 12 dots of a history and a sample is an eighth of a colour
// clock (pi / 4 of subcarrier phase).
constexpr double dotScale = 7.614490548;

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

u32 packPixel(double r, double g, double b) {
  const u32 red = static_cast<u32>(clamp01(r) * 255);
  const u32 green = static_cast<u32>(clamp01(g) * 255);
  const u32 blue = static_cast<u32>(clamp01(b) * 255);
  return 0xFF000000u | blue << 16 | green << 8 | red;
}

u32 grey(u32 level) { return 0xFF000000u | level << 16 | level << 8 | level; }

// Uses the standard YIQ-to-RGB matrix; packPixel clamps each channel and then truncates rather
// than rounds.
u32 yiqPixel(double y, double i, double q) {
  return packPixel(y + 0.956 * i + 0.621 * q, y - 0.272 * i - 0.647 * q, y - 1.105 * i + 1.702 * q);
}

// The filter chain of the simulated decoder: a low-pass front end (g), a
// chroma band-pass (u), two luma paths (Ya: low-pass; Yb: the signal with
// the chroma band taken out) and the I/Q demodulator.
struct DecoderState {
  double x1 = 0, x2 = 0;
  double g1 = 0, g2 = 0;
  double t1 = 0, t2 = 0;
  double u1 = 0, u2 = 0;
  double h1 = 0, h2 = 0;
  double n1 = 0, n2 = 0;
  double ya1 = 0, ya2 = 0;
  double yb1 = 0, yb2 = 0;
};

struct Tables {
  std::array<std::unique_ptr<Table>, 3> variants;
};

Tables buildNtscTables() {
  Tables tables;
  for (auto& table : tables.variants) table = std::make_unique<Table>();
  DecoderState s;
  for (int phase = 0; phase < ntscPhases; ++phase) {
    // The angle starts at the phase's quarter turn plus an eighth and advances an eighth of a turn
    // per sample, so 8 samples, or 4 dots, make one subcarrier cycle.
    double angle = phase * std::numbers::pi / 2 + std::numbers::pi / 4;
    for (int history = 0; history < ntscHistories; ++history) {
      double i = 0, q = 0, ya = 0, yb = 0;
      // Bits run from 11 down to 0, oldest dot first, so the newest dot is fed in last, matching
      // decodeNtscLine, which shifts the newest dot into bit 0.
      for (int bit = 11; bit >= 0; --bit) {
        const double x = ((history >> bit) & 1) / dotScale;
        for (int sample = 0; sample < 2; ++sample) {
          const double g = x + 2 * s.x1 + s.x2 - 0.2718798058 * s.g2 + 0.7465656072 * s.g1;
          const double t = g / 7.438011255;
          const double u = t - s.t2 - 0.7318893645 * s.u2 + 1.2336442711 * s.u1;
          const double h = g / 13.7133157;
          const double n = (g - u) / 13.7133157;
          ya = h + 2 * s.h1 + s.h2 - 0.3961075449 * s.ya2 + 1.1044202472 * s.ya1;
          yb = n + 2 * s.n1 + s.n2 - 0.3961075449 * s.yb2 + 1.1044202472 * s.yb1;
          i += (std::cos(angle) * 2 * u - i) * 0.125;
          q += (std::sin(angle) * 2 * u - q) * 0.125;
          s.x2 = s.x1, s.x1 = x;
          s.g2 = s.g1, s.g1 = g;
          s.t2 = s.t1, s.t1 = t;
          s.u2 = s.u1, s.u1 = u;
          s.h2 = s.h1, s.h1 = h;
          s.n2 = s.n1, s.n1 = n;
          s.ya2 = s.ya1, s.ya1 = ya;
          s.yb2 = s.yb1, s.yb1 = yb;
          angle += std::numbers::pi / 4;
        }
      }
      const int nibble = history & 0x0F;
      const size_t entry = static_cast<size_t>(phase) * ntscHistories + static_cast<size_t>(history);
      u32 variant0 = 0, variant1 = 0, variant2 = 0;
      // Only the last four dots decide the pure cases. All lit gives white and none lit gives
      // black in every variant, whatever the older 8 dots were.
      if (nibble == 15) {
        variant0 = variant1 = variant2 = grey(255);
      } else if (nibble == 0) {
        variant0 = variant1 = variant2 = grey(0);
      } else {
        variant0 = yiqPixel(ya, i, q);
        variant1 = yiqPixel(yb, i, q);
        variant2 = yiqPixel(ya, i * 1.6, q * 1.6);
      }
      // The two solid 4-dot patterns show as flat greys on a real set.
      if (nibble == 5) variant0 = grey(131);
      // These overrides come after the decode, so variants 1 and 2 keep their decoded colour for
      // these patterns.
      if (nibble == 10) variant0 = grey(120);
      (*tables.variants[0])[entry] = variant0;
      (*tables.variants[1])[entry] = variant1;
      (*tables.variants[2])[entry] = variant2;
    }
  }
  return tables;
}

const Tables& tables() {
  static const Tables built = buildNtscTables();
  return built;
}

u32 blendChannel(u32 previous, u32 own, int shift) {
  // Adds 2 before the shift to round: previous 0 and own 255 give (0 + 765 + 2) >> 2 = 191.
  return (((previous >> shift) & 0xFF) + 3 * ((own >> shift) & 0xFF) + 2) >> 2;
}

}  // namespace

const u32* ntscTable(int variant) {
  const int index = (variant == 1 || variant == 2) ? variant : 0;
  return tables().variants[static_cast<size_t>(index)]->data();
}

u32 decodeNtscLine(const u8* dots, u32* out, int count, int variant, const u32* previous, bool blend,
                   int phase) {
  const u32* table = ntscTable(variant);
  u32 history = 0;
  for (int i = 0; i < count; ++i) {
    // The history keeps 12 bits with the newest dot in bit 0, and dots before the line's start
    // count as dark.
    history = ((history << 1) & 0xFFF) | (dots[i] != 0 ? 1u : 0u);
    // The double modulo keeps the phase index in 0-3 for a negative phase: phase -1 at dot 0 gives
    // ((-1 % 4) + 4) % 4 = 3.
    out[i] = table[static_cast<size_t>(((i + phase) % 4 + 4) % 4) * ntscHistories + history];
  }
  if (variant == 1 && previous != nullptr && blend) {
    for (int i = 0; i < count; ++i) {
      out[i] = 0xFF000000u | blendChannel(previous[i], out[i], 16) << 16 |
               blendChannel(previous[i], out[i], 8) << 8 | blendChannel(previous[i], out[i], 0);
    }
  }
  return history;
}

void decodeNtscFrame(const u8* dots, u32* pixels, int count, int lines, int variant, int phaseDefault,
                     const u8* phases) {
  if (count <= 0 || lines <= 0) return;
  const size_t width = static_cast<size_t>(count);
  if (variant != 1) {
    for (int line = 0; line < lines; ++line) {
      const int phase = phases != nullptr ? phases[line] : phaseDefault;
      decodeNtscLine(dots + width * static_cast<size_t>(line), pixels + width * static_cast<size_t>(line),
                     count, variant, nullptr, false, phase);
    }
    return;
  }
  // Each line mixes in a quarter of the unblended decode of the line above.
  std::vector<u32> above(width, 0xFF000000u), own(width);
  for (int line = 0; line < lines; ++line) {
    const int phase = phases != nullptr ? phases[line] : phaseDefault;
    const u8* lineDots = dots + width * static_cast<size_t>(line);
    decodeNtscLine(lineDots, own.data(), count, variant, nullptr, false, phase);
    decodeNtscLine(lineDots, pixels + width * static_cast<size_t>(line), count, variant, above.data(), true,
                   phase);
    // The swap makes this line's unblended decode the next line's `above`, and the next decode
    // overwrites the old buffer.
    above.swap(own);
  }
}
