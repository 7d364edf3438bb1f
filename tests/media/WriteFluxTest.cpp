// Guest write flux merged into media: nibble assembly with its per-track run
// state, WOZ bit cells (partial cells, revolution split, shared slots), FLUX
// ranges, and WOZ quarter tracks created on first write.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "MediaTestFiles.h"
#include "WozTestFiles.h"
#include "core/ActivityCounters.h"
#include "media/DiskImage.h"

using mediatest::LogCapture;
using woztest::Bytes;
using woztest::Track;
using woztest::WozLayout;

namespace {

// The merge trace is decided once per process: switch it on before any test runs.
const bool traceOn = [] { return setenv("QELP_TRACE_WRITEFLUX", "1", 1) == 0; }();

constexpr i64 cellTicks = 8;

void loadZeroImage(DiskImage& image) {
  const Bytes zeros(143360, 0);
  ASSERT_TRUE(loadSectorImageFromBuffer(image, zeros.data(), zeros.size(), 0, 254, "zero.dsk"));
}

// Write times in the middle of the given cells of a window starting at `start`.
std::vector<i64> transitionsAt(i64 start, std::initializer_list<int> cells) {
  std::vector<i64> out;
  for (int c : cells) out.push_back(start + c * cellTicks + 4);
  return out;
}

// A WOZ2 with whole tracks 0, 1 and 2 (50,000, 50,000 and 51,000 cells of
// sync) mapped at quarter tracks 4t-1..4t+1, as imaging tools do.
WozLayout threeTrackLayout() {
  WozLayout layout;
  for (int cells : {50000, 50000, 51000}) {
    Bytes c = woztest::cellsOfNibbles(Bytes(static_cast<size_t>(cells / 10), 0xFF),
                                      std::vector<int>(static_cast<size_t>(cells / 10), 10));
    layout.tracks.push_back(Track{c, {}});
  }
  for (int t = 0; t < 3; ++t) {
    for (int q : {4 * t - 1, 4 * t, 4 * t + 1})
      if (q >= 0) layout.tmap[static_cast<size_t>(q)] = static_cast<u8>(t);
  }
  return layout;
}

}  // namespace

TEST(WriteFluxNibbles, LeadingZeroCellsAreDroppedAndAByteIsAssembled) {
  ASSERT_TRUE(traceOn);
  DiskImage image;
  loadZeroImage(image);
  const i64 start = 1000 * cellTicks;  // cell 1000 of the revolution: inside nibble 0's neighbourhood
  const auto times = transitionsAt(start, {2, 3, 5, 7, 9});  // cells 0 0 1 1 0 1 0 1 0 1
  testing::internal::CaptureStderr();
  image.mergeWriteFlux(0, start, start + 10 * cellTicks, static_cast<int>(times.size()), times.data(), 0);
  const std::string trace = testing::internal::GetCapturedStderr();
  const auto& state = image.nibbleWriteState[0];
  const int written = (state.nibblePosition + DiskImage::nibblesPerTrack - 1) % DiskImage::nibblesPerTrack;
  EXPECT_EQ(image.nibbleAt(0, written), 0xD5);
  EXPECT_EQ(state.bitCount, 0);
  EXPECT_TRUE(image.dirty);
  EXPECT_TRUE(image.trackModified[0]);
  EXPECT_FALSE(image.quarterTrackBitsValid[0]) << "derived cells are rebuilt from the nibbles";
  EXPECT_EQ(
      trace.rfind("[WF] t00 NEW  per=439552 rev=0 mod=8000 start=8000 end=8080 n=5 cells[0,10) anchor=", 0),
      0u)
      << trace;
}

