// Flux written into a captured track: the window's transitions replace the
// old ones of that part of the revolution, the cells follow, and a save in
// flight keeps the bitstream it was given.

#include <gtest/gtest.h>

#include "Disk35TestDisks.h"
#include "Gcr35Reference.h"
#include "core/ActivityCounters.h"
#include "storage35/Disk35Image.h"

namespace qelp::test {
namespace {

// Window times are absolute ticks that the track folds by its revolution: with 1000 ticks, a
// window at 2500 starts at track position 500, and each 10-tick cell is one entry of the cell
// bitstream.
constexpr u8 ticksPerCell = 10;
constexpr u32 revolution = 1000;

// A single-sided capture whose slot 0 holds transitions `flux` in a
// revolution of 1000 ticks (100 cells of 10 ticks).
class FluxWrite : public ::testing::Test {
 protected:
  // SetUp builds the cells from `flux` and then gives slot 0 the same transitions and revolution,
  // so cells and flux agree before any write; needsDecode is cleared so a test can see a write set
  // it again.
  void SetUp() override {
    Disk35Image::LoadedDisk loaded;
    loaded.path = "flux.woz";
    loaded.formatCode = Disk35Image::formatGcrWoz;
    loaded.blocks.assign(800 * 512, 0);
    attachCapture(loaded, {{0, cellsOfTransitions(flux, revolution, ticksPerCell)}}, ticksPerCell, false);
    loaded.bitstream->flux[0] = flux;
    loaded.bitstream->revolutionTicks[0] = revolution;
    loaded.needsDecode[0] = false;
    ASSERT_TRUE(disk.mount(std::move(loaded)));
  }
  // Every write goes to side 0. The vector is taken by value so its buffer outlives the call. A
  // hint of 0 gives no revolution, which only an empty slot needs.
  bool write(i64 start, i64 end, std::vector<u64> transitions, u32 hint = 0, int slotCylinder = 0) {
    return disk.writeFluxTrack(static_cast<unsigned>(slotCylinder), 0, start, end, transitions.data(),
                               static_cast<int>(transitions.size()), hint);
  }
  // Dereferences without a check, so it serves only slot 0, which SetUp fills.
  const std::vector<u32>& slotFlux() { return *disk.fluxTrack(0, 0); }

