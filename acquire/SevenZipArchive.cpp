#include "acquire/SevenZipArchive.h"

#include <algorithm>
#include <array>

bool isSevenZip(std::span<const u8> bytes) {
  static constexpr std::array<u8, 6> signature = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  return bytes.size() >= signature.size() && std::equal(signature.begin(), signature.end(), bytes.begin());
}
