#pragma once
// The disk-bound benchmarks' disk: a 16-sector DOS-order image whose boot
// sector is the whole-disk reader (tests/disk2/fixtures/disk-reader.s,
// assembled with ca65 when the benchmark starts), reading every track over
// and over.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "services/Types.h"

namespace bench {

// Builds the disk at `work`/reader.dsk; false when the cc65 tools fail or
// the disk cannot be written.
inline bool writeDiskReaderDisk(const std::filesystem::path& work, std::filesystem::path& disk) {
  namespace fs = std::filesystem;
  // The compiler may name this file relative to the build folder.
  const fs::path thisFile =
      fs::path(__FILE__).is_absolute() ? fs::path(__FILE__) : fs::path(QELP_BINARY_DIR) / __FILE__;
  const fs::path fixtures = thisFile.parent_path().parent_path() / "tests/disk2/fixtures";
  const fs::path object = work / "reader.o";
  const fs::path binary = work / "reader.bin";
  const std::string command = "ca65 -o '" + object.string() + "' '" + (fixtures / "disk-reader.s").string() +
                              "' && ld65 -C '" + (fixtures / "slot_page.cfg").string() + "' -o '" +
                              binary.string() + "' '" + object.string() + "'";
  if (std::system(command.c_str()) != 0) return false;
  std::ifstream in(binary, std::ios::binary);
  const std::vector<u8> reader{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (reader.size() != 256) return false;

  // Each sector carries its track number + 1 first, as the reader checks.
  std::vector<u8> image(143360);
  for (size_t sector = 0; sector < 35 * 16; ++sector) {
    for (size_t i = 0; i < 256; ++i)
      image[sector * 256 + i] = static_cast<u8>(i == 0 ? sector / 16 + 1 : sector + i);
  }
  std::copy(reader.begin(), reader.end(), image.begin());
  image[0xFD] = 1;   // read passes forever
  image[0xFE] = 35;  // tracks per pass
  disk = work / "reader.dsk";
  std::ofstream out(disk, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return static_cast<bool>(out);
}

}  // namespace bench
