#pragma once
// Shared by the save tests: the sector writer's parameter block and the
// contents it writes, copies of the shared disk images, runs of
// qelp_headless that write or boot a disk, and reading an image's sectors
// back through the media's own loader and an independent GCR reader.

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../media/GcrTestDecoder.h"
#include "HeadlessRunFixture.h"
#include "media/DiskImage.h"
#include "support/FileContents.h"
#include "support/TestPaths.h"
#include "support/Watchdog.h"

namespace qelp::test {

using Bytes = std::vector<u8>;

inline constexpr std::array<int, 16> dosOrder = {0, 7, 14, 6, 13, 5, 12, 4, 11, 3, 10, 2, 9, 1, 8, 15};
inline constexpr std::array<int, 16> prodosOrder = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};

struct DiskSector {
  int track;
  int physical;
  bool operator<(const DiskSector& o) const {
    return std::pair(track, physical) < std::pair(o.track, o.physical);
  }
};

// Away from the boot tracks, so a saved disk boots exactly as before.
inline const std::vector<DiskSector> sectorsToWrite = {{17, 3}, {20, 0}, {34, 15}, {5, 9}};

// What the sector writer puts into a sector on pass `pass`.
inline Bytes writtenContents(DiskSector s, unsigned pass) {
  Bytes data(256);
  for (int i = 4; i < 256; ++i) data[i] = static_cast<u8>(s.track * 5 + s.physical * 11 + pass + i * 3);
  data[0] = static_cast<u8>(s.track);
  data[1] = static_cast<u8>(s.physical);
  data[2] = static_cast<u8>(pass);
  data[3] = static_cast<u8>(pass >> 8);
  return data;
}

// The pass a sector holds when it is one of the writer's, else 0.
inline unsigned writerPass(const Bytes& data, DiskSector s) {
  if (data.size() != 256 || data[0] != s.track || data[1] != s.physical) return 0;
  const unsigned pass = data[2] | data[3] << 8;
  return pass != 0 && data == writtenContents(s, pass) ? pass : 0;
}

// spoilChecksums: every data field's checksum is wrong; announcePasses: after
// each pass the writer selects drive 2 and then drive 1, which --trace-disk
// shows once the pass is on the disk; stayAfterPasses: the writer never
// exits, so only the budget or a signal ends the run.
enum class WriterFlags : u8 { none = 0, spoilChecksums = 1, announcePasses = 2, stayAfterPasses = 4 };
inline WriterFlags operator|(WriterFlags a, WriterFlags b) {
  return static_cast<WriterFlags>(static_cast<u8>(a) | static_cast<u8>(b));
}

// The writer's pause after a pass, in which a background save comes: calls
// of the Monitor's WAIT with A = $FF, 166,018 cycles each (0.16 s of the
// real machine). A save comes after a second of quiet on the host's clock;
// 2,500 calls are 415 M cycles, some 2.6 s on a host that emulates at
// 160 MHz, and longer on a slower or busier one.
inline constexpr unsigned quietWaits = 2500;

// How long a run whose writer pauses `idleWaits` such calls may take, by the
// work its guest does rather than by how fast this host does it: the pauses
// as long as the real machine would take for them (no host emulates
// slower), and the usual cap for the rest of the run. ctest's own time
// limit stays the last word on a run that hangs.
inline std::chrono::milliseconds capForWriterPauses(unsigned idleWaits) {
  constexpr double cyclesPerWait = 166018;
  constexpr double realMachineHz = 1022727;
  const auto pauses =
      std::chrono::milliseconds(static_cast<long long>(idleWaits * cyclesPerWait / realMachineHz * 1000));
  return std::chrono::duration_cast<std::chrono::milliseconds>(waitCap) + pauses * sanitizerSlowdown;
}