TEST(WriteFluxNibbles, RunsContinueResumeOrStartAnew) {
  DiskImage image;
  loadZeroImage(image);
  const i64 start = 80000;
  // $FF then the first bits of $D5, cut 3 ticks into cell 12 (which holds a transition).
  std::vector<i64> first = transitionsAt(start, {0, 1, 2, 3, 4, 5, 6, 7, 10, 11});
  first.push_back(start + 12 * cellTicks + 1);
  const i64 cut = start + 12 * cellTicks + 3;
  image.mergeWriteFlux(0, start, cut, static_cast<int>(first.size()), first.data(), 0);
  auto& state = image.nibbleWriteState[0];
  EXPECT_TRUE(state.pendingCell);
  EXPECT_TRUE(state.pendingCellValue);
  EXPECT_EQ(state.pendingCellIndex, 12);
  const i32 afterFf = state.nibblePosition;
  EXPECT_EQ(image.nibbleAt(0, afterFf - 1), 0xFF);

  // Continues exactly at the cut: the held cell counts as a 1 (its transition was in the first batch).
  const auto second = transitionsAt(start, {14, 16});
  image.mergeWriteFlux(0, cut, start + 18 * cellTicks, static_cast<int>(second.size()), second.data(), 0);
  EXPECT_EQ(image.nibbleAt(0, afterFf), 0xEA);  // cells 10..17: 1 1 1 0 1 0 1 0
  EXPECT_EQ(state.windowStartTick, start);

  // 40 ticks later (5 cells): resumes at the same nibble position.
  const i64 resume = start + 18 * cellTicks + 40;
  const auto third = std::vector<i64>{resume + 4, resume + 12, resume + 36, resume + 52};  // 1 1 0 0 1 0 1 0
  const i32 before = state.nibblePosition;
  image.mergeWriteFlux(0, resume, resume + 8 * cellTicks, 4, third.data(), 0);
  EXPECT_EQ(state.windowStartTick, resume);
  EXPECT_EQ(image.nibbleAt(0, before), 0xCA);

  // 600 ticks later (75 cells): a new run placed by the sync map at its own position.
  const i64 anew = resume + 8 * cellTicks + 600;
  image.mergeWriteFlux(0, anew, anew + 8 * cellTicks, 0, nullptr, 0);
  EXPECT_EQ(state.windowStartTick, anew);
  EXPECT_EQ(state.lastEndTick, anew + 8 * cellTicks);
}

TEST(WriteFluxNibbles, QuarterTracksMapToWholeTracksAndProtectionDrops) {
  struct Case {
    int q;
    int track;  // -1: dropped
    bool protect;
  };
  for (const Case c : {Case{2, 0, false}, Case{3, 1, false}, Case{139, -1, false}, Case{159, -1, false},
                       Case{4, -1, true}}) {
    SCOPED_TRACE(c.q);
    DiskImage image;
    loadZeroImage(image);
    image.writeProtected = c.protect;
    const Bytes before = image.nibbleTracks;
    const auto times = transitionsAt(0, {0, 1, 3, 5, 7});  // $D5 over the first sync byte
    image.mergeWriteFlux(c.q, 0, 8 * cellTicks, 5, times.data(), 0);
    if (c.track < 0) {
      EXPECT_EQ(image.nibbleTracks, before);
      EXPECT_FALSE(image.dirty);
    } else {
      EXPECT_TRUE(image.trackModified[static_cast<size_t>(c.track)]);
    }
  }
}

TEST(WriteFluxWoz, CellsUnderTheWindowAreOverwritten) {
  DiskImage image;
  ASSERT_TRUE(image.loadWoz(woztest::buildWoz(threeTrackLayout()), "w.woz"));
  const u64 effectsBefore = irreversibleEffectCounter.load();
  auto& cells = image.quarterTrackBits[4];
  ASSERT_EQ(cells[100], 1);  // sync: 11111111 00 repeated
  // A window from the middle of cell 100 to the end of cell 110 with one transition in cell 105.
  const i64 start = 100 * cellTicks + 3;
  const i64 times[] = {105 * cellTicks + 4};
  image.mergeWriteFlux(4, start, 111 * cellTicks, 1, times, 0);
  EXPECT_EQ(cells[100], 1) << "a cut cell without a transition keeps its value";
  for (int c = 101; c <= 110; ++c) EXPECT_EQ(cells[static_cast<size_t>(c)], c == 105 ? 1 : 0) << c;
  EXPECT_TRUE(image.quarterTrackModified[4]);
  EXPECT_FALSE(image.quarterTrackModified[3]) << "shares the data but was not written";
  EXPECT_EQ(image.quarterTrackBits[3], cells);
  EXPECT_EQ(image.quarterTrackBits[5], cells);
  EXPECT_FALSE(image.quarterTrackFluxValid[3]);
  EXPECT_GT(irreversibleEffectCounter.load(), effectsBefore);

  // A transition in a cut cell makes it 1.
  const i64 cutTimes[] = {120 * cellTicks + 6};
  image.mergeWriteFlux(4, 120 * cellTicks + 5, 121 * cellTicks + 8, 1, cutTimes, 0);
  EXPECT_EQ(cells[120], 1);
  EXPECT_EQ(cells[121], 0);
}

