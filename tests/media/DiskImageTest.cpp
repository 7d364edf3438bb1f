/*
 * Exercises DiskImage from construction to reload: the blank medium it starts with, loading each
 * supported file layout from a temporary folder, what a failed load leaves behind, nibble reads
 * and writes, the status states, clear(), moveFrom() and clock-rate changes. Files are written
 * through the ImageFileTest fixture's file() helper, mounted with load(), then checked through
 * public fields such as nibbleTracks, mounted, lastError and wrapperHeader, and through status().
 * Log output is read back through LogCapture's lines and count(). Several tests first mount a good
 * image and then check that later calls keep or replace it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "MediaTestFiles.h"
#include "SectorImageCheck.h"
#include "media/DiskImage.h"
#include "media/ImageProbe.h"
#include "media/MediaWriteDefault.h"
#include "services/Logger.h"
#include "support/TempDir.h"

using mediatest::Bytes;
using mediatest::concat;
using mediatest::LogCapture;

namespace {

class DiskImageFiles : public mediatest::ImageFileTest {
 protected:
  // Writes a file of exactly sectorImage16Bytes bytes, every one set to `fill`, and returns its
  // path; with the default .dsk name load() reads it in DOS sector order, as the log message in
  // LoadsAndLogsTheFormat shows.
  std::string dosImage(const std::string& name = "disk.dsk", u8 fill = 0) {
    return file(name, Bytes(sectorImage16Bytes, fill));
  }
};

// True when the file system lets this process write to a file it marked read-only
// (as for root), so read-only behaviour cannot be shown.
bool canWriteReadOnlyFiles(const std::filesystem::path& path) {
  // Opening for both reading and writing succeeds only when write access is granted, so after
  // makeReadOnly an open stream means the mode bits are not enforced for this user.
  std::fstream probe(path, std::ios::in | std::ios::out | std::ios::binary);
  return probe.is_open();
}

void makeReadOnly(const std::string& path) {
  // Passing a perms value replaces the whole mode, so every write and execute bit is dropped, not
  // only the owner's.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
}

}  // namespace

// A fresh image already holds a blank medium of 35 tracks of 6,656 nibbles, all 0xFF, so reads
// before any load see sync bytes rather than an empty buffer.
TEST(DiskImageObject, FreshImageIsEmptyAndUnmounted) {
  DiskImage image;
  EXPECT_FALSE(image.mounted);
  ASSERT_EQ(image.nibbleTracks.size(), 35u * 6656u);
  EXPECT_EQ(std::count(image.nibbleTracks.begin(), image.nibbleTracks.end(), 0xFF), 35 * 6656);
  EXPECT_EQ(image.bitTiming, 32);
  EXPECT_EQ(image.clockHz, 1022727);
  EXPECT_EQ(image.sectorsPerTrack, 16);
  const MediaStatus status = image.status();
  EXPECT_FALSE(status.mounted);
  EXPECT_FALSE(status.dirty);
  EXPECT_EQ(status.state, "unmounted");
  EXPECT_EQ(image.nibbleAt(0, 0), 0xFF);
}

TEST(DiskImageObject, WriteDefaultFromTheEnvironmentText) {
  // Each of these words turns write-back off.
  for (const char* off : {"0", "F", "false", "f", "N", "no", "n", "P", "protect", "p"}) {
    EXPECT_FALSE(mediaWriteDefaultFromText(off)) << off;
  }
  // "off", an empty string and the values below all give true, so an unset or unmatched setting
  // leaves write-back on.
  for (const char* on : {"yes", "1", "", "off", "true", "Y"})
    EXPECT_TRUE(mediaWriteDefaultFromText(on)) << on;
  EXPECT_TRUE(mediaWriteDefaultFromText(nullptr));
  // A new DiskImage takes its write-back flag from mediaWriteBackDefault() when it is built.
  EXPECT_EQ(DiskImage().writeBackEnabled, mediaWriteBackDefault());
}

TEST_F(DiskImageFiles, LoadsAndLogsTheFormat) {
  const std::string path = dosImage();
  LogCapture log;
  DiskImage image;
  ASSERT_TRUE(image.load(path));
  EXPECT_TRUE(image.mounted);
  EXPECT_EQ(image.path, path);
  EXPECT_EQ(image.lastError, "");
  EXPECT_FALSE(image.wrapped);
  EXPECT_TRUE(image.mountIdentity.exists);
  EXPECT_EQ(image.mountIdentity.size, static_cast<i64>(sectorImage16Bytes));
  const Bytes zeros(sectorImage16Bytes, 0);
  // The expected hash is taken over the same 143,360 zero bytes, so the identity hashes the whole
  // file content.
  EXPECT_EQ(image.mountIdentity.contentHash, fnv1a64NonZero(zeros.data(), zeros.size()));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].level, static_cast<int>(LogLevel::INFO));
  EXPECT_EQ(log.lines[0].category, "Disk II");
  EXPECT_EQ(log.lines[0].message, "Loaded " + path + " \u2014 143,360-byte image, DOS 3.3 sector order");
  // A just-loaded image with no changes reports "saved".
  EXPECT_EQ(image.status().state, "saved");
}

TEST_F(DiskImageFiles, EveryFileKindMountsWithItsLayout) {
  std::mt19937 rng(99);
  auto randomBytes = [&](u64 n) {
    Bytes b(n);
    // OR with 0x80 sets every byte's top bit, so the same random bytes also serve as nibble
    // payloads.
    for (u8& x : b) x = static_cast<u8>(rng() | 0x80);
    return b;
  };
  const Bytes sectors16 = randomBytes(sectorImage16Bytes);
  const Bytes sectors13 = randomBytes(sectorImage13Bytes);
  const Bytes nibbles = randomBytes(nibImageBytes);
  const Bytes shortNibbles = randomBytes(nib6384ImageBytes);
  // Format 0 with a 143,360-byte payload mounts as sectors in order 0; format 2 with 223,440 bytes
  // mounts as nibbles, as the cases below expect.
  const Bytes twoImgDos = mediatest::twoImgHeader({.format = 0, .dataLength = 143360});
  const Bytes twoImgNib = mediatest::twoImgHeader({.format = 2, .dataLength = 223440});
  const Bytes macBinary = mediatest::macBinaryHeader(0);

  // `payload` is what must reach the medium once headers are stripped; `headerBytes` is how many
  // leading file bytes load() must keep as wrapperHeader: 64 for 2IMG, 128 for MacBinary, 192 for
  // both.
  struct Case {
    const char* name;
    Bytes file;
    const Bytes& payload;
    bool nib;
    int order;
    size_t headerBytes;
  };
  // mac.2mg's MacBinary length 143,424 is 64 + 143,360, the 2IMG header plus its data. mac.po
  // takes order 1 from its name, while mac.2mg takes order 0 from the inner 2IMG header.
  const Case cases[] = {
      {"a.dsk", sectors16, sectors16, false, 0, 0},
      {"a.do", sectors16, sectors16, false, 0, 0},
      {"a.po", sectors16, sectors16, false, 1, 0},
      {"a.d13", sectors13, sectors13, false, 0, 0},
      {"a.nib", nibbles, nibbles, true, 0, 0},
      {"a.nb2", shortNibbles, shortNibbles, true, 0, 0},
      {"a.2mg", concat({twoImgDos, sectors16}), sectors16, false, 0, 64},
      {"b.2mg", concat({twoImgNib, shortNibbles}), shortNibbles, true, 0, 64},
      {"mac.po", concat({macBinary, sectors16}), sectors16, false, 1, 128},
      {"mac.2mg", concat({mediatest::macBinaryHeader(143424), twoImgDos, sectors16}), sectors16, false, 0,
       192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskImage image;
    ASSERT_TRUE(image.load(file(c.name, c.file))) << image.lastError;
    EXPECT_EQ(image.isNib, c.nib);
    // isCNib2 follows the payload size, not the file name: b.2mg carries the shorter nibble
    // payload and must set it too.
    EXPECT_EQ(image.isCNib2, c.payload.size() == nib6384ImageBytes);
    EXPECT_EQ(image.wrapped, c.headerBytes != 0);
    EXPECT_EQ(image.wrapperHeader,
              Bytes(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(c.headerBytes)));
    EXPECT_TRUE(image.wrapperTrailer.empty());
    if (c.nib) {
      // A nibble payload splits evenly into 35 track slices, and each slice must match
      // trackNibbles(t) from its first byte.
      const size_t perTrack = c.payload.size() / 35;
      for (int t = 0; t < 35; ++t) {
        EXPECT_TRUE(std::equal(c.payload.begin() + static_cast<std::ptrdiff_t>(t * perTrack),
                               c.payload.begin() + static_cast<std::ptrdiff_t>((t + 1) * perTrack),
                               image.trackNibbles(t)));
      }
    } else {
      EXPECT_EQ(image.sectorOrder, c.order);
      EXPECT_EQ(image.sectorsPerTrack, c.payload.size() == sectorImage13Bytes ? 13 : 16);
      // The encoded tracks must decode back to the payload under the expected sector order.
      expectSectorImageDecodes(image, c.payload, c.order, 254);
    }
  }
}

// A 2IMG file keeps its header and the bytes after its data, and its flags give write protection
// and the volume number.
TEST_F(DiskImageFiles, WrapperBytesAndLockAreKept) {
  const Bytes header = mediatest::twoImgHeader({.format = 1, .flags = 0x80000105, .dataLength = 143360});
  const Bytes comment = {'h', 'e', 'l', 'l', 'o'};
  const std::string path = file("locked.2mg", concat({header, Bytes(sectorImage16Bytes, 0x11), comment}));
  DiskImage image;
  ASSERT_TRUE(image.load(path));
  EXPECT_TRUE(image.wrapped);
  EXPECT_EQ(image.wrapperHeader, header);
  EXPECT_EQ(image.wrapperTrailer, comment);
  EXPECT_TRUE(image.writeProtected);
  // Format 1 in the header gives order 1, the ProDOS order.
  EXPECT_EQ(image.sectorOrder, 1);
  // Volume 5 from the flags reaches the address fields: $AA $AB, $AA $AF... of sector 0.
  EXPECT_EQ(image.nibbleAt(0, 17), 0xAA);
  EXPECT_EQ(image.nibbleAt(0, 18), 0xAF);
}

// Each failed load must set lastError and leave the mounted disk, its path and its nibbles as they
// were.
TEST_F(DiskImageFiles, LoadFailuresKeepTheMountedDisk) {
  const std::string good = dosImage("good.dsk", 0x5A);
  DiskImage image;
  ASSERT_TRUE(image.load(good));
  const Bytes tracksBefore = image.nibbleTracks;
  // Non-default clock and write settings are set here so the last load can show they survive.
  image.clockHz = 2000000;
  image.writeBackEnabled = false;

  Bytes woz(100, 0);
  // A WOZ2 signature followed by zeros is recognised as WOZ by its start but holds no chunks,
  // hence the chunk error instead of the size refusal.
  std::memcpy(woz.data(), "WOZ2\xFF\x0A\x0D\x0A", 8);
  const std::string junk = file("junk.bin", Bytes(7, 1));
  const std::string wozPath = file("a.woz", woz);
  const std::string missing = (dir / "missing.dsk").string();
  const std::string folder = (dir / "folder.dsk").string();
  std::filesystem::create_directory(folder);
  // One byte over maxFileBytes is refused by size before any probing; compare
  // FileOfTheSizeLimitIsReadAndProbed.
  const std::string tooLarge = file("big.dsk", Bytes(DiskImage::maxFileBytes + 1, 0));

  struct Case {
    std::string path;
    std::string error;
    int warnings;
  };
  const Case cases[] = {
      {junk,
       "Refused " + junk +
           ": 7 bytes, not the size of a disk image this program mounts: 143,360 bytes (.dsk, "
           ".do, .po), 116,480 (13-sector .d13), 232,960 or 223,440 (.nib), also inside a 2IMG "
           "or MacBinary file, or a WOZ file (WOZ1 or WOZ2 at its start)",
       0},
      {wozPath, "WOZ file missing INFO/TMAP/TRKS", 0},
      {missing, "Cannot open " + missing + ": No such file or directory", 0},
      {folder, "Cannot open " + folder + ": it is a folder, not a file", 0},
      {tooLarge, "Disk image is too large: " + tooLarge, 0},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_FALSE(image.load(c.path));
    EXPECT_EQ(image.lastError, c.error);
    int warnings = 0;
    // A bool adds as 0 or 1; every case expects no warnings, so failures are reported only through
    // lastError.
    for (const auto& line : log.lines) warnings += line.level == static_cast<int>(LogLevel::WARN);
    EXPECT_EQ(warnings, c.warnings) << c.path;
    EXPECT_TRUE(image.mounted);
    EXPECT_EQ(image.path, good);
    // Compared with the copy taken before any failed load.
    EXPECT_EQ(image.nibbleTracks, tracksBefore);
  }

  // A successful load replaces the medium but keeps the clock and the write setting.
  const std::string other = file("other.nib", Bytes(nibImageBytes, 0x97));
  ASSERT_TRUE(image.load(other));
  EXPECT_TRUE(image.isNib);
  EXPECT_EQ(image.path, other);
  EXPECT_EQ(image.clockHz, 2000000);
  EXPECT_FALSE(image.writeBackEnabled);
}

// Exactly maxFileBytes passes the size check and is probed, so the refusal is the size-mismatch
// message quoting 16,777,216 bytes: the limit is inclusive.
TEST_F(DiskImageFiles, FileOfTheSizeLimitIsReadAndProbed) {
  const std::string path = file("limit.dsk", Bytes(DiskImage::maxFileBytes, 0));
  DiskImage image;
  EXPECT_FALSE(image.load(path));
  EXPECT_EQ(image.lastError,
            "Refused " + path +
                ": 16,777,216 bytes, not the size of a disk image this program mounts: 143,360 bytes (.dsk, "
                ".do, .po), 116,480 (13-sector .d13), 232,960 or 223,440 (.nib), also inside a 2IMG or "
                "MacBinary file, or a WOZ file (WOZ1 or WOZ2 at its start)");
}

TEST_F(DiskImageFiles, ReadOnlyFileMountsWriteProtected) {
  const std::string plain = dosImage("ro.dsk");
  const std::string locked =
      file("ro.2mg", concat({mediatest::twoImgHeader({.flags = 0x80000000, .dataLength = 143360}),
                             Bytes(sectorImage16Bytes, 0)}));
  makeReadOnly(plain);
  makeReadOnly(locked);
  // The check runs after the mode change, since only then does an open stream show that mode bits
  // are not enforced.
  if (canWriteReadOnlyFiles(plain)) GTEST_SKIP() << "this user can write read-only files";

  LogCapture log;
  DiskImage image;
  ASSERT_TRUE(image.load(plain));
  EXPECT_TRUE(image.fileReadOnly);
  EXPECT_EQ(log.count("Image file is not writable on disk \u2014 mounting write-protected: " + plain), 1);

  ASSERT_TRUE(image.load(locked));
  EXPECT_TRUE(image.fileReadOnly);
  EXPECT_TRUE(image.writeProtected);
  // One capture spans both loads, so a count of 1 means the locked 2IMG added no second notice.
  EXPECT_EQ(log.count("not writable"), 1) << "a locked image needs no second notice";
}

TEST_F(DiskImageFiles, NibblesReadAndWriteThroughTheGate) {
  DiskImage image;
  ASSERT_TRUE(image.load(file("g.nib", Bytes(nibImageBytes, 0x96))));
  image.trackNibbles(0)[6655] = 0xEE;
  // Positions wrap within the track: -1 and 6,656 + 6,655 both read index 6,655.
  EXPECT_EQ(image.nibbleAt(0, -1), 0xEE);
  EXPECT_EQ(image.nibbleAt(0, 6656 + 6655), 0xEE);
  // Tracks outside 0-34 read as 0xFF.
  EXPECT_EQ(image.nibbleAt(35, 0), 0xFF);
  EXPECT_EQ(image.nibbleAt(-1, 0), 0xFF);

  image.pokeNibble(3, 10, 0x96);  // same value: nothing changes
  EXPECT_FALSE(image.dirty);
  // An unchanged value leaves the generation at 0.
  EXPECT_EQ(image.tracker.dirtyGeneration, 0u);
  // Track 35 is out of range, so this poke is ignored.
  image.pokeNibble(35, 10, 0xAB);
  EXPECT_FALSE(image.dirty);

  image.pokeNibble(3, -1, 0xAB);
  EXPECT_EQ(image.trackNibbles(3)[6655], 0xAB);
  EXPECT_TRUE(image.dirty);
  EXPECT_TRUE(image.trackModified[3]);
  // One real change raises the generation to 1.
  EXPECT_EQ(image.tracker.dirtyGeneration, 1u);
  EXPECT_TRUE(image.status().dirty);

  image.writeProtected = true;
  // With writeProtected set the poke is refused, track 4 stays clean, and status reports
  // "disabled".
  image.pokeNibble(4, 0, 0xAB);
  EXPECT_FALSE(image.trackModified[4]);
  EXPECT_EQ(image.status().state, "disabled");
}

// With write-back on, a load refuses to replace a medium whose changed track can no longer be
// turned back into sectors.
TEST_F(DiskImageFiles, UnsavedChangesThatCannotBeSavedBlockAnotherLoad) {
  const std::string first = dosImage("first.dsk");
  const std::string second = dosImage("second.dsk", 0xFF);
  DiskImage image;
  image.writeBackEnabled = true;
  ASSERT_TRUE(image.load(first));
  // Sync bytes only: track 0 holds no sector any more, so it cannot go back into a sector image.
  for (int i = 0; i < DiskImage::nibblesPerTrack; ++i) image.pokeNibble(0, i, 0xFF);

  EXPECT_FALSE(image.load(second));
  EXPECT_EQ(image.path, first);
  EXPECT_TRUE(image.dirty);
  EXPECT_EQ(image.nibbleAt(0, 0), 0xFF);
  EXPECT_TRUE(image.lastError.starts_with("track 0 was modified but its nibble stream no longer decodes"))
      << image.lastError;

  // With write-back off the changes were never going to be saved.
  image.writeBackEnabled = false;
  // With write-back off, the same load drops the changes and succeeds.
  ASSERT_TRUE(image.load(second));
  EXPECT_EQ(image.path, second);
  EXPECT_FALSE(image.dirty);
}

TEST_F(DiskImageFiles, StatusAndClear) {
  DiskImage image;
  ASSERT_TRUE(image.load(dosImage()));
  image.sessionOnly = true;
  // sessionOnly outranks "saved".
  EXPECT_EQ(image.status().state, "session");
  image.sessionOnly = false;

  image.writeBackEnabled = false;
  image.pokeNibble(1, 1, 0x80);
  // A change with write-back off reads "disabled"; turning write-back on makes the same change
  // "pending".
  EXPECT_EQ(image.status().state, "disabled");
  image.writeBackEnabled = true;
  EXPECT_EQ(image.status().state, "pending");

  image.lastError = "kept";
  image.clockHz = 1500000;
  // clear() unmounts and refills the tracks with 0xFF but keeps lastError and clockHz.
  image.clear();
  EXPECT_FALSE(image.mounted);
  EXPECT_FALSE(image.dirty);
  EXPECT_EQ(image.path, "");
  EXPECT_EQ(image.lastError, "kept");
  EXPECT_EQ(image.clockHz, 1500000);
  EXPECT_EQ(std::count(image.nibbleTracks.begin(), image.nibbleTracks.end(), 0xFF), 35 * 6656);
  EXPECT_EQ(image.status().state, "unmounted");
}

TEST_F(DiskImageFiles, MovedFromImageCanLoadAgain) {
  DiskImage source;
  ASSERT_TRUE(source.load(dosImage()));
  DiskImage target;
  // moveFrom() takes the track buffer and leaves the source's empty, so the next load must rebuild
  // it instead of writing into it.
  target.moveFrom(source);
  EXPECT_TRUE(target.mounted);
  EXPECT_EQ(target.nibbleTracks.size(), 35u * 6656u);
  EXPECT_TRUE(source.nibbleTracks.empty());

  ASSERT_TRUE(source.load(file("again.nib", Bytes(nibImageBytes, 0x97))));
  // The last nibble of track 34 proves the full 35 × 6,656 buffer was rebuilt.
  EXPECT_EQ(source.nibbleAt(34, 6655), 0x97);
}

TEST(DiskImageObject, ClockRateIsRoundedAndBounded) {
  DiskImage image;
  image.fluxTrackLength[8] = 1600000;  // one 200 ms revolution
  // 2,045,455 and 511,362.4 are both ignored, while 2,045,454.4 is rounded to 2,045,454 and taken.
  image.setClockRate(2045455.0);
  EXPECT_EQ(image.clockHz, 1022727);
  image.setClockRate(511362.4);
  EXPECT_EQ(image.clockHz, 1022727);
  image.setClockRate(2045454.4);
  EXPECT_EQ(image.clockHz, 2045454);
  // Ticks are rounded up: 1,600,000 × 2,045,454 / 4,000,000 = 818,181.6, so slot 8 holds 818,182.
  EXPECT_EQ(image.fluxTrackTicks[8], (1600000LL * 2045454 + 3999999) / 4000000);
  // Slots with no flux length stay at 0.
  EXPECT_EQ(image.fluxTrackTicks[0], 0);
}
