// The 3.5-inch medium: its geometry, mounting and ejecting, block access on
// block images and captures, the write locks and the write default.

#include "storage35/Disk35Image.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "Disk35TestDisks.h"
#include "core/ActivityCounters.h"
#include "media/MediaWriteDefault.h"
#include "support/RunProgram.h"

namespace qelp::test {
namespace {

// EXPECT rather than ASSERT, so a failed mount still returns the image and the later checks report
// it.
std::unique_ptr<Disk35Image> mounted(Disk35Image::LoadedDisk disk) {
  auto image = std::make_unique<Disk35Image>();
  EXPECT_TRUE(image->mount(std::move(disk)));
  return image;
}

TEST(Disk35Geometry, BlockIndexFollowsTheZonesAndSides) {
  struct Case {
    unsigned blocks, cylinder;
    int side, sector, expected;
  };
  // Worked: with 800 blocks (one side) cylinder 16 starts at 16 × 12 = 192. With 1600 the sides
  // alternate by cylinder, so 0/1/0 is 12 and 16/1/10 is 16 × 24 + 11 + 10 = 405. With 2880 every
  // track has 18 sectors. -1 means outside the geometry.
  const Case cases[] = {
      {800, 0, 0, 0, 0},      {800, 16, 0, 0, 192},   {800, 79, 0, 7, 799},    {800, 0, 1, 0, -1},
      {800, 0, 0, 12, -1},    {800, 80, 0, 0, -1},    {1600, 0, 1, 0, 12},     {1600, 1, 0, 0, 24},
      {1600, 79, 1, 7, 1599}, {1600, 16, 1, 10, 405}, {1600, 0, -1, 0, -1},    {1600, 80, 0, 0, -1},
      {2880, 0, 1, 0, 18},    {2880, 1, 0, 0, 36},    {2880, 79, 1, 17, 2879}, {2880, 0, 0, 18, -1},
      {2880, 80, 0, 0, -1},   {2880, 0, 2, 0, -1},
  };
  for (const Case& c : cases) {
    const auto disk_ = mounted(plainDisk(c.blocks));
    Disk35Image& disk = *disk_;
    EXPECT_EQ(disk.blockIndex(c.cylinder, c.side, c.sector), c.expected)
        << c.blocks << " blocks, " << c.cylinder << "/" << c.side << "/" << c.sector;
  }
  // The zones span 16 cylinders each: 12 sectors on 0..15, 11 on 16..31, 10 on 32..47, 9 on 48..63
  // and 8 on 64..79, which gives 800 single-sided blocks; cylinder 80 has none.
  const std::pair<unsigned, int> zones[] = {{0, 12}, {15, 12}, {16, 11}, {47, 10}, {48, 9}, {79, 8}, {80, 0}};
  for (const auto& [cylinder, sectors] : zones) EXPECT_EQ(zoneSectorsPerTrack(cylinder), sectors) << cylinder;
}

TEST(Disk35Image, MountRefusesPiecesThatDoNotFitAndKeepsTheDiskItHad) {
  // Gives a loaded disk a bitstream, a cell store and a tick size, the pieces a capture carries.
  const auto captureParts = [](Disk35Image::LoadedDisk& d) {
    d.bitstream = std::make_shared<Disk35Bitstream>();
    d.trackCells = std::make_shared<Disk35Image::TrackCells>();
    d.ticksPerCell = 16;
  };
  struct Case {
    const char* name;
    void (*spoil)(Disk35Image::LoadedDisk&);
  };
  // A lambda with no captures converts to a plain function pointer, so the cases reach the helper
  // through this static pointer instead of capturing it.
  static decltype(captureParts)* parts = &captureParts;
  const Case cases[] = {
      {"no blocks", [](Disk35Image::LoadedDisk& d) { d.blocks.clear(); }},
      {"a part block", [](Disk35Image::LoadedDisk& d) { d.blocks.push_back(0); }},
      {"an unknown format", [](Disk35Image::LoadedDisk& d) { d.formatCode = 6; }},
      {"a capture without its bitstream", [](Disk35Image::LoadedDisk& d) { d.formatCode = 3; }},
      {"an MFM capture of 1,600 blocks",
       [](Disk35Image::LoadedDisk& d) {
         (*parts)(d);
         d.formatCode = 8;
       }},
      {"a block image with a bitstream", [](Disk35Image::LoadedDisk& d) { (*parts)(d); }},
      {"a block image with tracks to decode", [](Disk35Image::LoadedDisk& d) { d.needsDecode[3] = true; }},
  };
  // Each case spoils a 1600-block disk named bad.po; the refused mount must keep the 800-block
  // kept.po already mounted.
  for (const Case& c : cases) {
    const auto disk_ = mounted(plainDisk(800, 1, "kept.po"));
    Disk35Image& disk = *disk_;
    Disk35Image::LoadedDisk bad = plainDisk(1600, 2, "bad.po");
    c.spoil(bad);
    EXPECT_FALSE(disk.mount(std::move(bad))) << c.name;
    EXPECT_TRUE(disk.mounted) << c.name;
    EXPECT_EQ(disk.path, "kept.po") << c.name;
    EXPECT_EQ(disk.blockCount(), 800u) << c.name;
  }
}

TEST(Disk35Image, PlainBlocksReadAndWriteAndEveryWriteCounts) {
  const auto disk_ = mounted(plainDisk(1600));
  Disk35Image& disk = *disk_;
  Block block{};
  ASSERT_TRUE(disk.readBlock(1599, block.data()));
  EXPECT_EQ(block, patternBlock(1599));
  // Block 1600 is one past the last.
  EXPECT_FALSE(disk.readBlock(1600, block.data()));

  const u64 effects = irreversibleEffectCounter.load();
  const u64 generation = disk.tracker.dirtyGeneration;
  const Block written = patternBlock(5, 9);
  ASSERT_TRUE(disk.writeBlock(5, written.data()));
  EXPECT_TRUE(disk.dirty);
  // One write advances the generation and the effect counter by exactly one each.
  EXPECT_EQ(disk.tracker.dirtyGeneration, generation + 1);
  EXPECT_EQ(irreversibleEffectCounter.load(), effects + 1);
  ASSERT_TRUE(disk.readBlock(5, block.data()));
  EXPECT_EQ(block, written);
  EXPECT_FALSE(disk.writeBlock(1600, written.data()));
}

TEST(Disk35Image, WriteLocksAndSavingOffRefuseWritesAndProtectTheDisk) {
  struct Case {
    const char* name;
    bool Disk35Image::*flag;
    bool value;
  };
  // Each case sets one member through a member pointer; saving switched off counts as a lock like
  // the other three.
  const Case cases[] = {{"write-protected", &Disk35Image::writeProtected, true},
                        {"read-only file", &Disk35Image::readOnlyFile, true},
                        {"write-blocked", &Disk35Image::writeBlocked, true},
                        {"saving off", &Disk35Image::autosaveEnabled, false}};
  for (const Case& c : cases) {
    // A capture and a block image are mounted fresh for each case, so no lock carries into the
    // next case.
    const auto disk_ = mounted(gcrCapture(800));
    Disk35Image& disk = *disk_;
    const auto plain_ = mounted(plainDisk(800));
    Disk35Image& plain = *plain_;
    EXPECT_FALSE(disk.isWriteProtected()) << c.name;
    disk.*c.flag = c.value;
    plain.*c.flag = c.value;
    EXPECT_TRUE(disk.isWriteProtected()) << c.name;
    const Block data = patternBlock(0, 5);
    EXPECT_FALSE(plain.writeBlock(0, data.data())) << c.name;
    const u64 t = 100;
    EXPECT_FALSE(disk.writeFluxTrack(0, 0, 0, 1000, &t, 1, 0)) << c.name;
    EXPECT_FALSE(plain.dirty || disk.dirty) << c.name;
  }
  const auto session_ = mounted(plainDisk(800));
  Disk35Image& session = *session_;
  session.sessionOnly = true;
  EXPECT_FALSE(session.isWriteProtected()) << "a session-only disk takes writes; it is only never saved";
}

TEST(Disk35Image, AGcrCaptureDecodesLazilyAndTakesWritesOnlyAsFlux) {
  const auto disk_ = mounted(gcrCapture(1600, 3));
  Disk35Image& disk = *disk_;
  // Slots are cylinder × 2 + side: slot 33 is cylinder 16, side 1, which holds block 405 on a
  // double-sided disk.
  EXPECT_TRUE(disk.needsDecode[33]);
  Block block{};
  ASSERT_TRUE(disk.readBlock(static_cast<unsigned>(disk.blockIndex(16, 1, 10)), block.data()));
  EXPECT_EQ(block, patternBlock(405, 3));
  EXPECT_FALSE(disk.needsDecode[33]) << "the slot of the block read is decoded once";
  EXPECT_TRUE(disk.needsDecode[32]) << "other slots wait for their own reads";

  const Block data = patternBlock(0, 7);
  EXPECT_FALSE(disk.writeBlock(0, data.data())) << "nothing is locked, yet a GCR capture refuses blocks";
  EXPECT_FALSE(disk.dirty);
}

TEST(Disk35Image, ACapturedTrackWithoutGoodSectorsReadsAsZeros) {
  Disk35Image::LoadedDisk loaded = gcrCapture(800, 4);
  std::vector<u8>& cells = (*loaded.trackCells)[2];             // cylinder 1, side 0
  for (size_t i = 0; i < cells.size(); i += 97) cells[i] ^= 1;  // every sector damaged
  const auto disk_ = mounted(std::move(loaded));
  Disk35Image& disk = *disk_;
  Block block{};
  // Block 12 is the first block of cylinder 1; the read succeeds but gives zeros.
  ASSERT_TRUE(disk.readBlock(12, block.data()));
  EXPECT_EQ(block, Block{});
  // Block 11 is the last block of cylinder 0.
  ASSERT_TRUE(disk.readBlock(11, block.data()));
  EXPECT_EQ(block, patternBlock(11, 4)) << "the neighbouring track is whole";
}

TEST(Disk35Image, TrackQueriesAndEject) {
  const auto disk_ = mounted(gcrCapture(800));
  Disk35Image& disk = *disk_;
  EXPECT_NE(disk.trackBits(0, 0), nullptr);
  EXPECT_EQ(disk.trackBits(0, 1), nullptr) << "a single-sided capture has no side 1 cells";
  EXPECT_EQ(disk.trackBits(80, 0), nullptr);
  EXPECT_EQ(disk.fluxTrack(0, 1), nullptr);
  // 76950 cells of 16 ticks each make one revolution.
  EXPECT_EQ(disk.revolutionTicks(0, 0), static_cast<u32>(76950 * 16));
  EXPECT_EQ(disk.revolutionTicks(80, 0), 0u);

  disk.autosaveEnabled = false;
  disk.writeProtected = true;
  // Eject clears the write-protect flag but keeps the saving switch.
  disk.eject();
  EXPECT_FALSE(disk.mounted);
  EXPECT_FALSE(disk.writeProtected);
  EXPECT_FALSE(disk.autosaveEnabled) << "an eject keeps the saving switch";
  EXPECT_EQ(disk.blockCount(), 0u);
  EXPECT_EQ(disk.bitstream, nullptr);
  EXPECT_EQ(disk.status().state, "unmounted");

  // Flux queries answer from a bitstream alone; the cells need a disk.
  disk.bitstream = std::make_shared<Disk35Bitstream>();
  // Slot 4 is cylinder 2, side 0.
  disk.bitstream->revolutionTicks[4] = 1000;
  disk.bitstream->flux[4] = {10, 20};
  disk.trackCells = std::make_shared<Disk35Image::TrackCells>();
  (*disk.trackCells)[4].assign(100, 1);
  EXPECT_NE(disk.fluxTrack(2, 0), nullptr);
  EXPECT_EQ(disk.revolutionTicks(2, 0), 1000u);
  // No disk is mounted, so the cell query answers nothing even though cells are present.
  EXPECT_EQ(disk.trackBits(2, 0), nullptr);
}

// QELP_MEDIA_WRITE_DEFAULT is read once per process, so each value is tried
// in a run of this program of its own: the next test, filtered, told what
// to expect through QELP_TEST_EXPECT_SAVING.
TEST(Disk35WriteDefault, FollowsTheEnvironment) {
  // Unset in an ordinary run, so the body runs only in a child started by the next test.
  const char* expected = std::getenv("QELP_TEST_EXPECT_SAVING");
  if (expected == nullptr) GTEST_SKIP() << "run by Disk35WriteDefault.EachValueInARunOfItsOwn";
  // A value starting with '1' means saving is expected to be on.
  const bool saving = expected[0] == '1';
  const auto disk_ = mounted(plainDisk(800));
  Disk35Image& disk = *disk_;
  EXPECT_EQ(disk.autosaveEnabled, saving);
  EXPECT_EQ(disk.isWriteProtected(), !saving);
  const Block data = patternBlock(1, 1);
  EXPECT_EQ(disk.writeBlock(1, data.data()), saving);
  if (!saving) {
    disk.dirty = true;  // as a refused eject leaves it
    EXPECT_EQ(disk.status().state, "disabled");
    // Even a forced poll submits nothing while saving is off.
    EXPECT_EQ(disk.pollAutosave(mediaCommitExecutor(), true), nullptr) << "never saved";
  }
}

TEST(Disk35WriteDefault, EachValueInARunOfItsOwn) {
  // Each value, and the variable unset, pairs with the saving it must give: no, False, 0 and
  // protect turn saving off, while yes, 1, empty and unset leave it on.
  const std::pair<const char*, bool> values[] = {{"no", false},      {"False", false}, {"0", false},
                                                 {"protect", false}, {"yes", true},    {"1", true},
                                                 {"", true},         {nullptr, true}};
  for (const auto& [value, saving] : values) {
    RunOptions options;
    options.setEnv["QELP_TEST_EXPECT_SAVING"] = saving ? "1" : "0";
    if (value != nullptr) {
      options.setEnv["QELP_MEDIA_WRITE_DEFAULT"] = value;
    } else {
      options.unsetEnv.push_back("QELP_MEDIA_WRITE_DEFAULT");
    }
    // The child is this same test binary, reached through /proc/self/exe and filtered to the test
    // above, so each value is read in a fresh process.
    const ProgramResult run =
        runProgram("/proc/self/exe", {"--gtest_filter=Disk35WriteDefault.FollowsTheEnvironment"}, options);
    EXPECT_EQ(run.exitCode, 0) << "QELP_MEDIA_WRITE_DEFAULT=" << (value ? value : "(unset)") << "\n"
                               << run.out;
    // Looking for one passed test shows that the child ran the test and did not skip it.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace qelp::test