TEST(WriteFluxWoz, WindowAcrossTheRevolutionEndWritesBothEnds) {
  DiskImage image;
  ASSERT_TRUE(image.loadWoz(woztest::buildWoz(threeTrackLayout()), "w.woz"));
  const i64 length = image.trackLengthTicks(0);
  ASSERT_EQ(length, 400000);
  const i64 origin = 1000;
  const i64 start = origin + 3 * length - 2 * cellTicks;  // two cells before the end of a revolution
  image.mergeWriteFlux(0, start, start + 4 * cellTicks, 0, nullptr, origin);
  const auto& cells = image.quarterTrackBits[0];
  EXPECT_EQ(cells[49998], 0);
  EXPECT_EQ(cells[49999], 0);
  EXPECT_EQ(cells[0], 0);
  EXPECT_EQ(cells[1], 0);
  EXPECT_EQ(cells[2], 1);
}

TEST(WriteFluxWoz, FirstWriteToAnEmptyQuarterTrackAddsItsTrack) {
  struct Case {
    const char* name;
    bool woz2;
  };
  for (const Case c : {Case{"WOZ2", true}, Case{"WOZ1", false}}) {
    SCOPED_TRACE(c.name);
    WozLayout layout = threeTrackLayout();
    layout.woz2 = c.woz2;
    layout.infoVersion = c.woz2 ? 2 : 1;
    if (!c.woz2) layout.tracks[2].cells.resize(51000);
    DiskImage image;
    ASSERT_TRUE(image.loadWoz(woztest::buildWoz(layout), "a.woz"));
    const size_t sizeBefore = image.wozFile.size();
    const size_t trks = woztest::chunkData(image.wozFile, "TRKS");
    const auto trksSize = [&] {
      const u8* p = &image.wozFile[trks - 4];
      return static_cast<u32>(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24);
    };
    const u32 trksBefore = trksSize();
    const auto times = transitionsAt(0, {0, 2});
    image.mergeWriteFlux(6, 0, 4 * cellTicks, 2, times.data(), 0);
    EXPECT_EQ(image.trksBitCount[6], 50000u) << "the nearest whole track (1, before 2) gives the count";
    EXPECT_EQ(trksSize(), trksBefore + 6656);
    EXPECT_EQ(image.wozFile.size(), sizeBefore + 6656);
    const u8 record = image.wozFile[woztest::chunkData(image.wozFile, "TMAP") + 6];
    EXPECT_EQ(record, 3);
    EXPECT_EQ(image.quarterTrackBits[6][0], 1);
    EXPECT_EQ(image.quarterTrackBits[6][1], 0);
    EXPECT_EQ(image.quarterTrackBits[6][2], 1);
    if (c.woz2) {
      const u8* entry = &image.wozFile[trks + 8 * 3];
      EXPECT_EQ(entry[2], 13);  // blocks
      EXPECT_EQ(entry[0] | entry[1] << 8, static_cast<int>((trks + trksBefore) / 512));
      EXPECT_GE(image.wozFile[woztest::chunkData(image.wozFile, "INFO") + 44], 13);
    } else {
      const u8* fields = &image.wozFile[trks + 3 * 6656];
      EXPECT_EQ(fields[6646] | fields[6647] << 8, 6250);
      EXPECT_EQ(fields[6648] | fields[6649] << 8, 50000);
    }
    // The patched file reads back with the new slot.
    Bytes patched = image.wozFile;
    std::memset(&patched[8], 0, 4);
    DiskImage reread;
    ASSERT_TRUE(reread.loadWoz(patched, "b.woz")) << reread.lastError;
    EXPECT_EQ(reread.trksBitCount[6], 50000u);
    EXPECT_EQ(reread.quarterTrackBits[4], image.quarterTrackBits[4]);
  }
}

