/*
 * Picks each monochrome mode's phosphor colour and works out how much of a dot's glow survives the
 * frames that have passed.
 */
#include "video/Phosphor.h"

#include <cmath>

u32 monochromeColour(i32 mode) {
  switch (static_cast<RenderMode>(mode)) {
    case RenderMode::monoGreen:
      return 0xFF33FF33;
    case RenderMode::monoAmber:
      return 0xFF00B0FF;
    default:
      return 0xFFFFFFFF;
  }
}

float phosphorKeep(i32 mode, int framesElapsed) {
  float perFrame = 0;
  if (mode == static_cast<i32>(RenderMode::monoGreen)) perFrame = 0.85f;
  if (mode == static_cast<i32>(RenderMode::monoAmber)) perFrame = 0.96f;
  if (perFrame == 0) return 0;
  if (framesElapsed == 0) return 1;
  // The per-frame factor compounds: green keeps 0.85 x 0.85 = 0.7225 after 2 frames.
  return std::pow(perFrame, static_cast<float>(framesElapsed));
}
