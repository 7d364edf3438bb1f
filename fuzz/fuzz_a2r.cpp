// A2R flux captures over arbitrary bytes, converted to WOZ 2. Beyond not
// crashing: a refusal is one of the converter's messages, and every WOZ
// made is a well-formed WOZ 2 file (CRC, chunks, block-aligned track
// entries, the FLUX chunk where INFO says) that our WOZ loader mounts.
//
// The loader judges content as well as form: it takes a medium only with a
// usable whole track, and tracks and files only up to its limits (a track
// of at most 1 MiB of flux bytes, a revolution of a few seconds, a file of
// 16 MiB). A capture can give no whole track at all (only half tracks) or
// revolutions far longer than a disk's turn (huge A2R 3 resolutions), and
// the converter writes them as they are. So a refusal by the loader is
// accepted only when the WOZ holds no whole track within those limits; a
// WOZ of at most 4 MiB with one such track (the load budget cannot run out
// then) must mount.

#include <span>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "acquire/A2rFluxConverter.h"
#include "core/ByteStream.h"
#include "core/Crc32.h"
#include "media/DiskImage.h"

namespace {

constexpr u64 modestBytes = 1'048'576;        // flux bytes of a track the loader surely takes
constexpr u64 modestRevolution = 16'000'000;  // 2 s of 125 ns ticks
constexpr u64 modestFile = 4 * 1'048'576;

bool isConverterMessage(const std::string& error) {
  static const char* const messages[] = {"not an A2R 2 or A2R 3 flux capture",
                                         "A2R chunk runs past the end of the file",
                                         "A2R STRM capture truncated",
                                         "A2R capture resolution is zero",
                                         "A2R RWCP capture damaged",
                                         "A2R SLVD track damaged",
                                         "A2R capture truncated",
                                         "this A2R is a 3.5-inch capture; QELP converts 5.25-inch ones",
                                         "the A2R holds no timing capture QELP can loop",
                                         "the A2R's tracks do not fit in a WOZ 2 file"};
  for (const char* message : messages)
    if (error == message) return true;
  return error.starts_with("this A2R is not an Apple 5.25-inch capture (drive type ");
}

// Checks the layout and returns whether some whole track is modest.
bool checkLayout(const std::vector<u8>& woz) {
  FUZZ_CHECK(woz.size() >= 1536 + 168 && woz.size() % 512 == 168, "the file is blocks and a FLUX chunk");
  FUZZ_CHECK(std::string(woz.begin(), woz.begin() + 4) == "WOZ2", "the magic");
  FUZZ_CHECK(readU32LE(woz.data() + 8) == crc32(woz.data() + 12, woz.size() - 12), "the CRC-32");
  FUZZ_CHECK(woz[20] == 3 && woz[21] == 1 && woz[57] == 1 && woz[59] == 32, "INFO's fixed fields");
  const u64 fluxBlock = readU16LE(woz.data() + 66);
  FUZZ_CHECK(fluxBlock * 512 + 168 == woz.size(), "INFO names the FLUX chunk's block");
  FUZZ_CHECK(std::string(woz.begin() + static_cast<ptrdiff_t>(fluxBlock * 512),
                         woz.begin() + static_cast<ptrdiff_t>(fluxBlock * 512 + 4)) == "FLUX",
             "the FLUX chunk");
  FUZZ_CHECK(readU32LE(woz.data() + 252) == fluxBlock * 512 - 256, "the TRKS size");
  u64 next = 3;
  u64 largest = 0;
  std::vector<u64> revolution(160, 0);
  std::vector<u64> bytes(160, 0);
  for (size_t k = 0; k < 160; ++k) {
    const u8* entry = woz.data() + 256 + k * 8;
    const u64 start = readU16LE(entry);
    const u64 blocks = readU16LE(entry + 2);
    const u64 count = readU32LE(entry + 4);
    if (start == 0) {
      FUZZ_CHECK(blocks == 0 && count == 0, "an unused entry is zero");
      continue;
    }
    FUZZ_CHECK(start == next && count > 0 && blocks == (count + 511) / 512, "tracks follow block by block");
    next += blocks;
    largest = std::max(largest, blocks);
    bytes[k] = count;
    for (u64 i = 0; i < count; ++i) revolution[k] += woz[start * 512 + i];
  }
  FUZZ_CHECK(next == fluxBlock, "the FLUX chunk follows the last track");
  FUZZ_CHECK(readU16LE(woz.data() + 64) == largest && readU16LE(woz.data() + 68) == largest, "largest track");
  bool modest = false;
  const u8* map = woz.data() + fluxBlock * 512 + 8;
  for (int q = 0; q < 160; ++q) {
    if (map[q] == 0xFF) continue;
    FUZZ_CHECK(map[q] < 160 && bytes[map[q]] > 0, "the map names a written entry");
    if (q % 4 == 0 && bytes[map[q]] <= modestBytes && revolution[map[q]] <= modestRevolution) modest = true;
  }
  return modest && woz.size() <= modestFile;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  std::vector<u8> woz;
  std::string description;
  std::string error;
  if (!A2rFluxConverter::toWoz(std::span<const u8>(data, size), woz, description, error)) {
    FUZZ_CHECK(isConverterMessage(error), "a refusal is one of the converter's messages");
    return 0;
  }
  FUZZ_CHECK(description.starts_with("A2R ") && description.find(" flux capture: ") == 5, "the description");
  const bool mustMount = checkLayout(woz);
  DiskImage disk;
  if (disk.loadWoz(woz, "fuzz.woz")) {
    FUZZ_CHECK(disk.damageNote.find("CRC") == std::string::npos, "the CRC is right");
    return 0;
  }
  FUZZ_CHECK(!mustMount, "a WOZ with a modest whole track mounts");
  FUZZ_CHECK(disk.lastError == "WOZ file has no usable whole tracks" ||
                 disk.lastError == "WOZ payload truncated or too large",
             "the loader refuses only what it cannot hold");
  return 0;
}
