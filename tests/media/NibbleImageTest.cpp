/*
 * Checks loadNibFromBuffer on 35-track nibble images. Full 6,656-byte tracks must load unchanged.
 * 6,384-byte tracks must be flagged as the short kind and padded with 0xFF. The first address
 * prologue found on track 0 must pick 13 or 16 sectors. Bad track lengths or file sizes must leave
 * the image unmounted with lastError set.
 */
#include <gtest/gtest.h>

#include "MediaTestFiles.h"
#include "media/DiskImage.h"

using mediatest::Bytes;

namespace {

// A nibble image whose every byte tells its track and position apart.
Bytes countingImage(int perTrack) {
  Bytes image(static_cast<size_t>(35) * perTrack);
  // The OR with 0x80 keeps the high bit set. The i / 6656 term makes offset 0 give 0x80 but offset
  // 6,656 give 0x81, since 6,656 × 7 = 0xB600 has a zero low byte.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<u8>(0x80 | (i * 7 + i / 6656));
  return image;
}

// Track 0 of a 6,656-byte nibble image with marks written at given offsets.
Bytes withTrackZero(std::initializer_list<std::pair<int, Bytes>> marks) {
  // The 0xFF background holds no D5 byte, so only the marks can form a prologue; marks at offsets
  // below 6,656 land in track 0.
  Bytes image(35 * 6656, 0xFF);
  for (const auto& [at, bytes] : marks) std::copy(bytes.begin(), bytes.end(), image.begin() + at);
  return image;
}

}  // namespace

TEST(NibbleImage, FullTracksLoadByteForByte) {
  const Bytes file = countingImage(6656);
  DiskImage image;
  ASSERT_TRUE(loadNibFromBuffer(image, file.data(), file.size(), 6656, "a.nib"));
  // With full tracks, nibbleTracks is the file's bytes back to back with no padding.
  EXPECT_EQ(Bytes(image.nibbleTracks.begin(), image.nibbleTracks.end()), file);
  EXPECT_TRUE(image.mounted);
  EXPECT_TRUE(image.isNib);
  EXPECT_FALSE(image.isCNib2);
  EXPECT_EQ(image.path, "a.nib");
}

TEST(NibbleImage, ShortTracksArePaddedWithSync) {
  const Bytes file = countingImage(6384);
  DiskImage image;
  ASSERT_TRUE(loadNibFromBuffer(image, file.data(), file.size(), 6384, "a.nb2"));
  EXPECT_TRUE(image.isCNib2);
  for (int t : {0, 17, 34}) {
    const u8* track = image.trackNibbles(t);
    // Checks the first, a middle and the last track; each has 6,656 − 6,384 = 272 padding bytes
    // after its data.
    EXPECT_EQ(Bytes(track, track + 6384), Bytes(file.begin() + t * 6384, file.begin() + (t + 1) * 6384));
    EXPECT_EQ(Bytes(track + 6384, track + 6656), Bytes(272, 0xFF));
  }
}

TEST(NibbleImage, TrackZerosFirstAddressPrologueDecidesThirteenSectors) {
  const Bytes d5aaB5 = {0xD5, 0xAA, 0xB5};
  const Bytes d5aa96 = {0xD5, 0xAA, 0x96};
  const Bytes d5aaAd = {0xD5, 0xAA, 0xAD};
  struct Case {
    const char* what;
    Bytes image;
    int sectors;
  };
  // 13 sectors is chosen only when D5 AA B5 is met before any D5 AA 96, and D5 AA AD is passed
  // over. A prologue starting at 6,653 still counts. The scan does not wrap from 6,655 to byte 0,
  // so the straddling case falls back to 16.
  const Case cases[] = {
      {"13-sector prologue first", withTrackZero({{100, d5aaB5}, {900, d5aa96}}), 13},
      {"16-sector prologue first", withTrackZero({{100, d5aa96}, {900, d5aaB5}}), 16},
      {"data prologue does not stop the scan", withTrackZero({{50, d5aaAd}, {100, d5aaB5}}), 13},
      {"no prologue at all", withTrackZero({}), 16},
      {"prologue at the last position", withTrackZero({{6653, d5aaB5}}), 13},
      {"prologue straddling the track end", withTrackZero({{6654, {0xD5, 0xAA}}, {0, {0xB5}}}), 16},
  };
  for (const Case& c : cases) {
    DiskImage image;
    ASSERT_TRUE(loadNibFromBuffer(image, c.image.data(), c.image.size(), 6656, "s.nib")) << c.what;
    EXPECT_EQ(image.sectorsPerTrack, c.sectors) << c.what;
  }
}

TEST(NibbleImage, BadTrackLengthOrSizeIsRefused) {
  const Bytes file(35 * 6656, 0xFF);
  struct Case {
    int perTrack;
    std::string text;
  };
  // For 6,384 the size check fails because 35 × 6,384 = 223,440 bytes are needed but 35 × 6,656 =
  // 232,960 are given. For 0, 6,657 and −3, the length itself is reported rather than the size.
  const Case cases[] = {
      {0, "loadNibFromBuffer: invalid nibblesPerTrack=0"},
      {6657, "loadNibFromBuffer: invalid nibblesPerTrack=6657"},
      {-3, "loadNibFromBuffer: invalid nibblesPerTrack=-3"},
      {6384, "loadNibFromBuffer: expected 223,440 bytes, got 232,960"},
  };
  for (const Case& c : cases) {
    DiskImage image;
    EXPECT_FALSE(loadNibFromBuffer(image, file.data(), file.size(), c.perTrack, "x.nib"));
    // A refused load must leave the image unmounted.
    EXPECT_FALSE(image.mounted);
    EXPECT_EQ(image.lastError, c.text);
  }
}