TEST(WriteFluxWoz, AFileThatCannotTakeANewTrackRefusesOncePerQuarterTrack) {
  WozLayout layout = threeTrackLayout();
  Bytes file = woztest::buildWoz(layout);
  // Append 8 bytes to the TRKS data: it no longer ends on a block boundary.
  const size_t trks = woztest::chunkData(file, "TRKS");
  file[trks - 4] += 8;
  file.insert(file.end(), 8, u8{0});
  file[8] = file[9] = file[10] = file[11] = 0;
  DiskImage image;
  ASSERT_TRUE(image.loadWoz(file, "r.woz")) << image.lastError;
  LogCapture log;
  const auto times = transitionsAt(0, {0});
  for (int k = 0; k < 3; ++k) image.mergeWriteFlux(69, 0, 2 * cellTicks, 1, times.data(), 0);
  image.mergeWriteFlux(70, 0, 2 * cellTicks, 1, times.data(), 0);
  EXPECT_EQ(log.count("WOZ: cannot add quarter-track 17.250000 to this image; writes to it are lost"), 1);
  EXPECT_EQ(log.count("WOZ: cannot add quarter-track 17.500000 to this image; writes to it are lost"), 1);
  EXPECT_FALSE(image.dirty);
}

// An entry whose data lie far past the track data (here one no quarter
// track uses, at block 65,530) would move past block 65,535 with the new
// track's 13 blocks: the file cannot take the track, and nothing changes.
TEST(WriteFluxWoz, ATrackThatWouldPushABlockNumberPast65535IsRefused) {
  Bytes file = woztest::buildWoz(threeTrackLayout());
  u8* entry = &file[woztest::chunkData(file, "TRKS") + 8 * 100];
  entry[0] = 0xFA;  // starting block 65,530
  entry[1] = 0xFF;
  entry[2] = 1;  // one block
  entry[4] = 8;  // of 8 bits
  woztest::fixCrc(file);
  DiskImage image;
  ASSERT_TRUE(image.loadWoz(file, "far.woz")) << image.lastError;
  const Bytes before = image.wozFile;
  LogCapture log;
  const auto times = transitionsAt(0, {0});
  image.mergeWriteFlux(6, 0, 2 * cellTicks, 1, times.data(), 0);
  EXPECT_EQ(log.count("WOZ: cannot add quarter-track 1.500000 to this image; writes to it are lost"), 1);
  EXPECT_EQ(image.wozFile, before);
  EXPECT_FALSE(image.dirty);
}

TEST(WriteFluxWoz, FluxRangesAreReplacedAndSharedEntriesFollow) {
  WozLayout layout;
  layout.infoVersion = 3;
  layout.tracks.push_back(Track{woztest::cellsOfNibbles(Bytes(5000, 0xFF), {}), {}});
  Track flux;
  flux.flux.assign(1000, 32);  // a transition every 32 units (about 8 ticks)
  layout.tracks.push_back(flux);
  layout.tmap[0] = 0;
  layout.fluxMap[4] = 1;
  layout.fluxMap[5] = 1;
  DiskImage image;
  ASSERT_TRUE(image.loadWoz(woztest::buildWoz(layout), "f.woz")) << image.lastError;
  image.setClockRate(2000000.0);  // two units per tick: ticks and units convert exactly
  const std::vector<u32> original = image.fluxTrackTimes[4];

  // Writing back exactly what is there changes nothing.
  std::vector<i64> same;
  const i64 start = 2000;
  const i64 end = 3000;
  for (u32 t : original) {
    if (t / 2 >= start && t / 2 < end) same.push_back(t / 2);
  }
  image.writeFluxRange(4, start, end, static_cast<int>(same.size()), same.data(), 0);
  EXPECT_EQ(image.fluxTrackTimes[4], original);
  EXPECT_FALSE(image.quarterTrackModified[4]);

  // An empty window erases its transitions, in both slots of the entry.
  image.mergeWriteFlux(4, start, end, 0, nullptr, 0);
  EXPECT_LT(image.fluxTrackTimes[4].size(), original.size());
  EXPECT_EQ(image.fluxTrackTimes[5], image.fluxTrackTimes[4]);
  EXPECT_TRUE(image.quarterTrackModified[4]);
  EXPECT_FALSE(image.quarterTrackModified[5]);
  for (i32 tick : image.quarterTrackFlux(4)) EXPECT_TRUE(tick < start - 1 || tick >= end) << tick;
}
