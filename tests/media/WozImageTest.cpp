// WOZ 1 and WOZ 2 files: what loads, what is refused with which text, what
// mounts write-protected as damaged, and real masters read back to sectors.

#include <gtest/gtest.h>

#include <cstring>

#include "GcrTestDecoder.h"
#include "MediaTestFiles.h"
#include "WozTestFiles.h"
#include "media/DiskImage.h"
#include "services/Logger.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using mediatest::LogCapture;
using woztest::Bytes;
using woztest::Track;
using woztest::WozLayout;

namespace {

// A whole track of 5,000 self-sync bytes: 50,000 cells.
Track syncTrack(int nibbles = 5000) {
  // Each nibble gets 10 cells, so syncTrack(4000) gives the 40,000 cells checked in trksBitCount
  // below.
  return Track{woztest::cellsOfNibbles(Bytes(static_cast<size_t>(nibbles), 0xFF),
                                       std::vector<int>(static_cast<size_t>(nibbles), 10)),
               {}};
}

// A WOZ2 with track 0 at quarter track 0 only.
WozLayout oneTrackLayout() {
  WozLayout layout;
  layout.tracks.push_back(syncTrack());
  // The TMAP entry for quarter track 0 points at track record 0; every other entry is left as the
  // layout's default.
  layout.tmap[0] = 0;
  return layout;
}

using WozFiles = mediatest::ImageFileTest;

int warnings(const LogCapture& log) {
  int n = 0;
  // Counts only WARN lines, so the load-success lines logged alongside them don't count.
  for (const auto& line : log.lines) n += line.level == static_cast<int>(LogLevel::WARN);
  return n;
}

}  // namespace

TEST(WozCrc, MatchesTheStandardCheckValue) {
  const char* text = "123456789";
  // 0xCBF43926 is the published CRC-32 check value for "123456789"; an empty input gives 0.
  EXPECT_EQ(crc32(reinterpret_cast<const u8*>(text), 9), 0xCBF43926u);
  EXPECT_EQ(crc32(nullptr, 0), 0u);
}

TEST(WozCrc, ClipTrackRegionStaysInsideItsChunkOrTheFile) {
  // TRKS data at 256, 1,000 bytes; file of 5,000 bytes.
  EXPECT_EQ(clipTrackRegion(256, 1000, 5000, 300, 512, 100), 512u);   // inside TRKS, room for all
  EXPECT_EQ(clipTrackRegion(256, 1000, 5000, 1000, 512, 100), 256u);  // inside TRKS, cut at its end
  // TRKS ends at 256 + 1,000 = 1,256, so from 1,200 only 56 bytes remain, fewer than the last
  // argument's 100, and the result is 0.
  EXPECT_EQ(clipTrackRegion(256, 1000, 5000, 1200, 512, 100), 0u);    // fewer than needed remain
  EXPECT_EQ(clipTrackRegion(256, 1000, 5000, 4800, 512, 100), 200u);  // after TRKS: cut at the file end
  EXPECT_EQ(clipTrackRegion(256, 1000, 5000, 6000, 512, 0), 0u);      // past the end of the file
}

// Both files are refused with a text in lastError, nothing is mounted, and no warning is logged.
TEST_F(WozFiles, MinimalHeaderFilesAreJudgedByTheLoader) {
  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"wozardry-valid1.woz", "WOZ file missing INFO/TMAP/TRKS"},      // TRKS of size 0
      {"wozardry-valid2.woz", "WOZ file has no usable whole tracks"},  // every TMAP entry FF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QELP_REQUIRE_TESTDATA(std::string("disks/woz/") + c.name);
    DiskImage image;
    LogCapture log;
    EXPECT_FALSE(image.load((qelp::test::testdataDir() / "disks/woz" / c.name).string()));
    EXPECT_EQ(image.lastError, c.error);
    EXPECT_FALSE(image.mounted);
    EXPECT_EQ(warnings(log), 0) << "a loader failure is reported, not logged";
  }
}

