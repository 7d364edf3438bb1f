// Public disk images from other tools: they must mount, decode back to their
// own bytes, and the ones this system cannot hold must be refused plainly.

#include <gtest/gtest.h>

#include "GcrTestDecoder.h"
#include "MediaTestFiles.h"
#include "SectorImageCheck.h"
#include "media/DiskImage.h"
#include "media/GcrEncoding.h"
#include "media/ImageProbe.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using mediatest::Bytes;

namespace {

// Builds paths under the test data's disks/525 folder. REQUIRE_DISK checks the same relative path
// before a file is read.
std::string disk(const std::string& name) {
  return (qelp::test::testdataDir() / "disks/525" / name).string();
}

// Uses the same folder prefix as disk(), so the check and the read always name the same file.
#define REQUIRE_DISK(name) QELP_REQUIRE_TESTDATA(std::string("disks/525/") + (name))

}  // namespace

TEST(RealImages, SectorImagesDecodeBackToTheirBytes) {
  // Each case gives where the sector data starts in the file (64 after a 2IMG header, else 0), the
  // expected sector order value, the disk volume number, and the sectors per track.
  struct Case {
    const char* name;
    u64 payloadOffset;
    int order;
    u8 volume;
    int sectors;
  };
  const Case cases[] = {
      {"ProDOS_2_4_2.po", 0, 1, 254, 16},  {"dos33-disk.2mg", 64, 0, 254, 16},
      {"prodos-disk.2mg", 64, 1, 200, 16}, {"3.2.1-master.d13", 0, 0, 254, 13},
      {"3.2-blank.d13", 0, 0, 254, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    REQUIRE_DISK(c.name);
    const Bytes file = mediatest::readFileBytes(disk(c.name));
    // Only the bare 13- or 16-sector image size is taken from the offset, so any 2IMG trailer is
    // left out of the comparison.
    const u64 payloadBytes = c.sectors == 13 ? sectorImage13Bytes : sectorImage16Bytes;
    const Bytes payload(file.begin() + static_cast<std::ptrdiff_t>(c.payloadOffset),
                        file.begin() + static_cast<std::ptrdiff_t>(c.payloadOffset + payloadBytes));
    DiskImage image;
    ASSERT_TRUE(image.load(disk(c.name))) << image.lastError;
    EXPECT_EQ(image.sectorsPerTrack, c.sectors);
    EXPECT_EQ(image.sectorOrder, c.order);
    EXPECT_FALSE(image.isNib);
    expectSectorImageDecodes(image, payload, c.order, c.volume);
  }
}

// The 2IMG container is kept around the disk. Its 64-byte header and everything after the 143,360
// payload bytes, 91 bytes in this file, are held as separate buffers.
TEST(RealImages, TwoImgWrappersAreKeptWithTheirFlags) {
  REQUIRE_DISK("prodos-disk.2mg");
  const Bytes file = mediatest::readFileBytes(disk("prodos-disk.2mg"));
  DiskImage image;
  ASSERT_TRUE(image.load(disk("prodos-disk.2mg")));
  EXPECT_TRUE(image.wrapped);
  EXPECT_TRUE(image.writeProtected);  // its flags carry the lock bit
  EXPECT_EQ(image.wrapperHeader, Bytes(file.begin(), file.begin() + 64));
  EXPECT_EQ(image.wrapperTrailer, Bytes(file.begin() + 64 + 143360, file.end()));
  EXPECT_EQ(image.wrapperTrailer.size(), 91u);
}

TEST(RealImages, NibbleImagesLoadAsTheyAre) {
  struct Case {
    const char* name;
    u64 payloadOffset;
    int perTrack;
    int sectors;
  };
  // Tracks are 6656 bytes in .nib files and 6384 in .nb2, and isCNib2 is expected exactly for the
  // 6384 case.
  const Case cases[] = {
      {"dos321-master.nib", 0, 6656, 13}, {"3.2.1-blank.nib", 0, 6656, 13},     {"aw-init.nib", 0, 6656, 13},
      {"dos33-master.nb2", 0, 6384, 16},  {"dos32-nib-disk.2mg", 64, 6656, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    REQUIRE_DISK(c.name);
    const Bytes file = mediatest::readFileBytes(disk(c.name));
    DiskImage image;
    ASSERT_TRUE(image.load(disk(c.name))) << image.lastError;
    EXPECT_TRUE(image.isNib);
    EXPECT_EQ(image.isCNib2, c.perTrack == 6384);
    EXPECT_EQ(image.sectorsPerTrack, c.sectors);
    EXPECT_EQ(image.wrapped, c.payloadOffset != 0);
    // Each track must equal the file's bytes at payloadOffset + t * perTrack, so the loader must
    // keep every track exactly as stored.
    for (int t = 0; t < DiskImage::trackCount; ++t) {
      const u8* track = image.trackNibbles(t);
      const auto from = file.begin() + static_cast<std::ptrdiff_t>(c.payloadOffset + t * c.perTrack);
      ASSERT_EQ(Bytes(track, track + c.perTrack), Bytes(from, from + c.perTrack)) << "track " << t;
    }
  }
}

// The encoder against disks written by real DOS: every data field found on a
// real nibble image, decoded and encoded again, gives the same disk bytes.
TEST(RealImages, EncoderReproducesRealDataFields) {
  struct Case {
    const char* name;
    int perTrack;
    bool thirteen;
  };
  const Case cases[] = {{"dos33-master.nb2", 6384, false}, {"dos321-master.nib", 6656, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    REQUIRE_DISK(c.name);
    const Bytes file = mediatest::readFileBytes(disk(c.name));
    int compared = 0;
    for (int t = 0; t < DiskImage::trackCount; ++t) {
      // Tracks are read straight from the file, not through DiskImage, so the encoder is checked
      // against bytes that no code here produced.
      const u8* track = file.data() + static_cast<size_t>(t) * c.perTrack;
      for (const auto& [s, sector] : gcrtest::decodeTrack(track, c.perTrack, c.thirteen)) {
        Bytes encoded(c.thirteen ? dataField53Bytes : dataField62Bytes);
        u8* out = encoded.data();
        c.thirteen ? encodeDataField53(out, sector.data.data()) : encodeDataField62(out, sector.data.data());
        // Up to the DE AA of the epilogue; some writers leave its last byte out.
        const size_t checked = encoded.size() - 1;
        Bytes real(checked);
        // The modulo wraps a data field that starts near the end of a track back around to its
        // start.
        for (size_t i = 0; i < checked; ++i) real[i] = track[(sector.dataOffset + i) % c.perTrack];
        ASSERT_EQ(Bytes(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(checked)), real)
            << "track " << t << " sector " << s;
        ++compared;
      }
    }
    // Every sector on all 35 tracks must have been found and compared: 455 for 13-sector disks and
    // 560 for 16-sector ones.
    EXPECT_EQ(compared, 35 * (c.thirteen ? 13 : 16));
  }
}

// The 13-sector master as a nibble image and as a sector image hold the same disk.
TEST(RealImages, ThirteenSectorMasterMatchesItsNibbleImage) {
  REQUIRE_DISK("dos321-master.nib");
  REQUIRE_DISK("3.2.1-master.d13");
  const Bytes nib = mediatest::readFileBytes(disk("dos321-master.nib"));
  DiskImage image;
  ASSERT_TRUE(image.load(disk("3.2.1-master.d13")));
  int differing = 0;
  for (int t = 0; t < DiskImage::trackCount; ++t) {
    // Both images go through the tests' own GCR decoder, so sector contents are compared, not
    // nibble layout. A sector missing from either side fails.
    const auto real = gcrtest::decodeTrack(nib.data() + static_cast<size_t>(t) * 6656, 6656, true);
    const auto ours = gcrtest::decodeTrack(image.trackNibbles(t), 6656, true);
    ASSERT_EQ(real.size(), 13u) << "track " << t;
    for (const auto& [s, sector] : real) {
      ASSERT_TRUE(ours.count(s));
      differing += sector.data != ours.at(s).data;
    }
  }
  EXPECT_EQ(differing, 0);
}

// An 800K ProDOS volume in 2IMG is refused with a message that lists the accepted sizes. A damaged
// 2IMG, stored gzip-compressed and unpacked with /bin/gzip into a temporary folder, is refused for
// its payload size and leaves the image unmounted.
TEST(RealImages, LargeAndDamagedTwoImgFilesAreRefused) {
  REQUIRE_DISK("P8_SRC.2mg");
  DiskImage image;
  EXPECT_FALSE(image.load(disk("P8_SRC.2mg")));
  EXPECT_EQ(
      image.lastError,
      "Refused " + disk("P8_SRC.2mg") +
          ": the ProDOS volume in this 2IMG file has 819,200 bytes, the size of a 3.5-inch disk (800K); "
          "this program mounts 5.25-inch disks only: 143,360 bytes (.dsk, .do, .po), 116,480 (13-sector "
          ".d13), 232,960 or 223,440 (.nib), also inside a 2IMG or MacBinary file, or a WOZ file (WOZ1 or "
          "WOZ2 at its start)");

  REQUIRE_DISK("nonsense.2mg.gz");
  qelp::test::TempDir dir;
  const auto unzip = qelp::test::runProgram("/bin/gzip", {"-dc", disk("nonsense.2mg.gz")});
  ASSERT_EQ(unzip.exitCode, 0) << unzip.err;
  const std::string nonsense = (dir / "nonsense.2mg").string();
  mediatest::writeFileBytes(nonsense, Bytes(unzip.out.begin(), unzip.out.end()));
  EXPECT_FALSE(image.load(nonsense));
  EXPECT_EQ(image.lastError, "Refused " + nonsense + ": 2IMG DOS payload must be 143,360 bytes, got 819,200");
  EXPECT_FALSE(image.mounted);
}
