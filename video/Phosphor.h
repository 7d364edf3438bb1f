#pragma once
// Monochrome monitors: one phosphor colour, and for green and amber tubes an
// afterglow that fades a dot over the following frames.

#include "services/Types.h"
#include "video/VideoTypes.h"

// The phosphor colour of a mode, also used for its text; white for modes
// without a phosphor of their own.
u32 monochromeColour(i32 mode);

// Fraction of a dot's glow kept after `framesElapsed` frames (1 when no
// frame passed, 0 for the white tube, which has no afterglow).
float phosphorKeep(i32 mode, int framesElapsed);

// A dot's new glow (0-255): lit dots are at full level, dark ones keep
// what remains of their previous level.
inline u8 phosphorLevel(bool lit, u8 previousLevel, float keep) {
  const u32 faded = static_cast<u32>(static_cast<float>(previousLevel) * keep);
  const u32 level = lit ? 255u : faded;
  return static_cast<u8>(level > 255 ? 255 : level);
}

// The pixel of the phosphor `colour` glowing at `level`.
inline u32 phosphorPixel(u32 colour, u8 level) {
  auto scale = [level](u32 c) { return (c * level + 127) / 255; };
  return 0xFF000000u | scale((colour >> 16) & 0xFF) << 16 | scale((colour >> 8) & 0xFF) << 8 |
         scale(colour & 0xFF);
}
