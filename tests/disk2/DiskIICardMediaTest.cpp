// Mounting media in the card's drives: errors and refusals leave the old disk
// in place, the data-path choice, drive swaps, saving before a swap and at
// destruction, and the media-write default from the environment.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>

#include "DiskIICardTestSupport.h"
#include "disk2/DiskIICard.h"
#include "support/HeldJobs.h"
#include "support/RunProgram.h"
#include "support/TestPaths.h"

using namespace disk2test;

namespace {

// The em dash that the card's warning and error texts use.
const std::string dash = "\u2014";

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(DiskIICardMedia, InvalidDriveIndexChangesNothing) {
  ImageFiles files;
  const std::string path = files.dos();
  for (int drive : {2, -1}) {
    DiskIICard card(6);
    LogCapture log;
    // Drive indices other than 0 and 1 are refused with one warning before anything loads. No
    // drive mounts, and lastError for that index stays empty.
    EXPECT_FALSE(card.insertDisk(drive, path));
    EXPECT_EQ(log.lines, std::vector<std::string>{"WARN Disk II: insertDisk: invalid drive index " +
                                                  std::to_string(drive)});
    EXPECT_FALSE(card.drives[0].mounted || card.drives[1].mounted);
    EXPECT_EQ(card.lastError(drive), "");
  }
}

TEST(DiskIICardMedia, FailedLoadKeepsTheMountedDiskAndReportsTheImageError) {
  ImageFiles files;
  const std::string good = files.dos("good.dsk");
  // Seven bytes of 0x41 are too few for any image layout, so the image refuses them with a reason
  // of its own.
  const std::string junk = files.write("junk.bin", Bytes(7, 0x41));
  const std::string missing = files.path("missing.dsk").string();
  DiskIICard card(6);
  ASSERT_TRUE(card.insertDisk(0, good));
  EXPECT_EQ(card.lastError(0), "");

  for (const std::string& bad : {missing, junk}) {
    SCOPED_TRACE(bad);
    LogCapture log;
    EXPECT_FALSE(card.insertDisk(0, bad));
    const std::string error = card.lastError(0);
    // A missing file reports the system's open error. The junk file reports "Refused <path>: "
    // followed by the image's reason.
    EXPECT_TRUE(bad == missing ? error == "Cannot open " + missing + ": No such file or directory"
                               : startsWith(error, "Refused " + junk + ": "))
        << error;
    // The reason is the caller's to report, once: neither the image nor the card logs it.
    EXPECT_EQ(log.lines, std::vector<std::string>{});
    // The failed insert leaves the good disk mounted at its old path.
    EXPECT_TRUE(card.drives[0].mounted);
    EXPECT_EQ(card.drives[0].path, good);
  }
  // The card's text wins; once a swap clears it the image's own shows.
  card.drives[0].lastError = "image text";
  // After a failed insert the card keeps its own error text, which masks the drive's lastError
  // until a successful insert clears it.
  EXPECT_NE(card.lastError(0), "image text");
  ASSERT_TRUE(card.insertDisk(0, good));
  card.drives[0].lastError = "image text";
  EXPECT_EQ(card.lastError(0), "image text");
}

// Disks and PROMs that put the card on the sequencer path when swapped in.
struct SequencerCase {
  const char* name;
  // Each case takes one of three routes to the sequencer: a WOZ file from the test material, the
  // P6 PROM loaded with its request flag set, or a 13-sector image booted through the 13-sector
  // PROM.
  const char* wozMaterial;  // a WOZ from the test material; nullptr: an image made here
  bool loadP6;              // the real P6 sequencer PROM from the test material
  bool thirteen;            // a 13-sector image, booted through the 13-sector PROM
};

void PrintTo(const SequencerCase& c, std::ostream* out) { *out << c.name; }

const std::string p6Material = "roms/disk2/341-0028_P6_sequencer_16sector.bin";

const SequencerCase sequencerCases[] = {
    {"ThirteenSectorImageWithTheBuiltInProm", nullptr, false, true},
    {"AnyDiskWithTheP6Prom", nullptr, true, false},
    {"WozWithoutAP6Prom", "disks/woz/dos33master_1.woz", false, false},
};

class DisksThatNeedTheSequencer : public testing::TestWithParam<SequencerCase> {};

INSTANTIATE_TEST_SUITE_P(DiskIICardMedia, DisksThatNeedTheSequencer, testing::ValuesIn(sequencerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DisksThatNeedTheSequencer, SwitchItOn) {
  const SequencerCase& c = GetParam();
  if (c.wozMaterial) QELP_REQUIRE_TESTDATA(c.wozMaterial);
  if (c.loadP6) QELP_REQUIRE_TESTDATA(p6Material);
  ImageFiles files;
  const std::string dos = files.dos();
  // The test material's WOZ comes first, then a 13-sector image, and otherwise the plain DOS
  // image.
  const std::string path = c.wozMaterial ? (qelp::test::testdataDir() / c.wozMaterial).string()
                           : c.thirteen  ? files.thirteenSector()
                                         : dos;
  DiskIICard card(6);
  // A disk in drive 2 first shows that the data path is chosen only when drive 1 is swapped in,
  // not by whatever else the card already holds.
  ASSERT_TRUE(card.insertDisk(1, dos)) << "drive 2 holds a disk already";
  EXPECT_FALSE(card.sequencerMode);
  if (c.loadP6) {
    ASSERT_TRUE(card.loadLssProm((qelp::test::testdataDir() / p6Material).string(), true));
    EXPECT_FALSE(card.sequencerMode) << "the path changes only at a swap-in";
  }
  ASSERT_TRUE(card.insertDisk(0, path)) << card.lastError(0);
  EXPECT_TRUE(card.sequencerMode);
  EXPECT_EQ(card.thirteenSectorMode, c.thirteen);
  u8 byte = 0;
  ASSERT_TRUE(card.peekSlotRom(0x10, byte));
  // The slot ROM the card exposes is the boot PROM for the mounted format: bootProm13 for a
  // 13-sector disk, bootProm16 otherwise.
  EXPECT_EQ(byte, (c.thirteen ? card.proms.bootProm13 : card.proms.bootProm16)[0x10]);
}

TEST(DiskIICardMedia, ReplacingTheLastWozReturnsToTheGateWithTheSpindleTurning) {
  QELP_REQUIRE_TESTDATA("disks/woz/dos33master_1.woz");
  ImageFiles files;
  DiskIICard card(6);
  ASSERT_TRUE(card.insertDisk(0, (qelp::test::testdataDir() / "disks/woz/dos33master_1.woz").string()));
  ASSERT_TRUE(card.sequencerMode);
  (void)card.ioRead(reg::motorOn);
  // With the motor on, 1000 cycles give the sequencer's motor state 1 and a rotation origin for
  // drive 1.
  card.tick(1000);
  EXPECT_EQ(card.motorState, 1);
  EXPECT_NE(card.rotationOrigin[0], -1);

  ASSERT_TRUE(card.insertDisk(0, files.dos()));
  // Swapping a non-WOZ image over the WOZ returns to the gate, and the sequencer's motor state and
  // rotation origin are reset.
  EXPECT_FALSE(card.sequencerMode);
  EXPECT_EQ(card.motorState, 0);
  EXPECT_EQ(card.rotationOrigin[0], -1);
  EXPECT_TRUE(card.spinning.load()) << "the legacy gate carries on with the disk turning";
  card.tick(64);
  EXPECT_EQ(card.ioRead(reg::q6Off) & 0x80, 0x80) << "nibbles flow through the gate";

  // And back: a WOZ swapped in while the spindle turns starts the sequencer's motor.
  ASSERT_TRUE(card.insertDisk(0, (qelp::test::testdataDir() / "disks/woz/dos33master_1.woz").string()));
  EXPECT_TRUE(card.sequencerMode);
  EXPECT_EQ(card.motorState, 1);
  // Right after swapping back into a turning drive, sequencerTick is pinned at 2 × diskClock().
  EXPECT_EQ(card.sequencerTick, 2 * card.diskClock());
}

TEST(DiskIICardMedia, LegacyGateStaysWhenNothingAsksForTheSequencer) {
  const std::string p6 =
      (qelp::test::testdataDir() / "roms/disk2/341-0028_P6_sequencer_16sector.bin").string();
  QELP_REQUIRE_TESTDATA("roms/disk2/341-0028_P6_sequencer_16sector.bin");
  ImageFiles files;
  DiskIICard card(6);
  ASSERT_TRUE(card.loadLssProm(p6, false)) << "a dump loaded without asking for the sequencer";
  ASSERT_TRUE(card.insertDisk(0, files.dos()));
  EXPECT_FALSE(card.sequencerMode);

  // A 13-sector disk without a 13-sector boot PROM mounts on the legacy gate, with a warning.
  DiskIICard noBoot13(6);
  // Clearing the validity flag stands for a card with no 13-sector boot PROM loaded.
  noBoot13.proms.bootProm13Valid = false;
  LogCapture log;
  ASSERT_TRUE(noBoot13.insertDisk(0, files.thirteenSector()));
  EXPECT_TRUE(contains(log.lines,
                       "WARN Disk II: 13-sector disk mounted but the 341-0009 boot PROM "
                       "(roms/disk2_13.rom) is missing " +
                           dash + " it won't boot"));
  EXPECT_FALSE(noBoot13.thirteenSectorMode);
  EXPECT_FALSE(noBoot13.sequencerMode);
}

TEST(DiskIICardMedia, SwapIntoADriveResetsOnlyThatDrivesGate) {
  ImageFiles files;
  DiskIICard card(6);
  ASSERT_TRUE(card.insertDisk(0, files.dos("one.dsk")));
  (void)card.ioRead(reg::motorOn);
  // 32 × 10 + 5 cycles gives ten whole nibbles with five cycles left over, so index 10 and
  // gateCycles 5.
  card.tick(32 * 10 + 5);
  ASSERT_EQ(card.gateNibbleIndex[0], 10);
  card.gateNibbleIndex[1] = 77;
  ASSERT_TRUE(card.insertDisk(1, files.dos("two.dsk")));
  // Only drive 2's index resets. Drive 1's index and the five leftover cycles stay, since the card
  // holds one shared gateCycles count for the selected drive.
  EXPECT_EQ(card.gateNibbleIndex[1], 0);
  EXPECT_EQ(card.gateNibbleIndex[0], 10);
  EXPECT_EQ(card.gateCycles, 5) << "drive 2 is not selected";
  EXPECT_EQ(card.drives[0].path, files.path("one.dsk").string());

  ASSERT_TRUE(card.insertDisk(0, files.dos("three.dsk")));
  EXPECT_EQ(card.gateNibbleIndex[0], 0);
  // A swap into the selected drive resets both its nibble index and the shared cycle count.
  EXPECT_EQ(card.gateCycles, 0);
  EXPECT_TRUE(card.spinning) << "the spindle keeps turning";
  EXPECT_EQ(card.drives[1].path, files.path("two.dsk").string());
}

// The autosave poll has handed the disk's changes to the background worker:
// until a later poll collects that save, the disk stays in its drive.
TEST(DiskIICardMedia, ABackgroundSaveOfTheDiskBlocksItsSwapUntilCollected) {
  ImageFiles files;
  const std::string first = files.nib(0x96, "first.nib");
  qelp::test::HeldJobs worker;
  DiskIICard card(6);
  // Sets writing on directly, so the test does not depend on the environment default.
  card.writeEnabled = true;  // whatever QELP_MEDIA_WRITE_DEFAULT says
  ASSERT_TRUE(card.insertDisk(0, first));
  // Poking a nibble marks the disk changed. pollAutosave then hands the save to the held worker,
  // which does not run it yet.
  card.drives[0].pokeNibble(3, 100, 0xD5);
  ASSERT_TRUE(card.drives[0].pollAutosave(worker, true)) << "a save in flight";

  EXPECT_FALSE(card.insertDisk(0, files.nib(0x97, "second.nib")));
  EXPECT_EQ(card.lastError(0),
            "the previous disk in this drive is still being saved " + dash + " retry in a moment");
  EXPECT_EQ(card.drives[0].path, first);
  EXPECT_FALSE(card.isQuiescent());
  // The block is per drive: drive 2 still takes a new disk while drive 1's save is pending.
  EXPECT_TRUE(card.insertDisk(1, files.nib(0x98, "other.nib"))) << "the other drive is free";

  worker.runAll();
  // The worker has finished, but the drive refuses the swap until a poll collects the result.
  EXPECT_FALSE(card.insertDisk(0, files.nib(0x97, "second.nib"))) << "finished, not yet collected";
  // This poll collects the finished save and starts no new one, so it returns false and the disk
  // is clean.
  EXPECT_FALSE(card.drives[0].pollAutosave(worker, false)) << "collected";
  EXPECT_FALSE(card.drives[0].dirty);
  EXPECT_TRUE(card.isQuiescent());
  EXPECT_TRUE(card.insertDisk(0, files.nib(0x97, "second.nib"))) << card.lastError(0);
  EXPECT_EQ(card.lastError(0), "");
}

// QELP_MEDIA_WRITE_DEFAULT is read once per process, so each value runs in a
// child process of this test program; the child reports what the card made of it.
TEST(DiskIICardWriteDefaultChild, Report) {
  // Runs only when the parent has set childMarker in this process's environment. In a normal run
  // it is skipped.
  if (!std::getenv(childMarker)) GTEST_SKIP() << "runs as a child of WriteDefaultFromTheEnvironment";
  ImageFiles files;
  DiskIICard card(6);
  ASSERT_TRUE(card.insertDisk(0, files.dos()));
  (void)card.ioRead(reg::q6On);
  // Bit 7 of this read is the protect sense the child reports as protectedBit.
  const u8 status = card.ioRead(reg::q7Off);
  (void)card.ioRead(reg::q6Off);
  (void)card.ioRead(reg::motorOn);
  const std::vector<u8> before(card.drives[0].nibbleTracks);
  (void)card.ioRead(reg::q7On);
  card.ioWrite(reg::q6On, 0x00);
  // One hundred nibble times in write mode with the motor on. On a writable drive the image
  // changes.
  card.tick(32 * 100);
  const bool written = card.drives[0].nibbleTracks != before;
  card.drives[0].sessionOnly = true;
  // One summary line on stdout, which the parent searches for.
  std::printf("writeEnabled=%d imageWriteBack=%d protectedBit=%d written=%d\n", card.writeEnabled,
              card.drives[0].writeBackEnabled, status >> 7, written);
}

TEST(DiskIICardMedia, WriteDefaultFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    bool writable;
  };
  // Unset and empty leave media writable. The table fits a rule where values starting with 0, f, n
  // or p, in either case, protect, and anything else, including "off", stays writable.
  const Case cases[] = {{nullptr, true}, {"", true},     {"0", false}, {"false", false},   {"F", false},
                        {"no", false},   {"N", false},   {"p", false}, {"Protect", false}, {"1", true},
                        {"yes", true},   {"true", true}, {"off", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : "unset");
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    if (c.value) {
      env["QELP_MEDIA_WRITE_DEFAULT"] = c.value;
    } else {
      unset.push_back("QELP_MEDIA_WRITE_DEFAULT");
    }
    // Each value gets a fresh child process, because the default is read only once per process.
    const auto result = runChildTest("DiskIICardWriteDefaultChild.Report", env, unset);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::string expected = c.writable ? "writeEnabled=1 imageWriteBack=1 protectedBit=0 written=1"
                                            : "writeEnabled=0 imageWriteBack=0 protectedBit=1 written=0";
    // The line is searched for rather than compared whole, because the child's stdout also carries
    // gtest's own output.
    EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
  }
}

}  // namespace
