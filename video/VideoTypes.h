#pragma once
// Settings shared by the renderer's stages.

#include "services/Types.h"

// The renderer's display modes (see VideoRenderer::mode).
enum class RenderMode : i32 {
  colourPatternA = 0,
  colourPatternB = 1,
  colourNibble = 2,
  rgbCard = 3,
  compositeFiltered = 4,
  compositeFilteredTextSharp = 5,
  monoWhite = 6,
  monoGreen = 7,
  monoAmber = 8,
  ntscTable = 9,
};

inline bool isMonochromeMode(i32 mode) { return mode >= 6 && mode <= 8; }
