#pragma once
// Archives for the archive tests: zip files laid out byte by byte (so that
// every field can be set wrong on purpose), raw deflate data from zlib, and
// the command-line archivers (zip, gzip, 7zz) run on scratch folders.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/Types.h"

namespace qelp::test {

// Raw deflate data (no wrapper) of `data` at zlib level `level`.
std::vector<u8> deflateRaw(const std::vector<u8>& data, int level = 6);

std::vector<u8> bytesOf(const std::string& text);

// One member of a hand-made zip. The recorded sizes and CRC default to the
// true ones; each can be overridden.
struct ZipMember {
  std::string name = {};
  std::vector<u8> data = {};                 // the member's content
  bool deflate = false;                      // method 8 with zlib's data, else stored
  u16 flags = 0;                             // general purpose flags
  std::optional<u16> method = std::nullopt;  // recorded method (default 0 or 8)
  std::optional<u32> crc = std::nullopt;     // recorded CRC-32
  std::optional<u32> packedSize = std::nullopt;
  std::optional<u32> unpackedSize = std::nullopt;
  std::optional<std::vector<u8>> packed =
      std::nullopt;  // the data as stored (default: data, deflated when asked)
};

// Local headers and data, central directory, end record (with `comment`).
std::vector<u8> makeZip(const std::vector<ZipMember>& members, const std::string& comment = "");

// The full path of an archiver, or empty when it is not installed.
std::string archiver(const std::string& name);

// Runs the program with arguments in `folder`; true when it exits 0.
bool runIn(const std::filesystem::path& folder, const std::vector<std::string>& argv);

}  // namespace qelp::test

// Skips the test with a message when an archiver is not installed.
#define QELP_REQUIRE_ARCHIVER(name)                                                        \
  do {                                                                                     \
    if (::qelp::test::archiver(name).empty()) GTEST_SKIP() << name << " is not installed"; \
  } while (0)
