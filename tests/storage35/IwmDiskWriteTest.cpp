// Sectors written through the IWM as a driver writes them (asynchronous,
// handshaking, after the sector's address field): into a block image they
// change that block only; into a capture they become flux that reads back
// and is saved as a capture the tests' reader accepts.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "CaptureTestFiles.h"
#include "Disk35TestDisks.h"
#include "Gcr35Reference.h"
#include "IwmTestReader.h"
#include "PythonCheck.h"
#include "support/FileContents.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace qelp::test {
namespace {

constexpr int format800K = 0x22;

Block newData() {
  Block b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(0xA5 ^ (i * 7));
  return b;
}

Block blockOf(Disk35Image& image, unsigned block) {
  Block b{};
  EXPECT_TRUE(image.readBlock(block, b.data()));
  return b;
}

// Finds the sector's address field and writes its data field.
void writeSector(Disk35Rig& rig, IwmTestReader& reader, int track, int side, int sector, const Block& data) {
  const u64 revolution = static_cast<u64>(rig.drive.revolutionPeriod(track, side));
  ASSERT_TRUE(reader.findAddress(track, side, sector, 2 * revolution));
  reader.writeBytes(sectorDataFieldBytes(track, side, sector, format800K, data.data()));
}

TEST(IwmDiskWrite, ASectorIntoABlockImageChangesThatBlockOnly) {
  Disk35Rig rig;
  ASSERT_TRUE(rig.image.mount(plainDisk(1600, 3)));
  IwmTestReader reader(rig.iwm, &rig.mux);
  reader.start();
  const std::vector<u8> before = rig.image.blocks;
  writeSector(rig, reader, 5, 1, 3, newData());
  const unsigned written = static_cast<unsigned>(rig.image.blockIndex(5, 1, 3));
  EXPECT_EQ(blockOf(rig.image, written), newData());
  for (unsigned block = 0; block < 1600; ++block) {
    if (block == written) continue;
    ASSERT_TRUE(std::equal(before.begin() + 512 * block, before.begin() + 512 * (block + 1),
                           rig.image.blocks.begin() + 512 * block))
        << "block " << block;
  }
  // And the track still reads whole, with the new sector.
  const std::vector<ReferenceSector> sectors = reader.readTrack(5, 1, 2 * 143'038);
  EXPECT_EQ(sectors.size(), 12u);
  for (const ReferenceSector& s : sectors) {
    if (s.sector == 3) {
      EXPECT_EQ(s.data, newData());
    }
  }
}

// The sectors of a track side read through a fresh IWM and drive.
std::vector<ReferenceSector> readThroughIwm(Disk35Rig& rig, int track, int side) {
  IwmTestReader reader(rig.iwm, &rig.mux);
  reader.start();
  return reader.readTrack(track, side, static_cast<u64>(rig.drive.revolutionPeriod(track, side)));
}

// The written sector among a track's sectors, or none.
const ReferenceSector* sectorIn(const std::vector<ReferenceSector>& sectors, int sector) {
  for (const ReferenceSector& s : sectors) {
    if (s.sector == sector) return &s;
  }
  return nullptr;
}

TEST(IwmDiskWrite, ASectorIntoACaptureBecomesFluxThatReadsBackAndSaves) {
  TempDir dir;
  const std::string path = (dir / "capture.woz").string();
  Disk35Rig rig;
  ASSERT_TRUE(rig.image.mount(gcrCapture(1600, 4, path)));
  IwmTestReader reader(rig.iwm, &rig.mux);
  reader.start();
  writeSector(rig, reader, 17, 0, 6, newData());
  ASSERT_NE(rig.image.bitstream, nullptr);
  EXPECT_TRUE(rig.image.bitstream->changed[17 * 2]);

  // Read back through the IWM: the whole track, with the new sector.
  const std::vector<ReferenceSector> sectors =
      reader.readTrack(17, 0, static_cast<u64>(rig.drive.revolutionPeriod(17, 0)));
  EXPECT_EQ(sectors.size(), 11u);
  ASSERT_NE(sectorIn(sectors, 6), nullptr);
  EXPECT_EQ(sectorIn(sectors, 6)->data, newData());

  // Saved, the capture passes the tests' own reader and CRC check, holds the
  // written flux and reads back the same through another IWM.
  Disk35Image::PendingWriteBack save;
  rig.image.prepareWriteBack(save);
  ASSERT_TRUE(save.valid);
  std::string error;
  ASSERT_TRUE(save.commit(error, nullptr)) << error;
  Disk35Rig reloaded;
  ASSERT_TRUE(mountCaptureFile(reloaded.image, path, error)) << error;
  ASSERT_NE(reloaded.image.fluxTrack(17, 0), nullptr);
  EXPECT_EQ(*reloaded.image.fluxTrack(17, 0), *rig.image.fluxTrack(17, 0));
  const std::vector<ReferenceSector> again = readThroughIwm(reloaded, 17, 0);
  ASSERT_NE(sectorIn(again, 6), nullptr);
  EXPECT_EQ(sectorIn(again, 6)->data, newData());
  const unsigned elsewhere = static_cast<unsigned>(reloaded.image.blockIndex(40, 1, 2));
  EXPECT_EQ(blockOf(reloaded.image, elsewhere), patternBlock(elsewhere, 4));
  if (havePython()) {
    EXPECT_EQ(runPython("import zlib,struct\nd=open('" + path +
                        "','rb').read()\nprint(struct.unpack('<I',d[8:12])[0]==zlib.crc32(d[12:]))\n"),
              "True\n");
  }
}

// The sectors of one side of a track of a WOZ 2 file, read by the test
// alone from the published layout: the FLUX map's entry for the track side
// (track x 2 + side), else the TMAP's, names a TRKS entry (start block of
// 512 bytes, block count, then the bit count, or the byte count of a flux
// track); a flux track's bytes are intervals in 125 ns ticks (255: add and
// go on), each counted as the nearest whole number of the INFO chunk's bit
// timing (at least one cell: a transition in its last cell); then the
// reference GCR decoder frames the cells. Empty when the file has no such
// track.
std::vector<ReferenceSector> sectorsInWozFile(const std::string& path, int track, int side) {
  const Bytes file = readFileBytes(path);
  const auto u16At = [&](size_t at) { return static_cast<u32>(file[at] | file[at + 1] << 8); };
  const auto u32At = [&](size_t at) { return u16At(at) | u16At(at + 2) << 16; };
  std::map<std::string, size_t> chunks;  // id -> offset of its data
  for (size_t at = 12; at + 8 <= file.size(); at += 8 + u32At(at + 4))
    chunks[std::string(file.begin() + static_cast<ptrdiff_t>(at),
                       file.begin() + static_cast<ptrdiff_t>(at + 4))] = at + 8;
  if (!chunks.contains("INFO") || !chunks.contains("TMAP") || !chunks.contains("TRKS")) return {};
  const u32 ticksPerCell = file[chunks["INFO"] + 39];
  const size_t slot = static_cast<size_t>(track * 2 + side);
  const bool flux = chunks.contains("FLUX") && file[chunks["FLUX"] + slot] != 0xFF;
  const u8 index = flux ? file[chunks["FLUX"] + slot] : file[chunks["TMAP"] + slot];
  if (index == 0xFF || ticksPerCell == 0) return {};
  const size_t entry = chunks["TRKS"] + index * 8u;
  const size_t start = u16At(entry) * 512u;
  const u32 count = u32At(entry + 4);
  std::vector<u8> cells;
  if (flux) {
    u32 interval = 0;
    for (size_t at = start; at < start + count; ++at) {
      interval += file[at];
      if (file[at] == 255) continue;
      const u32 n = std::max<u32>((interval + ticksPerCell / 2) / ticksPerCell, 1);
      cells.insert(cells.end(), n - 1, 0);
      cells.push_back(1);
      interval = 0;
    }
  } else {
    for (u32 i = 0; i < count; ++i) cells.push_back((file[start + i / 8] >> (7 - i % 8)) & 1);
  }
  return referenceDecodeTrack(cells);
}

// A real capture: the IWM writes cells of 14 of its ticks, 15.64 of the
// capture's 16-unit cells, so the written flux drifts off the capture's grid
// by a cell every 44. Every sector written that way must come back through
// the block view as it comes back through the IWM, before and after a save.
TEST(IwmDiskWrite, AWholeTrackWrittenIntoARealCaptureReadsBackAsBlocks) {
  QELP_REQUIRE_TESTDATA("disks/woz/iigs-system-35.woz");
  TempDir dir;
  const std::string path = (dir / "system.woz").string();
  std::filesystem::copy_file(testdataDir() / "disks/woz/iigs-system-35.woz", path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  Disk35Rig rig;
  std::string error;
  ASSERT_TRUE(mountCaptureFile(rig.image, path, error)) << error;
  constexpr int track = 5;
  constexpr int side = 1;
  constexpr int sectors = 12;
  const auto dataOf = [](int sector) {
    Block b = newData();
    b[0] = static_cast<u8>(sector);
    return b;
  };
  const auto blockOfSector = [&](Disk35Image& image, int sector) {
    return static_cast<unsigned>(image.blockIndex(track, side, sector));
  };
  const unsigned elsewhere = rig.image.blockIndex(40, 0, 3);
  const Block untouched = blockOf(rig.image, elsewhere);

  IwmTestReader reader(rig.iwm, &rig.mux);
  reader.start();
  for (int sector = 0; sector < sectors; ++sector)
    writeSector(rig, reader, track, side, sector, dataOf(sector));

  const std::vector<ReferenceSector> throughIwm =
      reader.readTrack(track, side, static_cast<u64>(rig.drive.revolutionPeriod(track, side)));
  EXPECT_EQ(throughIwm.size(), static_cast<size_t>(sectors));
  for (int sector = 0; sector < sectors; ++sector) {
    ASSERT_NE(sectorIn(throughIwm, sector), nullptr) << "sector " << sector;
    EXPECT_EQ(sectorIn(throughIwm, sector)->data, dataOf(sector)) << "sector " << sector;
    EXPECT_EQ(blockOf(rig.image, blockOfSector(rig.image, sector)), dataOf(sector)) << "sector " << sector;
  }
  EXPECT_EQ(blockOf(rig.image, elsewhere), untouched);

  Disk35Image::PendingWriteBack save;
  rig.image.prepareWriteBack(save);
  ASSERT_TRUE(save.valid);
  ASSERT_TRUE(save.commit(error, nullptr)) << error;
  // The saved file, read by the test's own reader, holds every written
  // sector and the rest as it was.
  const std::vector<ReferenceSector> saved = sectorsInWozFile(path, track, side);
  EXPECT_EQ(saved.size(), static_cast<size_t>(sectors));
  for (int sector = 0; sector < sectors; ++sector) {
    ASSERT_NE(sectorIn(saved, sector), nullptr) << "sector " << sector << " in the saved file";
    EXPECT_EQ(sectorIn(saved, sector)->data, dataOf(sector)) << "sector " << sector << " in the saved file";
  }
  const std::vector<ReferenceSector> elsewhereSaved = sectorsInWozFile(path, 40, 0);
  ASSERT_NE(sectorIn(elsewhereSaved, 3), nullptr);
  EXPECT_EQ(sectorIn(elsewhereSaved, 3)->data, untouched);

  // And mounted again, the block view and the IWM find them too.
  Disk35Rig reloaded;
  ASSERT_TRUE(mountCaptureFile(reloaded.image, path, error)) << error;
  EXPECT_EQ(*reloaded.image.fluxTrack(track, side), *rig.image.fluxTrack(track, side));
  const std::vector<ReferenceSector> again = readThroughIwm(reloaded, track, side);
  EXPECT_EQ(again.size(), static_cast<size_t>(sectors));
  for (int sector = 0; sector < sectors; ++sector) {
    EXPECT_EQ(blockOf(reloaded.image, blockOfSector(reloaded.image, sector)), dataOf(sector))
        << "sector " << sector << " after the save";
  }
  EXPECT_EQ(blockOf(reloaded.image, elsewhere), untouched);
}

// A block image of pattern blocks, the reader started with the head on
// side 0 of a track.
struct OnTrack {
  Disk35Rig rig;
  IwmTestReader reader{rig.iwm, &rig.mux};
  OnTrack(u8 salt, int track) {
    EXPECT_TRUE(rig.image.mount(plainDisk(1600, salt)));
    reader.start();
    reader.seek(track);
    rig.mux.setHeadSelect(false);
  }
};

TEST(IwmDiskWrite, AWriteLongerThanARevolutionClearsTheTrack) {
  OnTrack on(5, 2);
  Disk35Rig& rig = on.rig;
  IwmTestReader& reader = on.reader;
  const u64 revolution = static_cast<u64>(rig.drive.revolutionPeriod(2, 0));
  // One transition a byte for a revolution and a quarter.
  const std::vector<u8> bytes(static_cast<size_t>(revolution * 5 / 4 / 16), 0x80);
  const std::vector<u8> before = rig.image.blocks;
  reader.writeBytes(bytes);
  rig.drive.loadTrack(2, 0);
  // Only the written transitions are left (one a byte at most, the last
  // revolution's wrapping over the first), nothing of the sectors.
  EXPECT_LE(rig.drive.fluxCells.size(), bytes.size() + 8);  // and the closing filler byte
  EXPECT_GT(rig.drive.fluxCells.size(), rig.drive.cells.size() / 10);
  EXPECT_TRUE(reader.readTrack(2, 0, revolution).empty());
  EXPECT_EQ(rig.image.blocks, before);  // sectors that do not decode leave their blocks
}

TEST(IwmDiskWrite, AnUnfedWriteEndsWithTheUnderrunBitClear) {
  OnTrack on(6, 0);
  Disk35Rig& rig = on.rig;
  IwmTestReader& reader = on.reader;
  reader.read(IwmTestReader::q6High);
  reader.write(IwmTestReader::q7High, 0xFF);
  for (int i = 0; i < 20; ++i) reader.read(IwmTestReader::q6Low);
  EXPECT_EQ(rig.iwm.handshake & Iwm::handshakeWriting, 0);
  EXPECT_EQ(rig.iwm.writeStart, 0u);  // the buffered flux went to the drive
  EXPECT_EQ(rig.iwm.shifterStep, 6);
}

TEST(IwmDiskWrite, WithSavingOffTheDiskIsLockedAndKeepsItsBytes) {
  Disk35Rig rig;
  ASSERT_TRUE(rig.image.mount(plainDisk(1600, 7)));
  // What QELP_MEDIA_WRITE_DEFAULT=no gives every medium.
  rig.image.autosaveEnabled = false;
  IwmTestReader reader(rig.iwm, &rig.mux);
  reader.start();
  EXPECT_EQ(reader.sense(Sony35Drive::senseWriteEnabled), 0);
  const std::vector<u8> before = rig.image.blocks;
  writeSector(rig, reader, 0, 0, 1, newData());
  EXPECT_EQ(rig.image.blocks, before);
}

}  // namespace
}  // namespace qelp::test
