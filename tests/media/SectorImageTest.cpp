/*
 * Checks how loaded sector images become nibble tracks: the exact byte layout of a 16-sector
 * track, the 4-and-4 address field, where each sector order puts file sectors, the 13-sector skew
 * and block layout, and the refusal of wrong sizes, MacBinary-wrapped files and missing files.
 * Every decode is also cross-checked through expectSectorImageDecodes.
 */
#include <gtest/gtest.h>

#include "GcrTestDecoder.h"
#include "MediaTestFiles.h"
#include "SectorImageCheck.h"
#include "media/DiskImage.h"
#include "media/ImageProbe.h"
#include "support/TempDir.h"

using mediatest::Bytes;
using mediatest::randomBytes;

namespace {

Bytes trackBytes(const DiskImage& image, int track) {
  const u8* t = image.trackNibbles(track);
  return Bytes(t, t + DiskImage::nibblesPerTrack);
}

Bytes slice(const u8* at, size_t n) { return Bytes(at, at + n); }

}  // namespace

TEST(SectorImage, ZeroImageTrackZeroHasTheStandardLayout) {
  const Bytes zeros(sectorImage16Bytes, 0);
  DiskImage image;
  ASSERT_TRUE(loadSectorImageFromBuffer(image, zeros.data(), zeros.size(), 0, 254, "z.dsk"));

  Bytes expected;
  // Each sector block is 14 sync bytes, a 14-byte address field, 5 gap bytes and a 349-byte data
  // field, 382 bytes in all; 16 blocks make 6112, and the 544-byte tail fills the 6656-byte track.
  for (int s = 0; s < 16; ++s) {
    expected.insert(expected.end(), 14, 0xFF);
    const u8 sector4and4[2] = {static_cast<u8>((s >> 1) | 0xAA), static_cast<u8>(s | 0xAA)};
    // In 4-and-4, volume 254 becomes FF FE and track 0 becomes AA AA; the checksum is 254 XOR s.
    const u8 check = static_cast<u8>(254 ^ s);
    const u8 check4and4[2] = {static_cast<u8>((check >> 1) | 0xAA), static_cast<u8>(check | 0xAA)};
    expected.insert(expected.end(), {0xD5, 0xAA, 0x96, 0xFF, 0xFE, 0xAA, 0xAA, sector4and4[0], sector4and4[1],
                                     check4and4[0], check4and4[1], 0xDE, 0xAA, 0xEB});
    expected.insert(expected.end(), 5, 0xFF);
    expected.insert(expected.end(), {0xD5, 0xAA, 0xAD});
    expected.insert(expected.end(), 343, 0x96);  // 342 values and the checksum
    expected.insert(expected.end(), {0xDE, 0xAA, 0xEB});
  }
  expected.insert(expected.end(), 544, 0xFF);
  EXPECT_EQ(trackBytes(image, 0), expected);

  EXPECT_TRUE(image.mounted);
  EXPECT_EQ(image.path, "z.dsk");
  EXPECT_EQ(image.sectorsPerTrack, 16);
  EXPECT_FALSE(image.isNib);
}

TEST(SectorImage, AddressFieldOfAVolumeOneImage) {
  const Bytes zeros(sectorImage16Bytes, 0);
  DiskImage image;
  ASSERT_TRUE(loadSectorImageFromBuffer(image, zeros.data(), zeros.size(), 0, 1, "v.dsk"));
  // This is block 3 of track 17. Volume 1, track 17, sector 3 and checksum 1 ^ 17 ^ 3 = 19 give
  // the pairs AA AB, AA BB, AB AB and AB BB.
  const u8* block = image.trackNibbles(17) + 3 * 382;
  EXPECT_EQ(slice(block + 14, 14),
            (Bytes{0xD5, 0xAA, 0x96, 0xAA, 0xAB, 0xAA, 0xBB, 0xAB, 0xAB, 0xAB, 0xBB, 0xDE, 0xAA, 0xEB}));
}

TEST(SectorImage, EachOrderPutsTheRightFileSectorsOnTheTrack) {
  const Bytes file = randomBytes(sectorImage16Bytes, 7);
  for (int order : {0, 1}) {
    SCOPED_TRACE(order);
    DiskImage image;
    ASSERT_TRUE(loadSectorImageFromBuffer(image, file.data(), file.size(), order, 254, "r.dsk"));
    EXPECT_EQ(image.sectorOrder, order);
    // Physical sector 1 of track 0 carries file sector 7 (DOS) or 8 (ProDOS).
    const auto sectors = gcrtest::decodeTrack(image.trackNibbles(0), DiskImage::nibblesPerTrack, false);
    // Physical sector 1 is looked up by the sector number in its address field.
    ASSERT_TRUE(sectors.count(1));
    const size_t fileSector = order == 1 ? 8 : 7;
    EXPECT_EQ(slice(sectors.at(1).data.data(), 256), slice(file.data() + fileSector * 256, 256));
    expectSectorImageDecodes(image, file, order, 254);
  }
}

