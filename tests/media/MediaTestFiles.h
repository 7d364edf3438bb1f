#pragma once
// Small builders for image files and a log catcher, shared by the media tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "services/Types.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace mediatest {

using Bytes = std::vector<u8>;
using qelp::test::readFileBytes;
using qelp::test::writeFileBytes;

// A 128-byte MacBinary II header with a five-letter name and the given data fork length.
Bytes macBinaryHeader(u32 dataForkLength);

struct TwoImgFields {
  const char* creator = "QELP";
  u16 headerLength = 64;
  u32 format = 0;
  u32 flags = 0;
  u32 blocks = 0;
  u32 dataOffset = 64;
  u32 dataLength = 0;
};
// A 64-byte 2IMG header.
Bytes twoImgHeader(const TwoImgFields& fields);

Bytes concat(std::initializer_list<Bytes> parts);

// `size` bytes from a generator seeded with `seed`: the same for the same seed.
Bytes randomBytes(size_t size, unsigned seed);

// A test with a scratch folder for its image files.
class ImageFileTest : public ::testing::Test {
 protected:
  // Writes `bytes` into the folder as `name`; returns the path.
  std::string file(const std::string& name, const Bytes& bytes) {
    const std::string path = (dir / name).string();
    writeFileBytes(path, bytes);
    return path;
  }

  qelp::test::TempDir dir;
};

// Collects log lines while alive (instead of printing them).
class LogCapture {
 public:
  struct Line {
    int level;
    std::string category;
    std::string message;
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines;
  // Lines whose message contains `text`.
  int count(const std::string& text) const;
};

}  // namespace mediatest
