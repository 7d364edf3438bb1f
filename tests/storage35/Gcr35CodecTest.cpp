// The GCR track codec against the tests' own encoder and decoder: whole
// 800K volumes both ways, the interleave, and what the decoder must skip.

#include "storage35/Gcr35Codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "CaptureTestFiles.h"
#include "Disk35TestDisks.h"
#include "Gcr35Reference.h"
#include "storage35/Disk35Image.h"
#include "support/TestPaths.h"

namespace qelp::test {
namespace {

// Cells per track side in each zone. The zone is cylinder / 16, so cylinders 0 to 15 are zone 0
// and 64 to 79 are zone 4.
constexpr int zoneCells[] = {76950, 70672, 64233, 57749, 51387};
// The logical sectors in physical order, per zone (2:1 interleave).
const std::vector<int> slotOrder[] = {
    {0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11},
    {0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5},
    {0, 5, 1, 6, 2, 7, 3, 8, 4, 9},
    {0, 5, 1, 6, 2, 7, 3, 8, 4},
    {0, 4, 1, 5, 2, 6, 3, 7},
};

// One sector as Gcr35Codec::decodeSectors hands it over, with its 512 bytes copied out of the
// callback's buffer.
struct Delivered {
  int track, side, sector;
  Block data;
};

std::vector<Delivered> decode(std::span<const u8> bytes, int trackFilter = -1) {
  std::vector<Delivered> out;
  const int count =
      Gcr35Codec::decodeSectors(bytes, trackFilter, [&](int track, int side, int sector, const u8* data) {
        Delivered d{track, side, sector, {}};
        std::copy_n(data, 512, d.data.begin());
        out.push_back(d);
      });
  // The count decodeSectors returns must match the number of callbacks it made.
  EXPECT_EQ(static_cast<size_t>(count), out.size());
  return out;
}

TEST(Gcr35Codec, An800KVolumeEncodesAndDecodesBothWaysAgainstTheReference) {
  QELP_REQUIRE_TESTDATA("disks/525/P8_SRC.2mg");
  Disk35Image disk;
  std::string error;
  ASSERT_TRUE(mountBlockImageFile(disk, (testdataDir() / "disks/525/P8_SRC.2mg").string(), error)) << error;
  ASSERT_EQ(disk.blockCount(), 1600u);
  // Fetches the expected block through the mounted image's own blockIndex, so the checks follow
  // the image's sector-to-block mapping.
  const auto blockOf = [&](unsigned cylinder, int side, int sector) {
    Block b{};
    EXPECT_TRUE(disk.readBlock(static_cast<unsigned>(disk.blockIndex(cylinder, side, sector)), b.data()));
    return b;
  };

  std::vector<u8> cells;
  for (unsigned cylinder = 0; cylinder < 80; ++cylinder) {
    const size_t zone = cylinder / 16;
    for (int side = 0; side < 2; ++side) {
      // Ours, read by the reference decoder, in physical order.
      disk.encodeTrack(cylinder, static_cast<unsigned>(side), cells);
      ASSERT_EQ(cells.size(), static_cast<size_t>(zoneCells[zone])) << cylinder;
      // The reference decoder lists sectors in the order their address fields appear, so the order
      // collected below is the physical interleave.
      const std::vector<ReferenceSector> read = referenceDecodeTrack(cells);
      std::vector<int> order;
      for (const ReferenceSector& s : read) {
        order.push_back(s.sector);
        EXPECT_EQ(s.track, static_cast<int>(cylinder));
        EXPECT_EQ(s.side, side);
        EXPECT_EQ(s.format, 0x22);
        EXPECT_EQ(s.data, blockOf(cylinder, side, s.sector)) << cylinder << "/" << side << "/" << s.sector;
      }
      EXPECT_EQ(order, slotOrder[zone]) << cylinder << "/" << side;

      // The reference's track, read by ours.
      Block scratch{};
      // scratch keeps the block alive while the encoder reads it through the returned pointer.
      const std::vector<u8> reference =
          referenceGcrTrack(static_cast<int>(cylinder), side, 0x22, [&](int sector) {
            scratch = blockOf(cylinder, side, sector);
            return scratch.data();
          });
      const std::vector<u8> bytes = Gcr35Codec::packCells(reference);
      // Every packed byte must have its top bit set, as a byte framed from cells.
      EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b & 0x80; }));
      const std::vector<Delivered> delivered = decode(bytes);
      ASSERT_EQ(delivered.size(), slotOrder[zone].size()) << cylinder << "/" << side;
      for (const Delivered& d : delivered) {
        EXPECT_EQ(d.track, static_cast<int>(cylinder));
        EXPECT_EQ(d.side, side);
        EXPECT_EQ(d.data, blockOf(cylinder, side, d.sector)) << cylinder << "/" << side << "/" << d.sector;
      }
    }
  }
}