TEST_F(WozFiles, EveryLoadFailureHasItsText) {
  // Builds the one-track file with only the INFO version and disk type changed, so each case fails
  // for that field alone.
  const auto withInfo = [](u8 version, u8 type) {
    WozLayout layout = oneTrackLayout();
    layout.infoVersion = version;
    layout.diskType = type;
    return woztest::buildWoz(layout);
  };
  Bytes badMagic = woztest::buildWoz(oneTrackLayout());
  std::memcpy(badMagic.data(), "WOZ3", 4);
  Bytes badSentinel = woztest::buildWoz(oneTrackLayout());
  badSentinel[6] = 0x0A;
  Bytes pastEof = woztest::buildWoz(oneTrackLayout());
  // A chunk's 4-byte little-endian length sits just before its data; setting its low byte to 0xFF
  // makes the length reach past the end of the file.
  pastEof[woztest::chunkData(pastEof, "TMAP") - 4] = 0xFF;  // TMAP size 0x...FF
  Bytes shortTmap = woztest::buildWoz(oneTrackLayout());
  // A 152-byte TMAP followed by an empty chunk of another kind.
  const size_t tmapData = woztest::chunkData(shortTmap, "TMAP");
  shortTmap[tmapData - 4] = 152;
  // An 8-byte header of an unknown chunk with zero length follows the shortened TMAP, so the chunk
  // walk still succeeds, yet TMAP counts as missing.
  std::memcpy(&shortTmap[tmapData + 152], "XXXX\0\0\0\0", 8);
  WozLayout noTracks;
  noTracks.tracks.push_back(syncTrack());
  noTracks.tmap[1] = 0;  // a quarter-track only
  // One 1,048,576-cell track under every quarter track: 64 of them fill the budget.
  WozLayout hostile;
  hostile.tracks.push_back(Track{Bytes(1048576, 0), {}});
  // Every quarter track points at the same huge record.
  hostile.tmap.fill(0);

  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  const Case cases[] = {
      {"truncated", Bytes{'W', 'O', 'Z', '2', 0xFF, 0x0A, 0x0D, 0x0A, 0, 0, 0},
       "WOZ payload truncated or too large"},
      {"magic", badMagic, "Not a WOZ file (missing WOZ1/WOZ2 magic)"},
      {"sentinel", badSentinel, "WOZ header sentinel bytes wrong"},
      {"chunk past EOF", pastEof, "WOZ chunk length runs past EOF"},
      {"short TMAP", shortTmap, "WOZ file missing INFO/TMAP/TRKS"},
      {"info version", withInfo(4, 1), "WOZ info_version 4 outside supported range 1..3"},
      {"info version 0", withInfo(0, 1), "WOZ info_version 0 outside supported range 1..3"},
      {"3.5-inch", withInfo(2, 2), "WOZ disk_type 2 not supported (only 5.25\" / type 1)"},
      {"no whole track", woztest::buildWoz(noTracks), "WOZ file has no usable whole tracks"},
      {"hostile", woztest::buildWoz(hostile), "WOZ TRKS data implausibly large (hostile header?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskImage image;
    LogCapture log;
    EXPECT_FALSE(image.loadWoz(c.bytes, "x.woz"));
    EXPECT_EQ(image.lastError, c.error);
    EXPECT_FALSE(image.mounted);
    // A refused file leaves wozFile empty as well as the image unmounted.
    EXPECT_TRUE(image.wozFile.empty());
    EXPECT_EQ(warnings(log), 0);
  }
}

TEST_F(WozFiles, GoodFileMountsWithItsLoadLine) {
  WozLayout layout = oneTrackLayout();
  layout.tracks.push_back(syncTrack(4000));
  // The 40,000-cell record sits under quarter tracks 1 and 4; the load line counts quarter track 4
  // as a second track and quarter track 1 as a quarter-track slot.
  layout.tmap[1] = 1;
  layout.tmap[4] = 1;
  const Bytes bytes = woztest::buildWoz(layout);
  const std::string path = file("good.woz", bytes);
  DiskImage image;
  LogCapture log;
  ASSERT_TRUE(image.load(path)) << image.lastError;
  EXPECT_TRUE(image.mounted);
  EXPECT_TRUE(image.isWoz);
  EXPECT_FALSE(image.writeProtected);
  EXPECT_TRUE(image.damageNote.empty());
  EXPECT_EQ(image.wozFile, bytes);
  EXPECT_EQ(image.quarterTrackBits[0], layout.tracks[0].cells);
  EXPECT_EQ(image.quarterTrackBits[1], layout.tracks[1].cells);
  EXPECT_EQ(image.trksBitCount[4], 40000u);
  EXPECT_EQ(image.trksByteOffset[0], 1536u);
  // 6,656 is 13 × 512.
  EXPECT_EQ(image.trksSlotBytes[0], 6656u);  // 13 blocks
  EXPECT_TRUE(image.quarterTrackBits[2].empty());
  EXPECT_EQ(log.count("Loaded " + path + " (.woz v2, info_v2, 2 tracks + 1 quarter-track slot)"), 1);
  // The em-dash form of the load line must not appear.
  EXPECT_EQ(log.count("Loaded " + path + " \u2014"), 0) << "only the WOZ loader's own line";
}

TEST_F(WozFiles, CrcIsCheckedOnlyWhenStored) {
  WozLayout unchecked = oneTrackLayout();
  // With the CRC left unset, the file mounts writable, since no CRC is checked.
  unchecked.fixCrc = false;
  DiskImage clean;
  ASSERT_TRUE(clean.load(file("nocrc.woz", woztest::buildWoz(unchecked))));
  EXPECT_FALSE(clean.writeProtected);

  Bytes wrong = woztest::buildWoz(oneTrackLayout());
  // The CRC covers every byte from offset 12 on; flipping bit 0 of the stored value at offset 8
  // gives a header value of good ^ 0x01.
  const u32 good = crc32(wrong.data() + 12, wrong.size() - 12);
  wrong[8] ^= 0x01;
  const std::string path = file("bad.woz", wrong);
  DiskImage image;
  LogCapture log;
  ASSERT_TRUE(image.load(path)) << image.lastError;
  char note[80];
  std::snprintf(note, sizeof note, "WOZ CRC32 mismatch (header=$%08X, computed=$%08X)", good ^ 0x01, good);
  EXPECT_EQ(image.damageNote, note);
  EXPECT_TRUE(image.writeProtected);
  EXPECT_EQ(log.count(path + " is damaged and was mounted write-protected: " + note), 1);
  // The damage is logged once as a warning, and the load line ends with file-WP.
  EXPECT_EQ(warnings(log), 1);
  EXPECT_EQ(log.count("1 track, file-WP)"), 1);
}

TEST_F(WozFiles, UnreadableRecordsAreListedAndWriteProtect) {
  WozLayout layout = oneTrackLayout();
  layout.fixCrc = false;
  // Quarter track q is shown as q / 4 with two decimals (1 → 0.25), and only the first eight of
  // the ten are listed before the "...".
  for (int q : {1, 2, 3, 5, 6, 7, 9, 10, 11, 13}) layout.tmap[static_cast<size_t>(q)] = 200;  // no such entry
  DiskImage image;
  LogCapture log;
  ASSERT_TRUE(image.loadWoz(woztest::buildWoz(layout), "d.woz")) << image.lastError;
  const std::string note =
      "10 track records unreadable (track 0.25, 0.50, 0.75, 1.25, 1.50, 1.75, 2.25, 2.50, ...)";
  EXPECT_EQ(image.damageNote, note);
  EXPECT_TRUE(image.writeProtected);
  EXPECT_EQ(log.count("d.woz is damaged and was mounted write-protected: " + note), 1);

  // With a CRC mismatch too, both reasons, joined.
  Bytes both = woztest::buildWoz(layout);
  // The stored CRC becomes 1, so the note starts with the mismatch and then adds the unreadable
  // records after "; ".
  both[8] = 1;
  DiskImage twice;
  ASSERT_TRUE(twice.loadWoz(both, "e.woz"));
  EXPECT_EQ(twice.damageNote.find("WOZ CRC32 mismatch (header=$00000001, computed=$"), 0u);
  EXPECT_NE(twice.damageNote.find("); 10 track records unreadable (track 0.25,"), std::string::npos);
}

TEST_F(WozFiles, BrokenEntriesSpoilOnlyTheirQuarterTrack) {
  WozLayout layout = oneTrackLayout();
  layout.fixCrc = false;
  layout.tracks.push_back(syncTrack());
  layout.tracks.push_back(syncTrack());
  layout.tmap[4] = 1;   // start block 0 with a count: unreadable
  layout.tmap[8] = 2;   // bit count larger than its blocks hold: unreadable
  layout.tmap[12] = 5;  // an all-zero entry: simply empty
  Bytes bytes = woztest::buildWoz(layout);
  const size_t entries = woztest::chunkData(bytes, "TRKS");
  // TRKS entries are 8 bytes each, so entry 1 starts at +8 and entry 2 at +16. The first two bytes
  // of an entry are its start block, and bytes 4 to 7 its bit count, so setting byte 6 of entry 2
  // to 0x10 adds 1,048,576 bits.
  bytes[entries + 8] = bytes[entries + 9] = 0;  // entry 1: start block 0
  bytes[entries + 16 + 6] = 0x10;               // entry 2: 1,048,576 + bits
  DiskImage image;
  ASSERT_TRUE(image.loadWoz(bytes, "x.woz")) << image.lastError;
  // Only the two broken entries are counted; entry 5, all zero, leaves quarter track 12 empty
  // without being called damage.
  EXPECT_EQ(image.damageNote, "2 track records unreadable (track 1.00, 2.00)");
  EXPECT_TRUE(image.quarterTrackBits[4].empty());
  EXPECT_TRUE(image.quarterTrackBits[12].empty());
}

TEST_F(WozFiles, InfoFieldsAndTheBitTimingFix) {
  struct Case {
    const char* name;
    u32 infoSize;
    u8 declared;
    int trackCells;
    int expected;
    bool logged;
  };
  // Declared timings from 8 to 64 are taken, except 31; values outside that range, and an INFO too
  // small to hold the field, leave the value at 32. 31 is raised to 32, with a log line, when the
  // track fills a revolution at 32.
  const Case cases[] = {
      {"too small to hold", 4, 28, 50000, 32, false},  // INFO present, fields default
      {"7 ignored", 60, 7, 50000, 32, false},
      {"65 ignored", 60, 65, 50000, 32, false},
      {"8 taken", 60, 8, 50000, 8, false},
      {"64 taken", 60, 64, 50000, 64, false},
      {"31 raised to fill a revolution", 60, 31, 50000, 32, true},
      {"28 kept", 60, 28, 50000, 28, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WozLayout layout;
    layout.infoSize = c.infoSize;
    layout.bitTiming = c.declared;
    // syncTrack uses 10 cells per nibble, so dividing by 10 gives the cells asked for.
    layout.tracks.push_back(syncTrack(c.trackCells / 10));
    layout.tmap[0] = 0;
    DiskImage image;
    LogCapture log;
    ASSERT_TRUE(image.loadWoz(woztest::buildWoz(layout), "t.woz")) << image.lastError;
    EXPECT_EQ(image.bitTiming, c.expected);
    EXPECT_EQ(log.count("WOZ declares bit timing 31, its tracks fill a revolution at 32"), c.logged ? 1 : 0);
  }
}

TEST_F(WozFiles, ThirteenSectorDetection) {
  const auto track0 = [](const Bytes& prologue) {
    Bytes nibbles(5000, 0xFF);
    std::copy(prologue.begin(), prologue.end(), nibbles.begin() + 20);
    return Track{woztest::cellsOfNibbles(nibbles, std::vector<int>(20, 10)), {}};
  };
  struct Case {
    const char* name;
    u8 format;
    Track track;
    int sectors;
  };
  // A boot sector format of 2 gives 13 sectors outright. Format 0 looks at track 0 and follows
  // whichever prologue comes first, and format 1 is taken as 16 without looking.
  const Case cases[] = {
      {"format 2", 2, track0(Bytes{0xD5, 0xAA, 0x96}), 13},
      {"unknown, D5 AA B5 first", 0, track0(Bytes{0xD5, 0xAA, 0xB5, 0xD5, 0xAA, 0x96}), 13},
      {"unknown, D5 AA 96 first", 0, track0(Bytes{0xD5, 0xAA, 0x96, 0xD5, 0xAA, 0xB5}), 16},
      {"format 1 is not examined", 1, track0(Bytes{0xD5, 0xAA, 0xB5}), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WozLayout layout;
    layout.bootSectorFormat = c.format;
    layout.tracks.push_back(c.track);
    layout.tmap[0] = 0;
    DiskImage image;
    ASSERT_TRUE(image.loadWoz(woztest::buildWoz(layout), "s.woz")) << image.lastError;
    EXPECT_EQ(image.sectorsPerTrack, c.sectors);
  }
}

TEST_F(WozFiles, Woz1RecordsLoad) {
  WozLayout layout = oneTrackLayout();
  layout.woz2 = false;
  layout.infoVersion = 1;
  layout.tracks.push_back(syncTrack(5316));  // 53,160 cells: just under the record's room
  layout.tmap[4] = 1;
  layout.tmap[5] = 1;
  layout.tmap[8] = 7;  // past the TRKS chunk: unreadable
  DiskImage image;
  LogCapture log;
  ASSERT_TRUE(image.loadWoz(woztest::buildWoz(layout), "one.woz")) << image.lastError;
  EXPECT_EQ(image.quarterTrackBits[4].size(), 53160u);
  EXPECT_EQ(image.quarterTrackBits[5], image.quarterTrackBits[4]);
  // In a WOZ1 file, track records lie 6,656 bytes apart, and the record's slot is given as 6,646
  // bytes.
  EXPECT_EQ(image.trksByteOffset[4], image.trksByteOffset[0] + 6656);
  EXPECT_EQ(image.trksSlotBytes[4], 6646u);
  EXPECT_EQ(image.damageNote, "1 track record unreadable (track 2.00)");
  EXPECT_EQ(log.count("(.woz v1, info_v1, 2 tracks + 1 quarter-track slot, file-WP)"), 1);
}

TEST_F(WozFiles, FluxTracksLoadAsTransitionTimes) {
  WozLayout layout;
  layout.infoVersion = 3;
  layout.tracks.push_back(syncTrack());
  // Flux of quarter track 0: transitions every 32 units (4 us) and one long
  // gap of 300 written as 255 + 45; ends on a transition.
  Track flux;
  // Each byte adds to the running time, and 255 carries on into the next byte. So transitions fall
  // at 32, 64, 364 and 396, and the last, at the track length, wraps to 0, giving times {0, 32,
  // 64, 364}.
  flux.flux = {32, 32, 255, 45, 32};
  layout.tracks.push_back(flux);
  // Quarter track 4: ends without a transition (last byte 255).
  Track open;
  // Here transitions fall at 32 and 96, and the final 255 adds length without a transition.
  open.flux = {32, 64, 255};
  layout.tracks.push_back(open);
  layout.tmap[0] = 0;
  layout.fluxMap[0] = 1;
  layout.fluxMap[4] = 2;
  layout.fluxMap[8] = 9;  // a broken FLUX entry over a good TMAP entry
  layout.tmap[8] = 0;
  const std::string path = file("flux.woz", woztest::buildWoz(layout));
  DiskImage image;
  LogCapture log;
  ASSERT_TRUE(image.load(path)) << image.lastError;
  EXPECT_EQ(image.fluxTrackLength[0], 396u);
  EXPECT_EQ(image.fluxTrackTimes[0], (std::vector<u32>{0, 32, 64, 364}));
  EXPECT_EQ(image.fluxTrackTimes[4], (std::vector<u32>{32, 96}));
  // 396 units at 1,022,727 Hz: ceil(396 x 1,022,727 / 4,000,000) ticks.
  EXPECT_EQ(image.fluxTrackTicks[0], 102);
  EXPECT_NE(image.wozFluxEntryOffset[0], 0u);
  EXPECT_EQ(image.fluxTrackLength[8], 0u);
  // A broken FLUX entry leaves no flux for quarter track 8, which falls back to its TMAP record
  // and is still counted as unreadable.
  EXPECT_EQ(image.quarterTrackBits[8].size(), 50000u) << "read from its TMAP entry";
  EXPECT_EQ(image.damageNote, "1 track record unreadable (track 2.00)");
  EXPECT_EQ(log.count("(.woz v2, info_v3, 3 tracks (2 FLUX), file-WP)"), 1);

  // Cells and ticks derive on demand from the times.
  EXPECT_EQ(image.trackLengthTicks(0), 102);
  // Each time is scaled the same way: 32 units give about 8.18 ticks, read as 8, and 364 units
  // give about 93.07, read as 93.
  EXPECT_EQ(image.quarterTrackFlux(0), (std::vector<i32>{0, 8, 16, 93}));
}

TEST(WozRealImages, MastersDecodeToSectorsOnEveryTrack) {
  struct Case {
    const char* name;
    bool thirteen;
    bool woz2;
  };
  const Case cases[] = {{"dos33master_1.woz", false, false}, {"dos32master_2.woz", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QELP_REQUIRE_TESTDATA(std::string("disks/woz/") + c.name);
    DiskImage image;
    ASSERT_TRUE(image.load((qelp::test::testdataDir() / "disks/woz" / c.name).string())) << image.lastError;
    EXPECT_TRUE(image.isWoz);
    EXPECT_TRUE(image.damageNote.empty()) << image.damageNote;
    // The masters mount write-protected although their damage note is empty.
    EXPECT_TRUE(image.writeProtected) << "both masters carry the INFO write-protect flag";
    EXPECT_EQ(image.sectorsPerTrack, c.thirteen ? 13 : 16);
    EXPECT_EQ(image.wozFile.size() > 0 && image.wozFile[3] == '2', c.woz2);
    const int perTrack = c.thirteen ? 13 : 16;
    for (int track = 0; track < 35; ++track) {
      // Whole track n is quarter track 4n; its cells are turned back into nibbles and decoded.
      // Every track must yield the full sector count, and every address field must name that
      // track.
      const Bytes nibbles = gcrtest::nibblesOfCells(image.quarterTrackBits[static_cast<size_t>(4 * track)]);
      const auto sectors = gcrtest::decodeTrack(nibbles.data(), static_cast<int>(nibbles.size()), c.thirteen);
      EXPECT_EQ(static_cast<int>(sectors.size()), perTrack) << "track " << track;
      for (const auto& [number, found] : sectors) EXPECT_EQ(found.address.track, track);
    }
  }
}