TEST(SectorImage, ThirteenSectorTracksAreSkewedAndDecodeBack) {
  const Bytes file = randomBytes(sectorImage13Bytes, 13);
  DiskImage image;
  ASSERT_TRUE(loadSectorImageFromBuffer(image, file.data(), file.size(), 0, 254, "r.d13"));
  EXPECT_EQ(image.sectorsPerTrack, 13);

  // skew[k] is the sector number carried in the address field of the k-th block.
  const int skew[13] = {0, 10, 7, 4, 1, 11, 8, 5, 2, 12, 9, 6, 3};
  for (int t : {0, 34}) {
    const u8* track = image.trackNibbles(t);
    for (int k = 0; k < 13; ++k) {
      // Each 13-sector block is 450 bytes: sync at 0, the address prologue at 14 with its sector
      // pair at 21–22, the epilogue and gap at 25, the data prologue at 33 and the epilogue at
      // 447; 13 blocks end at byte 5850.
      const u8* block = track + k * 450;
      EXPECT_EQ(slice(block, 14), Bytes(14, 0xFF));
      EXPECT_EQ(slice(block + 14, 3), (Bytes{0xD5, 0xAA, 0xB5}));
      // ((first << 1) | 1) & second undoes the 4-and-4 pair.
      EXPECT_EQ(((block[21] << 1) | 1) & block[22], skew[k]) << "block " << k;
      EXPECT_EQ(slice(block + 25, 8), (Bytes{0xDE, 0xAA, 0xEB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
      EXPECT_EQ(slice(block + 33, 3), (Bytes{0xD5, 0xAA, 0xAD}));
      EXPECT_EQ(slice(block + 447, 3), (Bytes{0xDE, 0xAA, 0xEB}));
    }
    // The 806 bytes from 5850 to the end of the track are all sync.
    EXPECT_EQ(slice(track + 5850, 806), Bytes(806, 0xFF));
  }
  expectSectorImageDecodes(image, file, 0, 254);
}

TEST(SectorImage, BufferOfAnotherSizeIsRefused) {
  // One byte more than a 16-sector image is refused, and the error gives both sizes with thousands
  // separators.
  const Bytes file(143361, 0);
  DiskImage image;
  EXPECT_FALSE(loadSectorImageFromBuffer(image, file.data(), file.size(), 0, 254, "x.dsk"));
  EXPECT_FALSE(image.mounted);
  EXPECT_EQ(image.lastError, "loadSectorImageFromBuffer: expected 143,360 or 116,480 bytes, got 143,361");
}

TEST(SectorImage, LoadWithOrderTakesTheCallersOrderAndNoWrapper) {
  qelp::test::TempDir dir;
  const Bytes file = randomBytes(sectorImage16Bytes, 3);
  const std::string plain = (dir / "disk.dsk").string();
  mediatest::writeFileBytes(plain, file);

  DiskImage image;
  ASSERT_TRUE(image.loadWithOrder(plain, 1));
  EXPECT_EQ(image.sectorOrder, 1);
  EXPECT_EQ(image.path, plain);
  // The identity records the file's size, 143360, and a nonzero content hash.
  EXPECT_EQ(image.mountIdentity.size, static_cast<i64>(sectorImage16Bytes));
  EXPECT_NE(image.mountIdentity.contentHash, 0u);
  expectSectorImageDecodes(image, file, 1, 254);

  const std::string wrapped = (dir / "mac.dsk").string();
  // A 128-byte MacBinary header makes the file 143488 bytes, which loadWithOrder refuses rather
  // than unwrap.
  mediatest::writeFileBytes(wrapped, mediatest::concat({mediatest::macBinaryHeader(0), file}));
  EXPECT_FALSE(image.loadWithOrder(wrapped, 0));
  EXPECT_EQ(image.lastError, "Expected 143,360-byte 5.25\" image, got 143,488");
  EXPECT_EQ(image.path, plain) << "the mounted disk stays";

  const std::string missing = (dir / "none.dsk").string();
  EXPECT_FALSE(image.loadWithOrder(missing, 0));
  // The error ends with the system's message for the failed open.
  EXPECT_EQ(image.lastError, "Cannot open " + missing + ": No such file or directory");
}
