// The Disk II card on the real CPU and Memory with the fixture system ROM,
// which jumps to $C600 at reset when slot 6 holds a Disk II boot PROM: a test
// disk whose boot sector reads whole tracks through the PROM's own reader
// boots with the built-in PROM and with the real 341-0027, and ProDOS 2.4.2's
// boot block loads the PRODOS file.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "DiskIIMachine.h"
#include "core/M6502.h"
#include "core/Memory.h"
#include "disk2/DiskIICard.h"
#include "support/FileContents.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace {

using Bytes = std::vector<u8>;
using disk2test::SequencerMachine;
using qelp::test::readFileBytes;
using qelp::test::writeFileBytes;

constexpr u16 readerHalt = 0x08FA;
constexpr u16 readerResult = 0x0900;
constexpr u16 readerLastTrack = 0x0902;
constexpr size_t readerRepeatOffset = 0xFD;
constexpr size_t readerTracksOffset = 0xFE;
constexpr u8 readerPassed = 0xA5;
constexpr size_t sectorBytes = 256;
constexpr size_t sectorsPerTrack = 16;
constexpr size_t tracks = 35;

// A DOS-order image whose every sector starts with its track + 1 and its
// logical sector, followed by a pattern of both; the reader (a fixture's boot
// sector) boots from track 0, sector 0.
Bytes readerDisk(const std::string& reader, u8 tracksPerPass) {
  Bytes image(tracks * sectorsPerTrack * sectorBytes);
  for (size_t t = 0; t < tracks; ++t) {
    for (size_t s = 0; s < sectorsPerTrack; ++s) {
      u8* sector = &image[(t * sectorsPerTrack + s) * sectorBytes];
      sector[0] = static_cast<u8>(t + 1);
      sector[1] = static_cast<u8>(s);
      for (size_t i = 2; i < sectorBytes; ++i) sector[i] = static_cast<u8>(t * 7 + s * 13 + i);
    }
  }
  const Bytes bootSector = readFileBytes(std::string(QELP_DISK2_FIXTURE_DIR "/") + reader + ".bin");
  EXPECT_EQ(bootSector.size(), sectorBytes);
  std::copy(bootSector.begin(), bootSector.end(), image.begin());
  image[readerRepeatOffset] = 0;
  image[readerTracksOffset] = tracksPerPass;
  return image;
}

// The machine with a boot PROM file, or the built-in PROM when `promFile` is empty.
struct DiskMachine : SequencerMachine {
  DiskMachine(const std::string& promFile, const std::string& diskPath)
      : SequencerMachine(diskPath, [&](DiskIICard& disk2) {
          if (!promFile.empty()) {
            std::string error;
            EXPECT_TRUE(disk2.loadBootProm(promFile, error)) << error;
          }
        }) {
    EXPECT_TRUE(romLoaded) << qelp::test::binaryDir() / "tools/fixture-rom/fixture-iiplus-own.rom";
    EXPECT_TRUE(diskInserted) << card->lastError(0);
    if (cpu->PC >= 0xFF00) cpu->PC = 0xC600;
  }
};

// The reader's buffer holds the 16 sectors of the last track read, each the
// image's copy of a different logical sector of that track.
void expectLastTrackInMemory(const DiskMachine& machine, const Bytes& image, size_t track) {
  std::set<size_t> found;
  for (size_t page = 0; page < sectorsPerTrack; ++page) {
    std::array<u8, sectorBytes> read{};
    for (size_t i = 0; i < sectorBytes; ++i)
      read[i] = machine.memory->peek(static_cast<u16>(0x1000 + page * 256 + i));
    for (size_t s = 0; s < sectorsPerTrack; ++s) {
      const u8* expected = &image[(track * sectorsPerTrack + s) * sectorBytes];
      if (std::equal(read.begin(), read.end(), expected)) found.insert(s);
    }
  }
  EXPECT_EQ(found.size(), sectorsPerTrack) << "every logical sector of track " << track << " arrived intact";
}

// The card's built-in boot PROM, or a real one from the public test material.
struct BootProm {
  const char* name;
  const char* material;  // path under the test material; nullptr for the built-in PROM
  u8 readerTracks;       // tracks the whole-track reader takes within its budget
};

void PrintTo(const BootProm& prom, std::ostream* out) { *out << prom.name; }

const BootProm bootProms[] = {
    {"BuiltIn", nullptr, 35},
    {"P5_341_0027", "roms/disk2/341-0027_P5_boot_16sector.bin", 4},
};