// The parameter block at $6F00: `passes` over `sectors` (0 = for ever), with
// `idleWaits` calls of the Monitor's WAIT after each pass.
inline Bytes writerParams(unsigned passes, const std::vector<DiskSector>& sectors,
                          WriterFlags flags = WriterFlags::none, unsigned idleWaits = 0) {
  Bytes params = {static_cast<u8>(passes), static_cast<u8>(passes >> 8), static_cast<u8>(sectors.size()),
                  static_cast<u8>(flags),  static_cast<u8>(idleWaits),   static_cast<u8>(idleWaits >> 8)};
  for (const DiskSector& s : sectors) {
    params.push_back(static_cast<u8>(s.track));
    params.push_back(static_cast<u8>(s.physical));
  }
  return params;
}

// How often `what` occurs in `text` (a line in a program's standard error).
inline int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline std::filesystem::path shared(const std::string& relative) { return testdataDir() / relative; }

// A copy of the DOS 3.3 master WOZ that may be written: its INFO chunk says
// write-protected, as the original floppy's notch did.
inline Bytes writableWoz(Bytes woz) {
  woz[12 + 8 + 2] = 0;
  const u32 crc = crc32(woz.data() + 12, woz.size() - 12);
  for (int i = 0; i < 4; ++i) woz[8 + static_cast<size_t>(i)] = static_cast<u8>(crc >> (8 * i));
  return woz;
}

// Every sector of a nibble or WOZ image that reads cleanly, by track and
// physical sector, as the image mounts with our loader.
inline std::map<DiskSector, Bytes> readSectors(const DiskImage& image) {
  std::map<DiskSector, Bytes> sectors;
  for (int t = 0; t < DiskImage::trackCount; ++t) {
    // A CNib2 track is a circle of 6,384 nibbles.
    const int length = image.isCNib2 ? 6384 : 6656;
    const Bytes nibbles = image.isWoz
                              ? gcrtest::nibblesOfCells(image.quarterTrackBits[static_cast<size_t>(4 * t)])
                              : Bytes(image.trackNibbles(t), image.trackNibbles(t) + length);
    for (const auto& [n, found] :
         gcrtest::decodeTrack(nibbles.data(), static_cast<int>(nibbles.size()), false)) {
      if (found.address.track == t) sectors[{t, n}] = Bytes(found.data.begin(), found.data.end());
    }
  }
  return sectors;
}

inline std::unique_ptr<DiskImage> mountForReading(const std::filesystem::path& path) {
  auto image = std::make_unique<DiskImage>();
  image->writeBackEnabled = false;
  EXPECT_TRUE(image->load(path.string())) << image->lastError;
  return image;
}

class DiskSaveRun : public HeadlessRunFixture {
 protected:
  // A boot PROM the fixture ROM does not take for one, so that it waits for
  // a key and the loaded program runs instead of a boot.
  std::string noBootProm() {
    const std::filesystem::path path = dir / "noboot.rom";
    if (!std::filesystem::exists(path)) writeFileBytes(path, Bytes(256, 0x60));
    return path.string();
  }

  // The 341-0028 sequencer PROM in the data home, so that the card runs its
  // logic state sequencer on every disk.
  void useSequencerProm() {
    std::filesystem::create_directories(dir / "appdata/QELP/roms");
    std::filesystem::copy_file(shared(sequencerProm), dir / "appdata/QELP/roms/diskii_p6.rom",
                               std::filesystem::copy_options::overwrite_existing);
  }
  static constexpr const char* sequencerProm = "roms/disk2/341-0028_P6_sequencer_16sector.bin";

  std::vector<std::string> writerArgs(const std::string& disk, const Bytes& params,
                                      const std::string& paramsName = "params.bin") {
    writeFileBytes(dir / paramsName, params);
    return {"--rom",       fixtureRom,
            "--prom",      noBootProm(),
            "--disk",      disk,
            "--test-port", "7",
            "--load",      std::string("0x6000:") + QELP_E2E_SECTOR_WRITER,
            "--load",      "0x6F00:" + (dir / paramsName).string()};
  }

  ProgramResult writeSectors(const std::string& disk, const Bytes& params) {
    return headless(writerArgs(disk, params));
  }

  // The register line after booting `disk` to `until` with the built-in boot PROM.
  std::string bootRegisters(const std::string& disk, const std::string& until) {
    const ProgramResult result =
        headless({"--rom", fixtureRom, "--disk", disk, "--until", until, "--registers"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
  }
};

}  // namespace qelp::test
