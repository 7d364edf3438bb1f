#pragma once
// A 16-bit stereo PCM file read by its published layout, for the tests that
// look at what --wav recorded sample by sample.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "services/Types.h"
#include "support/FileContents.h"

namespace qelp::test {

struct StereoFile {
  std::vector<int> left;
  std::vector<int> right;
};

inline u32 u32At(const std::vector<u8>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<u32>(bytes[at + 3]) << 24;
}

// The frames' left and right samples, after checking that the header's
// sizes fit the file.
inline StereoFile readStereoWav(const std::filesystem::path& path) {
  const std::vector<u8> bytes = readFileBytes(path);
  StereoFile file;
  EXPECT_GE(bytes.size(), 44u);
  if (bytes.size() < 44) return file;
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(u32At(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(u32At(bytes, 40), bytes.size() - 44);
  for (size_t at = 44; at + 4 <= bytes.size(); at += 4) {
    file.left.push_back(static_cast<i16>(bytes[at] | bytes[at + 1] << 8));
    file.right.push_back(static_cast<i16>(bytes[at + 2] | bytes[at + 3] << 8));
  }
  return file;
}

}  // namespace qelp::test
