/*
 * Derives colour statistics and PPM bytes from a 32-bit pixel buffer. writePpm turns an empty
 * ppmBytes result into an invalid-argument outcome and otherwise passes the bytes to
 * writeOutputWhole.
 */
#include "frontend/ScreenImage.h"

#include <algorithm>
#include <string>
#include <vector>

namespace qelp {

ColourStats colourStats(int width, int height, const u32* pixels) {
  if (width <= 0 || height <= 0 || pixels == nullptr) return {};
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  const u32 background = pixels[0];
  ColourStats stats;
  stats.differingPixels =
      static_cast<size_t>(std::count_if(pixels, pixels + count, [&](u32 p) { return p != background; }));
  // Distinct colours are counted on a sorted copy, so the caller's pixels stay untouched. For
  // example, {5,3,5,3} sorts to {3,3,5,5}, and unique leaves 2 values at the front.
  std::vector<u32> sorted(pixels, pixels + count);
  std::sort(sorted.begin(), sorted.end());
  stats.distinctColours = static_cast<size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
  return stats;
}

std::vector<u8> ppmBytes(int width, int height, const u32* pixels) {
  if (width < 0 || height < 0) return {};
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (count != 0 && pixels == nullptr) return {};
  const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<u8> bytes(header.begin(), header.end());
  bytes.reserve(header.size() + count * 3);
  for (size_t i = 0; i < count; ++i) {
    // The low byte comes first, so pixel 0xFF112233 yields the bytes 0x33, 0x22, 0x11, and its
    // alpha byte is dropped.
    bytes.push_back(static_cast<u8>(pixels[i]));
    bytes.push_back(static_cast<u8>(pixels[i] >> 8));
    bytes.push_back(static_cast<u8>(pixels[i] >> 16));
  }
  return bytes;
}

OutputOutcome writePpm(const std::string& path, int width, int height, const u32* pixels) {
  const std::vector<u8> bytes = ppmBytes(width, height, pixels);
  // A produced PPM always carries its header, so an empty vector can only mean a refused size or
  // missing pixels.
  if (bytes.empty()) {
    OutputOutcome refused;
    refused.error.code = std::make_error_code(std::errc::invalid_argument);
    return refused;
  }
  return writeOutputWhole(path, bytes.data(), bytes.size(), {.keptExtension = ".ppm"});
}

}  // namespace qelp
