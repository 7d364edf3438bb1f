// Reading nibble tracks back into sectors at save time, checked against the
// loaders' GCR encoders (the two must agree whatever the track's rotation),
// and the MacBinary header update.

#include "media/SectorDecoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>

#include "MediaTestFiles.h"
#include "media/DiskImage.h"
#include "media/GcrEncoding.h"
#include "media/ImageProbe.h"

using mediatest::Bytes;
using mediatest::randomBytes;

namespace {

// The nibble tracks a loader makes of a sector image.
std::unique_ptr<DiskImage> encoded(const Bytes& image, int order, u8 volume = 254) {
  // A failed load is recorded as a test failure, but the disk is still returned and the caller
  // goes on with it.
  auto disk = std::make_unique<DiskImage>();
  EXPECT_TRUE(loadSectorImageFromBuffer(*disk, image.data(), image.size(), order, volume, "test.dsk"));
  return disk;
}

Bytes trackOf(const DiskImage& disk, int track, int rotation = 0) {
  // Copies one whole track, then rotates it left so the nibble at `rotation` comes first;
  // `rotation` must stay below trackNibbleBytes.
  Bytes nibbles(disk.trackNibbles(track), disk.trackNibbles(track) + trackNibbleBytes);
  std::rotate(nibbles.begin(), nibbles.begin() + rotation, nibbles.end());
  return nibbles;
}

// Offset of the n-th (from 0) occurrence of D5 AA `mark` on a track.
size_t findField(const Bytes& nibbles, u8 mark, int n) {
  // The scan does not wrap past the track's end, so a mark split across it is not found; `n`
  // counts down only on a full three-byte match.
  for (size_t i = 0; i + 2 < nibbles.size(); ++i) {
    if (nibbles[i] == 0xD5 && nibbles[i + 1] == 0xAA && nibbles[i + 2] == mark && n-- == 0) return i;
  }
  // On no match the failure is recorded and offset 0 is returned, which callers still write
  // through.
  ADD_FAILURE() << "field not found";
  return 0;
}

void put4and4(Bytes& nibbles, size_t at, u8 value) {
  // The first nibble holds the odd bits, the second the even bits, each ORed with 0xAA; value 5
  // gives 0xAA then 0xAF.
  nibbles[at] = static_cast<u8>((value >> 1) | 0xAA);
  nibbles[at + 1] = static_cast<u8>(value | 0xAA);
}

// Returns one bit per sector the decoder accepted; the buffer is sized for 16 sectors, so it
// serves both formats.
u32 decodedMask(const Bytes& nibbles, int track, bool thirteen = false) {
  std::array<u8, 16 * 256> out{};
  u32 mask = 0;
  if (thirteen) {
    decodeTrack13(nibbles.data(), track, out.data(), &mask);
  } else {
    decodeTrack16(nibbles.data(), track, out.data(), &mask);
  }
  return mask;
}

}  // namespace

TEST(SectorDecoding, EncodedTracksDecodeBackWhateverTheirRotation) {
  struct Case {
    const char* name;
    size_t size;
    int order;
    u8 volume;
  };
  const Case cases[] = {{"16 sectors, DOS order", sectorImage16Bytes, 0, 254},
                        {"16 sectors, ProDOS order, volume 17", sectorImage16Bytes, 1, 17},
                        {"13 sectors", sectorImage13Bytes, 0, 254}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = randomBytes(c.size, 7);
    const auto disk = encoded(image, c.order, c.volume);
    // The decoder to use follows from the image size alone.
    const bool thirteen = c.size == sectorImage13Bytes;
    // Rotations that put a sector's fields across the end of the track.
    for (int rotation : {0, 1, 383, 3000, trackNibbleBytes - 200, trackNibbleBytes - 1}) {
      SCOPED_TRACE(rotation);
      SectorImageRebuild rebuild(thirteen, c.order);
      // Only three tracks are fed, so decodedTracks must come to exactly 3.
      for (int t : {0, 17, 34}) rebuild.decodeTrackIntoImage(t, trackOf(*disk, t, rotation).data());
      EXPECT_TRUE(rebuild.failedTracks.empty());
      EXPECT_EQ(rebuild.decodedTracks, 3);
      // Each track fills sectorsPerTrack × 256 bytes of the rebuilt image, 4096 for 16 sectors, so
      // track 17 starts at byte 69632.
      const size_t trackBytes = static_cast<size_t>(rebuild.sectorsPerTrack) * 256;
      for (size_t t : {0u, 17u, 34u}) {
        EXPECT_TRUE(std::equal(image.begin() + static_cast<std::ptrdiff_t>(t * trackBytes),
                               image.begin() + static_cast<std::ptrdiff_t>((t + 1) * trackBytes),
                               rebuild.imageBuffer.begin() + static_cast<std::ptrdiff_t>(t * trackBytes)))
            << "track " << t;
      }
    }
  }
}