  std::vector<u32> flux = {100, 500, 600, 699, 700, 900};
  Disk35Image disk;
};

TEST_F(FluxWrite, AWindowReplacesItsPartOfTheRevolution) {
  // Taken before the write so the comparison counts only what this write adds.
  const u64 effects = irreversibleEffectCounter.load();
  // [2500, 2700) is track positions 500..699: 500, 600 and 699 go, 2550 lands
  // at 550, 2450 and 2700 lie outside the window.
  ASSERT_TRUE(write(2500, 2700, {2450, 2550, 2700}));
  EXPECT_EQ(slotFlux(), (std::vector<u32>{100, 550, 700, 900}));
  // The cells are rebuilt from the new transitions and match a fresh conversion of the resulting
  // flux.
  EXPECT_EQ(*disk.trackBits(0, 0), cellsOfTransitions({100, 550, 700, 900}, revolution, ticksPerCell));
  EXPECT_TRUE(disk.bitstream->changed[0]);
  // The slot must be decoded again before block reads see the new data.
  EXPECT_TRUE(disk.needsDecode[0]);
  EXPECT_TRUE(disk.dirty);
  EXPECT_GT(irreversibleEffectCounter.load(), effects);
}

TEST_F(FluxWrite, OnlyTheLastRevolutionOfALongWindowCounts) {
  // [0, 3500) keeps [2500, 3500): one whole revolution from position 500.
  ASSERT_TRUE(write(0, 3500, {1000, 2400, 2600, 3499, 3500}));
  // Traced: 2600 lands at 600 and 3499 at 1499, folded to 499. 1000 and 2400 lie before the kept
  // revolution and 3500 at its open end. Every old transition falls inside it, so none survive.
  EXPECT_EQ(slotFlux(), (std::vector<u32>{499, 600}));
}

TEST_F(FluxWrite, AWindowAcrossTheIndexWrapsRound) {
  ASSERT_TRUE(write(1900, 2150, {1950, 2050}));  // positions 900..149
  // 1950 lands at 950 and 2050, past the index, at 50; the old 900 and 100 lie in the two pieces
  // and go, the rest stay, and the result is sorted by position.
  EXPECT_EQ(slotFlux(), (std::vector<u32>{50, 500, 600, 699, 700, 950}));
}

TEST_F(FluxWrite, WritingTheSameTransitionsAgainChangesNothing) {
  // After this write, 550 is the only transition in positions 500..699; the second write covers
  // the same positions with the same transition.
  ASSERT_TRUE(write(2500, 2700, {2550}));
  // Cleared by hand so only the second write could set it again.
  disk.dirty = false;
  const u64 generation = disk.tracker.dirtyGeneration;
  const auto bitstream = disk.bitstream;
  ASSERT_TRUE(write(3500, 3700, {3550}));
  EXPECT_FALSE(disk.dirty);
  EXPECT_EQ(disk.tracker.dirtyGeneration, generation);
  // Same pointer: a write that changes nothing makes no new bitstream copy.
  EXPECT_EQ(disk.bitstream, bitstream);
}

TEST_F(FluxWrite, ASaveInFlightKeepsTheBitstreamItWasGiven) {
  ASSERT_TRUE(write(2500, 2700, {2550}));
  Disk35Image::PendingWriteBack save;
  disk.prepareWriteBack(save);
  ASSERT_TRUE(save.valid);
  ASSERT_EQ(save.bitstream, disk.bitstream);
  // The cells are held through their own pointer to show they too are replaced, not changed in
  // place.
  const std::shared_ptr<Disk35Image::TrackCells> heldCells = disk.trackCells;
  const std::vector<u32> saved = save.bitstream->flux[0];
  const std::vector<u8> savedCells = (*heldCells)[0];

  // [2000, 2100) is positions 0..99: 2010 lands at 10, and 100 lies at the window's open end, so
  // it stays.
  ASSERT_TRUE(write(2000, 2100, {2010}));
  EXPECT_NE(disk.bitstream, save.bitstream);
  EXPECT_EQ(save.bitstream->flux[0], saved);
  EXPECT_EQ((*heldCells)[0], savedCells);
  EXPECT_EQ(slotFlux(), (std::vector<u32>{10, 100, 550, 700, 900}));
}

TEST_F(FluxWrite, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    i64 start, end;
    int count;
    bool nullTransitions;
    u32 hint;
    unsigned cylinder;
    int side;
  };
  // The geometry cases carry a hint of 1000 so that only the named fault can refuse them.
  // 1'048'577 is one above 2^20. The last hint is one tick more than 2^20 cells of 10 ticks. The
  // two revolution cases use cylinder 1, whose slot holds no flux.
  const Case cases[] = {
      {"an empty window", 100, 100, 1, false, 0, 0, 0},
      {"a window ending before it starts", 200, 100, 1, false, 0, 0, 0},
      {"no transitions for a count", 0, 100, 1, true, 0, 0, 0},
      {"a negative count", 0, 100, -1, false, 0, 0, 0},
      {"too many transitions", 0, 100, 1'048'577, false, 0, 0, 0},
      {"cylinder 80", 0, 100, 1, false, 1000, 80, 0},
      {"a side the disk does not have", 0, 100, 1, false, 1000, 0, 1},
      {"a negative side", 0, 100, 1, false, 1000, 0, -1},
      {"no revolution for an empty slot", 0, 100, 1, false, 0, 1, 0},
      {"a revolution of more than 2^20 cells", 0, 100, 1, false, 10 * 1'048'576 + 1, 1, 0},
  };
  // The one transition lies inside [0, 100), so it never makes a case fail.
  const u64 t = 50;
  for (const Case& c : cases) {
    // An unchanged pointer shows the refusal started no copy of the bitstream.
    const auto bitstream = disk.bitstream;
    EXPECT_FALSE(disk.writeFluxTrack(c.cylinder, c.side, c.start, c.end, c.nullTransitions ? nullptr : &t,
                                     c.count, c.hint))
        << c.name;
    EXPECT_EQ(disk.bitstream, bitstream) << c.name;
    EXPECT_FALSE(disk.dirty) << c.name;
  }
  // After an eject even a full, well-formed request with a hint is refused.
  disk.eject();
  EXPECT_FALSE(write(0, 100, {50}, 1000)) << "no disk";
}

TEST_F(FluxWrite, AnEmptySlotTakesTheHintedRevolution) {
  // Cylinder 1 has no flux, so the hint becomes its revolution and the one transition is stored at
  // position 50.
  ASSERT_TRUE(write(0, 100, {50}, 1000, 1));
  EXPECT_EQ(disk.revolutionTicks(1, 0), 1000u);
  EXPECT_EQ(*disk.fluxTrack(1, 0), (std::vector<u32>{50}));
}

// The drive's path: flux for a whole new track lands in the capture and the
// blocks of that track read back from it.
TEST(Disk35ImageFlux, AWrittenTrackDecodesIntoItsBlocks) {
  Disk35Image disk;
  ASSERT_TRUE(disk.mount(gcrCapture(800, 1)));
  const std::vector<u8> image = patternBlocks(800, 6);
  // The cells are those of a formatted GCR track for cylinder 17, side 0, each sector filled from
  // the block the disk maps it to.
  const std::vector<u8> cells = referenceGcrTrack(17, 0, 0x02, [&](int sector) {
    return image.data() + 512ull * static_cast<unsigned>(disk.blockIndex(17, 0, sector));
  });
  std::vector<u64> transitions;
  for (size_t i = 0; i < cells.size(); ++i) {
    // One cell is 16 ticks; each set cell becomes a transition, and the window spans exactly the
    // cells written, from an arbitrary absolute tick.
    if (cells[i]) transitions.push_back(1'000'000 + i * 16);
  }
  ASSERT_TRUE(disk.writeFluxTrack(17, 0, 1'000'000, 1'000'000 + static_cast<i64>(cells.size()) * 16,
                                  transitions.data(), static_cast<int>(transitions.size()), 0));
  // Cylinder 17 lies in the 11-sector zone.
  for (int sector = 0; sector < 11; ++sector) {
    const unsigned block = static_cast<unsigned>(disk.blockIndex(17, 0, sector));
    Block read{};
    ASSERT_TRUE(disk.readBlock(block, read.data()));
    EXPECT_EQ(read, patternBlock(block, 6)) << "sector " << sector;
  }
  Block untouched{};
  ASSERT_TRUE(disk.readBlock(0, untouched.data()));
  // Block 0 is on cylinder 0, which the write did not touch, so it keeps the capture's salt-1
  // pattern.
  EXPECT_EQ(untouched, patternBlock(0, 1));
}

}  // namespace
}  // namespace qelp::test