TEST(Gcr35Codec, ASingleSidedDiskHasFormat02AndNoSide1) {
  Disk35Image disk;
  ASSERT_TRUE(disk.mount(plainDisk(800, 2)));
  // The vector starts non-empty, so the check shows that encodeTrack clears it for the missing
  // side 1.
  std::vector<u8> cells(5, 1);
  disk.encodeTrack(0, 1, cells);
  EXPECT_TRUE(cells.empty());
  disk.encodeTrack(70, 0, cells);
  // Cylinder 70 is in zone 4, which has 51,387 cells and 8 sectors.
  ASSERT_EQ(cells.size(), static_cast<size_t>(zoneCells[4]));
  const std::vector<ReferenceSector> read = referenceDecodeTrack(cells);
  ASSERT_EQ(read.size(), 8u);
  for (const ReferenceSector& s : read) {
    EXPECT_EQ(s.track, 70) << "track bit 6 travels in the side byte";
    EXPECT_EQ(s.side, 0);
    EXPECT_EQ(s.format, 0x02);
    EXPECT_EQ(s.data, patternBlock(static_cast<unsigned>(disk.blockIndex(70, 0, s.sector)), 2));
  }
}

// A zone-0 track of pattern data as disk bytes, and where its marks are.
struct DamagedTrack {
  DamagedTrack() {
    // Cylinder 5 is in zone 0, which has 12 sectors; sector n takes pattern block n with salt 4.
    const std::vector<u8> image = patternBlocks(12, 4);
    bytes = Gcr35Codec::packCells(
        referenceGcrTrack(5, 0, 0x22, [&](int sector) { return image.data() + 512 * sector; }));
    // The scan stops two bytes short of the end, so a mark split across the end of the buffer is
    // not listed.
    for (size_t i = 0; i + 2 < bytes.size(); ++i) {
      if (bytes[i] == 0xD5 && bytes[i + 1] == 0xAA && bytes[i + 2] == 0x96) addressFields.push_back(i + 3);
      if (bytes[i] == 0xD5 && bytes[i + 1] == 0xAA && bytes[i + 2] == 0xAD) dataFields.push_back(i + 4);
    }
    EXPECT_EQ(addressFields.size(), 12u);
    EXPECT_EQ(dataFields.size(), 12u);
  }
  // Rewrites the address field at `field` with consistent checksum.
  void setAddress(size_t field, int track, int sector) {
    const auto& table = referenceDiskBytes();
    // The side byte is side 0 with track bit 6 in bit 0, as the reference encoder writes it. The
    // byte at field + 3, the format, is left as it is. The checksum at field + 4 assumes format
    // 0x22.
    const int side = 0x00 | ((track >> 6) & 1);
    bytes[field] = table[static_cast<size_t>(track & 0x3F)];
    bytes[field + 1] = table[static_cast<size_t>(sector & 0x3F)];
    bytes[field + 2] = table[static_cast<size_t>(side)];
    bytes[field + 4] = table[static_cast<size_t>((track ^ sector ^ side ^ 0x22) & 0x3F)];
  }

  std::vector<u8> bytes;
  std::vector<size_t> addressFields;  // first byte after each D5 AA 96
  std::vector<size_t> dataFields;     // first data byte after each D5 AA AD and its sector number
};

TEST(Gcr35CodecDecode, BadFieldsAreSkippedAndTheRestDecode) {
  struct Case {
    const char* name;
    void (*spoil)(DamagedTrack&);
    size_t expected;
  };
  // Each spoiling case damages only the fourth field found on the track, so exactly one of the 12
  // sectors may be lost.
  const Case cases[] = {
      {"whole", [](DamagedTrack&) {}, 12},
      {"an address checksum", [](DamagedTrack& t) { t.bytes[t.addressFields[3] + 4] ^= 0x01; }, 11},
      {"track 80", [](DamagedTrack& t) { t.setAddress(t.addressFields[3], 80, 0); }, 11},
      {"a sector beyond the zone", [](DamagedTrack& t) { t.setAddress(t.addressFields[3], 5, 12); }, 11},
      {"a lost DE AA after the address", [](DamagedTrack& t) { t.bytes[t.addressFields[3] + 5] = 0xFF; }, 11},
      {"a data checksum", [](DamagedTrack& t) { t.bytes[t.dataFields[3] + 699 + 1] ^= 0x01; }, 11},
      {"a lost DE AA after the data", [](DamagedTrack& t) { t.bytes[t.dataFields[3] + 703] = 0xFF; }, 11},
      {"a data byte", [](DamagedTrack& t) { t.bytes[t.dataFields[3] + 300] ^= 0x01; }, 11},
      {"no data mark before the next address", [](DamagedTrack& t) { t.bytes[t.dataFields[3] - 2] = 0xFF; },
       11},
  };
  for (const Case& c : cases) {
    DamagedTrack track;
    c.spoil(track);
    EXPECT_EQ(decode(track.bytes).size(), c.expected) << c.name;
  }
}

