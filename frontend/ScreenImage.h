#pragma once
// The rendered screen after a capture run: its colour statistics (which tell
// a machine that never drew anything from one that did) and the binary PPM
// screenshot.

#include <cstddef>
#include <string>
#include <vector>

#include "services/OutputFile.h"
#include "services/Types.h"

namespace qelp {

struct ColourStats {
  size_t distinctColours = 0;  // distinct 32-bit pixel values
  size_t differingPixels = 0;  // pixels whose value differs from the top-left one
};

// Counts over width x height pixels 0xAABBGGRR; all alpha bits take part in
// the comparisons. A width or height of 0 or less gives zero counts.
[[nodiscard]] ColourStats colourStats(int width, int height, const u32* pixels);

// A binary PPM (P6, maxval 255) with the red, green and blue bytes of each
// pixel, row by row; empty when the size is negative or there are no pixels
// for a size that has some.
[[nodiscard]] std::vector<u8> ppmBytes(int width, int height, const u32* pixels);

// Writes the PPM of ppmBytes through the one writer of outputs: a regular
// file is replaced whole, a FIFO or device written into. A picture that has
// no PPM fails with "invalid argument".
[[nodiscard]] OutputOutcome writePpm(const std::string& path, int width, int height, const u32* pixels);

}  // namespace qelp
