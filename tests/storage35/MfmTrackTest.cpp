// MFM tracks of a captured 1.44 MB disk: tracks from the tests' own
// encoder (its CRCs checked against python3's binascii.crc_hqx) decode into
// blocks, damaged fields are skipped, and a written block lands in every
// copy of its sector on the track.

#include "storage35/MfmTrack.h"

#include <gtest/gtest.h>

#include <sstream>

#include "Disk35TestDisks.h"
#include "MfmReference.h"
#include "PythonCheck.h"
#include "storage35/Disk35Image.h"

namespace qelp::test {
namespace {

// The tests place sector s of this cylinder and side at block 18 × slot + s − 1. Here slot is 2 ×
// 2 + 1 = 5, so sectors 1 to 18 are blocks 90 to 107. The rotation below is 206 bytes of 16 cells
// each (3,296 cells) plus 4,000.
constexpr int cylinder = 2;
constexpr int side = 1;
constexpr int slot = cylinder * 2 + side;
constexpr unsigned firstBlock = 18 * slot;
// A rotation that starts the track 4,000 cells into the data field of the
// first sector (after the index gap and mark, the ID field and its gap).
constexpr size_t acrossTheIndex = (80 + 12 + 4 + 50 + 12 + 4 + 6 + 22 + 12 + 4) * 16 + 4'000;

// Each sector's data is the pattern of the block it maps to, so sector 4 holds block 93's pattern.
// A different salt gives the same sector other contents, which lets a rewrite or a second copy be
// told apart from the first.
MfmSectorFields sectorFields(int sector, u8 salt = 0) {
  MfmSectorFields s;
  s.cylinder = cylinder;
  s.side = side;
  s.sector = sector;
  s.data = patternBlock(firstBlock + static_cast<unsigned>(sector) - 1, salt);
  return s;
}

// Sectors 1-18 in the 2:1 order a formatter leaves them.
std::vector<MfmSectorFields> wholeTrack(u8 salt = 0) {
  std::vector<MfmSectorFields> sectors;
  // In this order vector index 2 is sector 2 and index 4 is sector 3. The damage cases and the
  // refused write rely on these positions.
  for (const int r : {1, 10, 2, 11, 3, 12, 4, 13, 5, 14, 6, 15, 7, 16, 8, 17, 9, 18}) {
    sectors.push_back(sectorFields(r, salt));
  }
  return sectors;
}

// Which of the slot's 18 blocks read back as written (true) or as zeros.
std::vector<bool> blocksRead(Disk35Image& disk, u8 salt = 0) {
  // A sector that fails to decode must leave zeros, not stray bytes. Anything other than the
  // pattern or all zeros is reported as a separate failure.
  std::vector<bool> good;
  for (unsigned r = 0; r < 18; ++r) {
    Block block{};
    EXPECT_TRUE(disk.readBlock(firstBlock + r, block.data()));
    good.push_back(block == patternBlock(firstBlock + r, salt));
    if (!good.back()) {
      EXPECT_EQ(block, Block{}) << "sector " << r + 1 << " holds something else";
    }
  }
  return good;
}

// The same bytes are run through referenceCrc16 and through Python's crc_hqx seeded with $FFFF,
// one field per line, and the results must match in order.
TEST(MfmReferenceEncoder, ItsCrcsAgreeWithPython) {
  QELP_REQUIRE_PYTHON();
  std::vector<MfmSectorFields> sectors = wholeTrack(3);
  std::ostringstream lines;
  std::vector<u16> ours;
  const auto add = [&](const std::vector<u8>& bytes) {
    // Each nibble is printed separately so that a byte such as $0A becomes "0a" and not "a", which
    // bytes.fromhex would reject.
    for (const u8 b : bytes) lines << std::hex << static_cast<int>(b >> 4) << static_cast<int>(b & 15);
    lines << "\n";
    ours.push_back(referenceCrc16(bytes));
  };
  // The CRC of the three sync bytes alone is the first value pushed, and it is checked against
  // mfmCrcAfterSync at the end.
  add({0xA1, 0xA1, 0xA1});
  for (const MfmSectorFields& s : sectors) {
    add(mfmIdFieldBytes(s));
    add(mfmDataFieldBytes(s));
  }
  const std::string out = runPython(
      "import binascii,sys\n"
      "for line in sys.stdin.read().split():\n"
      "  print(binascii.crc_hqx(bytes.fromhex(line), 0xFFFF))\n",
      lines.str());
  std::istringstream values(out);
  for (const u16 crc : ours) {
    unsigned python = 0;
    // ASSERT stops the loop if Python printed fewer values than were computed, instead of
    // comparing against a stale value.
    ASSERT_TRUE(values >> python);
    EXPECT_EQ(crc, python);
  }
  EXPECT_EQ(ours.front(), mfmCrcAfterSync);
}

TEST(MfmTrack, AWholeTrackDecodesIntoItsBlocks) {
  Disk35Image disk;
  ASSERT_TRUE(disk.mount(mfmCapture({{slot, referenceMfmTrack(wholeTrack())}})));
  EXPECT_EQ(blocksRead(disk), std::vector<bool>(18, true));
  Block other{};
  // Block 0 lies in slot 0, which the capture gives no cells.
  ASSERT_TRUE(disk.readBlock(0, other.data()));
  EXPECT_EQ(other, Block{}) << "a slot without cells keeps its zeros";
}

TEST(MfmTrack, DamagedAndForeignFieldsAreSkipped) {
  struct Case {
    const char* name;
    void (*spoil)(std::vector<MfmSectorFields>&);
    std::vector<int> lost;  // sectors that read as zeros
    size_t cells = 200'000;
  };
  // Every spoiler changes s[4], which is sector 3 in the interleave, so that single sector is the
  // one lost. A deleted-data mark ($F8) still reads as normal data. A track of 8,479 cells ends
  // before the first data field is complete (that field needs 720 bytes, or 11,520 cells), so all
  // 18 sectors are lost.
  const Case cases[] = {
      {"nothing", [](std::vector<MfmSectorFields>&) {}, {}},
      {"a data CRC", [](std::vector<MfmSectorFields>& s) { s[4].badDataCrc = true; }, {3}},
      {"an ID CRC", [](std::vector<MfmSectorFields>& s) { s[4].badIdCrc = true; }, {3}},
      {"a 1024-byte size code", [](std::vector<MfmSectorFields>& s) { s[4].sizeCode = 3; }, {3}},
      {"another cylinder", [](std::vector<MfmSectorFields>& s) { s[4].cylinder = 3; }, {3}},
      {"the other side", [](std::vector<MfmSectorFields>& s) { s[4].side = 0; }, {3}},
      {"sector 19", [](std::vector<MfmSectorFields>& s) { s[4].sector = 19; }, {3}},
      {"deleted data, read the same", [](std::vector<MfmSectorFields>& s) { s[4].dataMark = 0xF8; }, {}},
      {"a track of 8,479 cells",
       [](std::vector<MfmSectorFields>&) {},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
       8'479},
  };
  // Each case builds a fresh track and disk, so one spoiler never carries over into the next case.
  for (const Case& c : cases) {
    std::vector<MfmSectorFields> sectors = wholeTrack();
    c.spoil(sectors);
    Disk35Image disk;
    ASSERT_TRUE(disk.mount(mfmCapture({{slot, referenceMfmTrack(sectors, c.cells)}})));
    std::vector<bool> expected(18, true);
    // Lost sectors are numbered from 1, while the expected vector is indexed from 0.
    for (const int r : c.lost) expected[static_cast<size_t>(r - 1)] = false;
    EXPECT_EQ(blocksRead(disk), expected) << c.name;
  }
}

TEST(MfmTrack, ASectorAcrossTheIndexDecodes) {
  const std::vector<MfmSectorFields> sectors = wholeTrack();
  const std::vector<u8> plain = referenceMfmTrack(sectors);
  Disk35Image disk;
  // The plain track's size is used as the cell count, so the rotated track has the same length.
  // Only the starting point moves into sector 1's data field, so that field wraps across the
  // index.
  ASSERT_TRUE(disk.mount(mfmCapture({{slot, referenceMfmTrack(sectors, plain.size(), acrossTheIndex)}})));
  EXPECT_EQ(blocksRead(disk), std::vector<bool>(18, true));
}

class MfmWrite : public ::testing::Test {
 protected:
  void mount(const std::vector<MfmSectorFields>& sectors, size_t rotate = 0, size_t cells = 200'000) {
    ASSERT_TRUE(disk.mount(mfmCapture({{slot, referenceMfmTrack(sectors, cells, rotate)}})));
  }
  // Copies are read by the reference finder straight from the disk's current cells. This checks
  // what the encoder-side finder sees, not what Disk35Image reports back.
  std::vector<std::array<u8, 512>> copiesOf(int sector) {
    return referenceMfmSectorCopies(*disk.trackBits(cylinder, side), cylinder, side, sector);
  }
  Disk35Image disk;
};

TEST_F(MfmWrite, EveryCopyOfTheSectorTakesTheNewData) {
  std::vector<MfmSectorFields> sectors = wholeTrack();
  // A nineteenth field repeats sector 4 with salt 9. The track is 215,000 cells instead of 200,000
  // so the extra field fits, and the ASSERT that follows confirms two copies are found.
  MfmSectorFields second = sectorFields(4, 9);  // sector 4 again, with other data
  sectors.push_back(second);
  mount(sectors, 0, 215'000);
  ASSERT_EQ(copiesOf(4).size(), 2u);

  const Block written = patternBlock(77, 77);
  // Block firstBlock + 3 is sector 4. The write must reach both copies, keep their count at two,
  // mark the disk and this slot as changed, and leave the other 17 sectors as they were.
  ASSERT_TRUE(disk.writeBlock(firstBlock + 3, written.data()));
  for (const auto& copy : copiesOf(4)) EXPECT_EQ(copy, written);
  EXPECT_EQ(copiesOf(4).size(), 2u);
  EXPECT_TRUE(disk.dirty);
  EXPECT_TRUE(disk.bitstream->changed[slot]);
  Block read{};
  ASSERT_TRUE(disk.readBlock(firstBlock + 3, read.data()));
  EXPECT_EQ(read, written);
  for (unsigned r = 0; r < 18; ++r) {
    ASSERT_TRUE(disk.readBlock(firstBlock + r, read.data()));
    if (r != 3) {
      EXPECT_EQ(read, patternBlock(firstBlock + r)) << "sector " << r + 1 << " is untouched";
    }
  }
}

TEST_F(MfmWrite, EverySectorRewrittenReadsBackAcrossTheIndexToo) {
  // On the rotated track, sector 1's data field straddles the index. Rewriting it must still
  // produce exactly one good copy with the new data.
  mount(wholeTrack(), acrossTheIndex);
  for (unsigned r = 0; r < 18; ++r) {
    const Block data = patternBlock(firstBlock + r, 42);
    ASSERT_TRUE(disk.writeBlock(firstBlock + r, data.data())) << r + 1;
  }
  EXPECT_EQ(blocksRead(disk, 42), std::vector<bool>(18, true));
  for (int r = 1; r <= 18; ++r) {
    const auto copies = copiesOf(r);
    ASSERT_EQ(copies.size(), 1u) << r;
    EXPECT_EQ(copies.front(), patternBlock(firstBlock + static_cast<unsigned>(r) - 1, 42)) << r;
  }
}

TEST_F(MfmWrite, ASectorWithoutAGoodCopyRefusesTheWrite) {
  std::vector<MfmSectorFields> sectors = wholeTrack();
  // The only copy of sector 2 (block firstBlock + 1) now has a bad data CRC. The write is refused
  // and the track bits stay byte-for-byte as they were.
  sectors[2].badDataCrc = true;  // sector 2
  mount(sectors);
  const std::vector<u8> before = *disk.trackBits(cylinder, side);
  const Block data = patternBlock(5, 5);
  EXPECT_FALSE(disk.writeBlock(firstBlock + 1, data.data())) << "the write would be lost";
  EXPECT_FALSE(disk.dirty);
  EXPECT_EQ(*disk.trackBits(cylinder, side), before);
  EXPECT_FALSE(disk.writeBlock(0, data.data())) << "a slot without cells";
}

}  // namespace
}  // namespace qelp::test