TEST(Gcr35CodecDecode, TheTrackFilterTakesOneTrack) {
  const DamagedTrack track;
  // Every address field carries track 5, so filter 5 keeps all 12 sectors and filter 6 keeps none.
  EXPECT_EQ(decode(track.bytes, 5).size(), 12u);
  EXPECT_EQ(decode(track.bytes, 6).size(), 0u);
}

TEST(Gcr35CodecDecode, AMarkAcrossTheEndOfTheRingIsFound) {
  const DamagedTrack track;
  for (const size_t cut : {size_t{1}, size_t{2}}) {
    std::vector<u8> ring = track.bytes;
    // The first address mark's D5 ends up `cut` bytes before the end.
    const size_t mark = track.addressFields.front() - 3;
    std::rotate(ring.begin(), ring.begin() + static_cast<ptrdiff_t>(mark + cut), ring.end());
    ASSERT_EQ(ring[ring.size() - cut], 0xD5);
    EXPECT_EQ(decode(ring).size(), 12u) << cut;
  }
}

TEST(Gcr35CodecDecode, BytesOutsideTheTableReadAsZeroAndOnlyTheChecksumCatchesThem) {
  DamagedTrack track;
  std::vector<u8>& bytes = track.bytes;
  const size_t top = track.dataFields[2];  // top bits of the first group: the zero tags give value 0
  ASSERT_EQ(bytes[top], 0x96);
  // 0x80 is not one of the 64 table bytes. It must decode as 0, the value the replaced byte held,
  // so the sector still passes.
  bytes[top] = 0x80;
  EXPECT_EQ(decode(bytes).size(), 12u) << "read as 0, which it stood for";
  size_t other = track.dataFields[4] + 400;
  while (bytes[other] == 0x96) ++other;
  // This time the replaced byte held a nonzero value, so reading 0x80 as 0 changes the data and
  // only the checksum can reject the sector.
  bytes[other] = 0x80;
  EXPECT_EQ(decode(bytes).size(), 11u);
}

TEST(Gcr35CodecPack, FramingNeedsTransitionsAndSettlesWhereverTheTrackStarts) {
  // Cells with no transition, or too few cells to fill a byte, pack to nothing. In the third case
  // the two leading zeros are skipped and cells 10101010 give AA.
  EXPECT_TRUE(Gcr35Codec::packCells(std::vector<u8>(1000, 0)).empty());
  EXPECT_TRUE(Gcr35Codec::packCells(std::vector<u8>(7, 1)).empty());
  EXPECT_EQ(Gcr35Codec::packCells(std::vector<u8>{0, 0, 1, 0, 1, 0, 1, 0, 1, 0}), (std::vector<u8>{0xAA}));
  // 299 D5 bytes never contain D5 AA, so no sector can be reported.
  EXPECT_TRUE(Gcr35Codec::decodeSectors(std::vector<u8>(299, 0xD5), -1, [](int, int, int, const u8*) {}) ==
              0);

  const std::vector<u8> image = patternBlocks(12, 8);
  const std::vector<u8> cells =
      referenceGcrTrack(0, 0, 0x22, [&](int sector) { return image.data() + 512 * sector; });
  // Each shift starts packing at a different cell, from just past the start to 5 cells before the
  // end, so the framing starts out of step; all 12 sectors must still decode.
  for (const size_t shift : {size_t{1}, size_t{3}, size_t{7}, size_t{37'000}, cells.size() - 5}) {
    std::vector<u8> rotated = cells;
    std::rotate(rotated.begin(), rotated.begin() + static_cast<ptrdiff_t>(shift), rotated.end());
    EXPECT_EQ(decode(Gcr35Codec::packCells(rotated)).size(), 12u) << "starting " << shift << " cells in";
  }
}

}  // namespace
}  // namespace qelp::test