TEST(SectorDecoding, DamagedFieldsLeaveTheirSectorUndecoded) {
  const auto disk = encoded(randomBytes(sectorImage16Bytes, 3), 0);
  const Bytes clean = trackOf(*disk, 6);
  ASSERT_EQ(decodedMask(clean, 6), fullSectorMask16);
  // Decoding under the wrong track number accepts no sector.
  EXPECT_EQ(decodedMask(clean, 5), 0u) << "every address field names track 6";

  struct Case {
    const char* name;
    void (*damage)(Bytes&);
  };
  // Each case damages the fields of the third sector on the track (physical sector 2).
  const Case cases[] = {{"address field says track 5, checksum fixed",
                         [](Bytes& t) {
                           // This is the third address field (n = 2); after D5 AA 96 come the
                           // volume, track, sector and checksum pairs at +3, +5, +7 and +9.
                           const size_t at = findField(t, 0x96, 2);
                           put4and4(t, at + 5, 5);
                           // The checksum is volume XOR track XOR sector, so the field stays
                           // self-consistent yet names track 5.
                           put4and4(t, at + 9, static_cast<u8>(254 ^ 5 ^ 2));
                         }},
                        {"address checksum wrong: its data field has no address",
                         [](Bytes& t) { put4and4(t, findField(t, 0x96, 2) + 9, 0); }},
                        {"invalid data nibble", [](Bytes& t) { t[findField(t, 0xAD, 2) + 100] = 0xAA; }},
                        {"data checksum off by one bit", [](Bytes& t) {
                           // Offset +3 skips the prologue and 342 data nibbles follow, so +345 is
                           // the checksum nibble; decoding it, flipping bit 0 and re-encoding
                           // keeps it a legal nibble.
                           const size_t at = findField(t, 0xAD, 2) + 345;
                           t[at] = translate62[decode62[t[at]] ^ 1];
                         }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes track = clean;
    c.damage(track);
    // Only physical sector 2's bit is missing.
    EXPECT_EQ(decodedMask(track, 6), fullSectorMask16 & ~(1u << 2));
    SectorImageRebuild rebuild(false, 0);
    rebuild.decodeTrackIntoImage(6, track.data());
    // One lost sector marks the whole track failed, and the track is not counted as decoded.
    EXPECT_EQ(rebuild.failedTracks, std::vector<i32>{6});
    EXPECT_EQ(rebuild.decodedTracks, 0);
  }

  const auto disk13 = encoded(randomBytes(sectorImage13Bytes, 4), 0);
  Bytes track13 = trackOf(*disk13, 9);
  ASSERT_EQ(decodedMask(track13, 9, true), fullSectorMask13);
  track13[findField(track13, 0xAD, 0) + 200] = 0x96;  // legal in 6-and-2, not in 5-and-3
  // Exactly one of the thirteen sectors is lost.
  EXPECT_EQ(std::popcount(decodedMask(track13, 9, true)), 12);
}

TEST(MacBinaryHeader, LengthCrcAndPaddingFollowThePayload) {
  // A valid CRC is put into the big-endian field at bytes 124–125, so the header is taken for
  // MacBinary.
  Bytes header = mediatest::macBinaryHeader(223440);
  header[124] = 0xDF;
  header[125] = 0x26;
  ASSERT_EQ(macBinaryHeaderCrc(header.data()), 0xDF26);
  // 223,440 bytes leave 48 bytes of padding before the resource fork.
  Bytes trailer = mediatest::concat({Bytes(48, 0), Bytes{'R', 'S', 'R', 'C'}});
  // The new length goes big-endian into bytes 83–86 and the CRC is recomputed; 232960 is 1820 ×
  // 128, so nothing pads the fork.
  updateMacBinaryDataLength(header, trailer, 232960);
  EXPECT_EQ(header[83] << 24 | header[84] << 16 | header[85] << 8 | header[86], 232960);
  EXPECT_EQ(header[124] << 8 | header[125], 0xEB74);
  EXPECT_EQ(trailer, (Bytes{'R', 'S', 'R', 'C'})) << "232,960 bytes need no padding";

  // Going back to 223440 rounds up to 1746 × 128 = 223488, which restores the 48 padding bytes.
  updateMacBinaryDataLength(header, trailer, 223440);
  EXPECT_EQ(trailer, mediatest::concat({Bytes(48, 0), Bytes{'R', 'S', 'R', 'C'}}));

  // A header whose CRC was wrong keeps it; anything not a MacBinary header is left alone.
  Bytes wrongCrc = mediatest::macBinaryHeader(223440);
  Bytes none;
  updateMacBinaryDataLength(wrongCrc, none, 232960);
  // The length is still written; only the CRC stays at its wrong value, 0.
  EXPECT_EQ(wrongCrc[86], static_cast<u8>(232960 & 0xFF));
  EXPECT_EQ(wrongCrc[124] << 8 | wrongCrc[125], 0);
  Bytes twoImg = mediatest::twoImgHeader({});
  const Bytes before = twoImg;
  // A 2IMG header is not taken for MacBinary, so no byte changes.
  updateMacBinaryDataLength(twoImg, none, 232960);
  EXPECT_EQ(twoImg, before);
}