class DiskIIBoot : public testing::TestWithParam<BootProm> {
 protected:
  void SetUp() override {
    if (GetParam().material) QELP_REQUIRE_TESTDATA(GetParam().material);
  }
  // The PROM file the machine loads; empty for the built-in one.
  static std::string promFile() {
    return GetParam().material ? (qelp::test::testdataDir() / GetParam().material).string() : std::string();
  }
};

INSTANTIATE_TEST_SUITE_P(Proms, DiskIIBoot, testing::ValuesIn(bootProms),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DiskIIBoot, TrackReaderReadsTheDiskThroughTheBootProm) {
  const u8 tracksPerPass = GetParam().readerTracks;
  qelp::test::TempDir dir;
  const Bytes image = readerDisk("track-reader", tracksPerPass);
  writeFileBytes(dir / "reader.dsk", image);
  DiskMachine machine(promFile(), (dir / "reader.dsk").string());

  ASSERT_TRUE(machine.runTo(readerHalt, 200'000'000)) << "stopped at $" << std::hex << machine.cpu->PC;
  EXPECT_EQ(machine.memory->peek(readerResult), readerPassed) << "every sector showed its own track";
  EXPECT_EQ(machine.memory->peek(readerLastTrack), tracksPerPass - 1);
  EXPECT_EQ(machine.card->headQuarterTrack[0], 4 * (tracksPerPass - 1));
  expectLastTrackInMemory(machine, image, tracksPerPass - 1u);
}

// A reader of its own in RAM, as a disk operating system has, takes every
// sector of every track as it passes under the head, with intact checksums.
TEST_P(DiskIIBoot, ReaderInRamReadsEverySectorOfEveryTrack) {
  qelp::test::TempDir dir;
  writeFileBytes(dir / "reader.dsk", readerDisk("disk-reader", tracks));
  DiskMachine machine(promFile(), (dir / "reader.dsk").string());
  ASSERT_TRUE(machine.runTo(readerHalt, 40'000'000)) << "stopped at $" << std::hex << machine.cpu->PC;
  EXPECT_EQ(machine.memory->peek(readerResult), readerPassed);
  EXPECT_EQ(machine.memory->peek(readerLastTrack), tracks - 1);
  EXPECT_EQ(machine.card->headQuarterTrack[0], 4 * static_cast<int>(tracks - 1));
  EXPECT_LT(machine.memory->cycleCounter, 35u * 3 * 212'992) << "about a revolution per track";
}

// ProDOS's boot block reads the volume directory, finds PRODOS, loads it at
// $2000 block by block through the index block, and jumps to $2000 (its
// failure path prints a message and loops at $094D instead). It also copies
// the PROM's read routine and patches it, so the built-in PROM must keep
// the real one's layout there.
TEST_P(DiskIIBoot, ProDosBootBlockLoadsProDosAt2000) {
  QELP_REQUIRE_TESTDATA("disks/525/ProDOS_2_4_2.po");
  const auto path = qelp::test::testdataDir() / "disks/525/ProDOS_2_4_2.po";
  const Bytes volume = readFileBytes(path);
  ASSERT_EQ(volume.size(), 143360u);
  auto block = [&volume](size_t n) { return &volume[n * 512]; };

  // The PRODOS entry of the volume directory (blocks chained from block 2),
  // and the data blocks its index block lists.
  const u8* entry = nullptr;
  for (size_t n = 2; n != 0 && n < 280 && !entry; n = block(n)[2] | block(n)[3] << 8) {
    for (size_t offset = 4; offset + 39 <= 512; offset += 39) {
      const u8* e = block(n) + offset;
      if ((e[0] & 0x0F) == 6 && std::string(reinterpret_cast<const char*>(e + 1), 6) == "PRODOS") entry = e;
    }
  }
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry[0] >> 4, 2) << "PRODOS is a sapling file";
  const u8* index = block(entry[0x11] | entry[0x12] << 8);
  // The loader stops at the first hole in the index (this file's last block
  // is sparse), so that is what arrives at $2000.
  const size_t eof = entry[0x15] | entry[0x16] << 8 | entry[0x17] << 16;
  Bytes file;
  for (size_t i = 0; file.size() < eof && (index[i] | index[256 + i]) != 0; ++i) {
    const u8* data = block(index[i] | index[256 + i] << 8);
    file.insert(file.end(), data, data + 512);
  }
  ASSERT_GE(file.size(), 32u * 512) << "the PRODOS file has its usual size";

  DiskMachine machine(promFile(), path.string());
  ASSERT_TRUE(machine.runTo(0x2000, 60'000'000)) << "stopped at $" << std::hex << machine.cpu->PC;
  for (size_t i = 0; i < file.size(); ++i) {
    ASSERT_EQ(machine.memory->peek(static_cast<u16>(0x2000 + i)), file[i]) << "PRODOS byte " << i;
  }
}

}  // namespace
