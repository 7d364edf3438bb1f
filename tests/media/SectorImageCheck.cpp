/*
 * Checks a loaded sector image by decoding every track with the test's own GCR reader and matching
 * each sector found with the file's bytes; expectSectorImageDecodes picks the 13- or 16-sector
 * reading from the file size and the order table from `order`, then expectTracksDecode compares.
 */
#include "SectorImageCheck.h"

#include <gtest/gtest.h>

#include "GcrTestDecoder.h"
#include "media/ImageProbe.h"

namespace {

using Bytes = std::vector<u8>;

// Entry s is the file position, within the track, of the data in physical sector s.
constexpr std::array<int, 16> dosOrder = {0, 7, 14, 6, 13, 5, 12, 4, 11, 3, 10, 2, 9, 1, 8, 15};
constexpr std::array<int, 16> prodosOrder = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};

Bytes slice(const u8* at, size_t n) { return Bytes(at, at + n); }

void expectTracksDecode(const DiskImage& image, const Bytes& file, bool thirteen,
                        const std::array<int, 16>& order, u8 volume) {
  const size_t sectors = thirteen ? 13 : 16;
  for (int t = 0; t < DiskImage::trackCount; ++t) {
    const auto found = gcrtest::decodeTrack(image.trackNibbles(t), DiskImage::nibblesPerTrack, thirteen);
    ASSERT_EQ(found.size(), sectors) << "track " << t;
    for (const auto& [s, sector] : found) {
      EXPECT_EQ(sector.address.volume, volume);
      EXPECT_EQ(sector.address.track, t);
      // Thirteen-sector images use the decoded sector number as the position directly; for 16
      // sectors, ProDOS track 2 physical sector 1 reads from (2 × 16 + 8) × 256 = 10240.
      const size_t position = thirteen ? static_cast<size_t>(s) : static_cast<size_t>(order[s]);
      const size_t at = (static_cast<size_t>(t) * sectors + position) * 256;
      ASSERT_EQ(slice(sector.data.data(), 256), slice(file.data() + at, 256))
          << "track " << t << " sector " << s;
    }
  }
}

}  // namespace

void expectSectorImageDecodes(const DiskImage& image, const std::vector<u8>& file, int order, u8 volume) {
  // An order other than 1 is read as DOS.
  ASSERT_TRUE(file.size() == sectorImage13Bytes || file.size() == sectorImage16Bytes);
  expectTracksDecode(image, file, file.size() == sectorImage13Bytes, order == 1 ? prodosOrder : dosOrder,
                     volume);
}
