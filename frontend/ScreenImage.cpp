#include "frontend/ScreenImage.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace qelp {

ColourStats colourStats(int width, int height, const u32* pixels) {
  if (width <= 0 || height <= 0 || pixels == nullptr) return {};
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  const u32 background = pixels[0];
  ColourStats stats;
  stats.differingPixels =
      static_cast<size_t>(std::count_if(pixels, pixels + count, [&](u32 p) { return p != background; }));
  std::vector<u32> sorted(pixels, pixels + count);
  std::sort(sorted.begin(), sorted.end());
  stats.distinctColours = static_cast<size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
  return stats;
}

bool writePpm(const std::string& path, int width, int height, const u32* pixels) {
  if (width < 0 || height < 0) return false;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (count != 0 && pixels == nullptr) return false;

  std::vector<u8> bytes;
  bytes.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    bytes.push_back(static_cast<u8>(pixels[i]));
    bytes.push_back(static_cast<u8>(pixels[i] >> 8));
    bytes.push_back(static_cast<u8>(pixels[i] >> 16));
  }

  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fprintf(file, "P6\n%d %d\n255\n", width, height) > 0;
  if (ok && !bytes.empty()) ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // A full disk often shows only when the buffer is flushed or the file closed.
  ok = std::fflush(file) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

}  // namespace qelp
