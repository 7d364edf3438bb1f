// The read side of the bit-cell model: sync widths, cells and ticks per
// quarter track, the transition search, weak-bit noise and WOZ jitter.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "WozTestFiles.h"
#include "media/DiskImage.h"

using woztest::Bytes;

namespace {

// A mounted DOS-order image of zero bytes.
void loadZeroImage(DiskImage& image) {
  const Bytes zeros(143360, 0);
  // 143,360 zero bytes in order 0, mounted straight from a buffer.
  ASSERT_TRUE(loadSectorImageFromBuffer(image, zeros.data(), zeros.size(), 0, 254, "zero.dsk"));
}

// Sets one track's nibbles: `pattern` repeated over the track.
void fillTrack(DiskImage& image, int track, const Bytes& pattern) {
  u8* nibbles = image.trackNibbles(track);
  for (int i = 0; i < DiskImage::nibblesPerTrack; ++i)
    nibbles[i] = pattern[static_cast<size_t>(i) % pattern.size()];
  // Called after writing nibbles directly, so the track's derived data is rebuilt from them.
  image.invalidateTrack(track);
}

int countWidth(const DiskImage& image, int track, int width) {
  std::vector<u8> widths(DiskImage::nibblesPerTrack);
  // syncMap gives one cell width per nibble; width 10 marks sync, as an empty medium shows with
  // all 6,656 nibbles at 10.
  image.syncMap(track, widths.data());
  return static_cast<int>(std::count(widths.begin(), widths.end(), width));
}

// Every transition of one revolution starting at `base`, as the head meets them.
std::vector<i64> revolution(DiskImage& image, int q, i64 base, i64 length) {
  std::vector<i64> out;
  for (i64 t = base; t < base + length;) {
    const i64 x = image.nextFluxTransition(q, t, 0);
    // A hit beyond this revolution means the search wrapped, so collection stops.
    if (x >= base + length) break;
    out.push_back(x);
    // Each search starts one tick past the last hit so the same transition is not returned again.
    t = x + 1;
  }
  return out;
}

}  // namespace

TEST(FluxRead, ZeroSectorImageTrackZeroLayout) {
  DiskImage image;
  loadZeroImage(image);
  // 848 sync nibbles of 10 cells plus 5,808 others of 8 give 8,480 + 46,464 = 54,944 cells, and at
  // 8 ticks per cell 439,552 ticks.
  EXPECT_EQ(countWidth(image, 0, 10), 848);
  EXPECT_EQ(image.trackLengthTicks(0), 439552);
  EXPECT_EQ(image.quarterTrackBits[0].size(), 54944u);
  EXPECT_EQ(image.quarterTrackFlux(0).front(), 4);
  EXPECT_EQ(image.nextFluxTransition(0, 0, 0), 4);
}

TEST(FluxRead, EmptyMediumReadsEndlessSync) {
  DiskImage image;  // not mounted: the flux side does not care
  EXPECT_EQ(countWidth(image, 0, 10), DiskImage::nibblesPerTrack);
  // All 6,656 nibbles as 10-cell sync: 66,560 cells, × 8 = 532,480 ticks.
  EXPECT_EQ(image.trackLengthTicks(0), 532480);
  EXPECT_EQ(image.quarterTrackBits[0].size(), 66560u);
  EXPECT_EQ(image.nibbleAt(0, 0), 0xFF);
}

TEST(FluxRead, QuarterTracksReadTheNearestWholeTrack) {
  DiskImage image;
  loadZeroImage(image);
  struct Case {
    int q;
    int slot;
  };
  // Quarter tracks go to the nearest multiple of 4, and ties go down: 2 to 0, 6 to 4.
  for (const Case c : {Case{3, 4}, Case{4, 4}, Case{5, 4}, Case{6, 4}, Case{7, 8}, Case{0, 0}, Case{2, 0},
                       Case{155, 156}, Case{159, 156}}) {
    EXPECT_EQ(image.nearestTrackSlot(c.q), c.slot) << c.q;
  }
  // Quarter tracks mapped to one slot share the same flux vector, not a copy.
  EXPECT_EQ(&image.quarterTrackFlux(5), &image.quarterTrackFlux(3));
  EXPECT_EQ(image.nextFluxTransition(159, 0, 0), DiskImage::noTransition) << "track 39 holds nothing";
  EXPECT_EQ(image.trackLengthTicks(159), 0);
  EXPECT_EQ(image.trackLengthTicks(160), 0);
  // Quarter tracks -1 and 160 are out of range: empty flux, no transition, zero length.
  EXPECT_TRUE(image.quarterTrackFlux(-1).empty());
  EXPECT_EQ(image.nextFluxTransition(160, 0, 0), DiskImage::noTransition);
}

TEST(FluxRead, SyncWidthsOfNibbleAndSectorImages) {
  // Four $FF before a prologue are sync only on a nibble image; seven are on both.
  struct Case {
    const char* name;
    bool nib;
    int leadingFF;
    int syncCount;
  };
  const Case cases[] = {
      {"nibble image, four", true, 4, 4},
      {"sector image, four", false, 4, 0},
      {"nibble image, seven", true, 7, 7},
      {"sector image, seven", false, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskImage image;
    loadZeroImage(image);
    // Set after loading so the same nibbles are judged by each image kind's sync rule.
    image.isNib = c.nib;
    Bytes pattern(static_cast<size_t>(c.leadingFF), 0xFF);
    for (u8 b : {0xD5, 0xAA, 0x96, 0x97, 0x9A, 0x9B, 0x9D, 0x9E, 0x9F, 0xA6}) pattern.push_back(b);
    // 6,656 = 11 x 605 + 1: pad the last repetition with one data byte.
    Bytes track;
    // Whole patterns are added while they fit and the rest is padded with 0x97. The 14-byte
    // pattern repeats 475 times (6,650 bytes), giving 4 × 475 = 1,900 sync nibbles on a nibble
    // image; the 17-byte one repeats 391 times, giving 2,737.
    while (track.size() + pattern.size() <= static_cast<size_t>(DiskImage::nibblesPerTrack))
      track.insert(track.end(), pattern.begin(), pattern.end());
    track.resize(DiskImage::nibblesPerTrack, 0x97);
    fillTrack(image, 1, track);
    const int repeats = DiskImage::nibblesPerTrack / static_cast<int>(pattern.size());
    EXPECT_EQ(countWidth(image, 1, 10), c.syncCount * repeats);
  }
}

TEST(FluxRead, ExactAndWrappedQueries) {
  DiskImage image;
  loadZeroImage(image);
  const std::vector<i32> flux = image.quarterTrackFlux(0);
  const i64 length = image.trackLengthTicks(0);
  // Queries take absolute ticks; base sits five revolutions in.
  const i64 base = 5 * length;
  EXPECT_EQ(image.nextFluxTransition(0, base + flux[10], 0), base + flux[10]);
  EXPECT_EQ(image.nextFluxTransition(0, base + flux[10] + 1, 0), base + flux[11]);
  // Past the last transition the search wraps to the next revolution's first.
  EXPECT_EQ(image.nextFluxTransition(0, base + flux.back() + 1, 0), base + length + flux.front());
  // A negative origin counts as 0.
  for (i64 t : {i64{0}, i64{17}, base + 123, base + length - 1})
    EXPECT_EQ(image.nextFluxTransition(0, t, -500), image.nextFluxTransition(0, t, 0));
  // Another origin turns the whole track.
  EXPECT_EQ(image.nextFluxTransition(0, 1000, 1000), 1000 + flux.front());
}

TEST(FluxRead, SearchAgreesWithAPlainLookupWhereverTheHeadJumps) {
  DiskImage image;
  loadZeroImage(image);
  const std::vector<i32> flux = image.quarterTrackFlux(8);
  const i64 length = image.trackLengthTicks(8);
  std::mt19937_64 random(42);
  i64 tick = 0;
  for (int k = 0; k < 20000; ++k) {
    // Mostly small steps forward, sometimes a jump anywhere, sometimes backwards.
    const u64 r = random() % 100;
    // 80% of steps move up to 39 ticks forward, the rest jump anywhere in 20 revolutions, often
    // backwards, so each answer must not depend on the query before it.
    tick = r < 80 ? tick + static_cast<i64>(random() % 40) : static_cast<i64>(random() % (20 * length));
    const i64 base = tick / length * length;
    const auto it = std::lower_bound(flux.begin(), flux.end(), tick - base);
    // The reference wraps the same way: past the last transition it takes the next revolution's
    // first.
    const i64 expected = it == flux.end() ? base + length + flux.front() : base + *it;
    ASSERT_EQ(image.nextFluxTransition(8, tick, 0), expected) << "tick " << tick;
  }
}

TEST(FluxRead, WeakBitsFillLongGapsTheSameWayEachRead) {
  DiskImage image;
  loadZeroImage(image);
  image.isNib = true;
  // $80 then two zero bytes: one transition every 24 cells, a gap of 192 ticks.
  fillTrack(image, 0, Bytes{0x80, 0x00, 0x00});
  // $88: transitions 32 ticks apart, too close for noise.
  fillTrack(image, 1, Bytes{0x88});
  const i64 length = image.trackLengthTicks(0);

  const auto first = revolution(image, 0, 3 * length, length);
  const auto again = revolution(image, 0, 3 * length, length);
  // Noise is fixed per revolution, so reading the same revolution again gives the same
  // transitions.
  EXPECT_EQ(first, again) << "one revolution reads the same twice";
  const auto next = revolution(image, 0, 4 * length, length);
  std::vector<i64> shifted;
  for (i64 x : next) shifted.push_back(x - length);
  EXPECT_NE(first, shifted) << "the next revolution's noise differs";
  EXPECT_GT(first.size(), image.quarterTrackFlux(0).size()) << "noise adds transitions";

  i64 index = 0;
  for (i64 t = 0; t < image.trackLengthTicks(4);) {
    // Track 1 lives at quarter track 4; a negative index is read here as a noise transition, which
    // a 32-tick gap must never get.
    const i64 x = image.findFluxTransition(4, t, 0, index);
    ASSERT_GE(index, 0) << "no noise in a 32-tick gap, at " << x;
    t = x + 1;
  }
}

TEST(FluxRead, WozJitterIsSmallDeterministicAndNeverEarly) {
  woztest::WozLayout layout;
  Bytes nibbles;
  // 6,000 nibbles cycling through 0x96 to 0xF9.
  for (int i = 0; i < 6000; ++i) nibbles.push_back(static_cast<u8>(0x96 + i % 100));
  layout.tracks.push_back(woztest::Track{woztest::cellsOfNibbles(nibbles, {}), {}});
  layout.tmap[0] = 0;
  const Bytes file = woztest::buildWoz(layout);
  DiskImage a;
  DiskImage b;
  DiskImage steady;
  ASSERT_TRUE(a.loadWoz(file, "j.woz"));
  ASSERT_TRUE(b.loadWoz(file, "j.woz"));
  ASSERT_TRUE(steady.loadWoz(file, "j.woz"));
  // Turning jitter off after loading gives an exact reference read of the same data.
  steady.fluxJitter = false;

  const i64 length = a.trackLengthTicks(0);
  const auto jittered = revolution(a, 0, 2 * length, length);
  EXPECT_EQ(jittered, revolution(b, 0, 2 * length, length));
  const auto exact = revolution(steady, 0, 2 * length, length);
  ASSERT_EQ(jittered.size(), exact.size());
  int moved = 0;
  for (size_t i = 0; i < exact.size(); ++i) {
    // Jitter stays within 8 ticks and keeps the transition count, while the two jittered loads
    // agree exactly.
    ASSERT_LE(std::abs(jittered[i] - exact[i]), 8);
    moved += jittered[i] != exact[i];
  }
  EXPECT_GT(moved, 0);
  // No search may return a tick earlier than the tick it was asked from.
  for (i64 t = 2 * length; t < 2 * length + 5000; t += 3) ASSERT_GE(a.nextFluxTransition(0, t, 0), t);
}

TEST(FluxRead, ClockRateRescalesOnlyFluxSlots) {
  woztest::WozLayout layout;
  layout.infoVersion = 3;
  layout.tracks.push_back(woztest::Track{woztest::cellsOfNibbles(Bytes(5000, 0xFF), {}), {}});
  woztest::Track flux;
  // One hundred intervals of 32 units.
  flux.flux.assign(100, 32);  // 3,200 units
  layout.tracks.push_back(flux);
  layout.tmap[0] = 0;
  layout.fluxMap[4] = 1;
  DiskImage image;
  ASSERT_TRUE(image.loadWoz(woztest::buildWoz(layout), "c.woz")) << image.lastError;
  const std::vector<u8> cellsBefore = image.quarterTrackBits[0];
  const i32 fluxTicksBefore = image.trackLengthTicks(4);
  // 3,200 × 1,022,727 / 4,000,000 = 818.18, rounded up to 819 ticks.
  EXPECT_EQ(fluxTicksBefore, (3200LL * 1022727 + 3999999) / 4000000);

  image.setClockRate(2045455.0);
  EXPECT_EQ(image.clockHz, 1022727) << "above the range: ignored";
  image.setClockRate(2045454.4);
  EXPECT_EQ(image.clockHz, 2045454);
  // 3,200 × 2,045,454 / 4,000,000 = 1,636.36, rounded up to 1,637.
  EXPECT_EQ(image.fluxTrackTicks[4], (3200LL * 2045454 + 3999999) / 4000000);
  // Only the flux slot is marked for rebuild; the bit-cell track is left as it was and stays
  // valid.
  EXPECT_FALSE(image.quarterTrackFluxValid[4]);
  EXPECT_EQ(image.quarterTrackBits[0], cellsBefore);
  EXPECT_TRUE(image.quarterTrackBitsValid[0]);
  // The expected value is 32 × 2,045,454 / 4,000,000 truncated, which is 16.
  EXPECT_EQ(image.quarterTrackFlux(4)[1], 32 * 2045454 / 4000000);
}

TEST(FluxRead, NibbleAtWrapsPositionsAndStopsAtTrack35) {
  DiskImage image;
  loadZeroImage(image);
  image.trackNibbles(0)[DiskImage::nibblesPerTrack - 1] = 0xAB;
  EXPECT_EQ(image.nibbleAt(0, -1), 0xAB);
  // 6,655 + 2 × 6,656 wraps back to index 6,655.
  EXPECT_EQ(image.nibbleAt(0, DiskImage::nibblesPerTrack - 1 + 2 * DiskImage::nibblesPerTrack), 0xAB);
  EXPECT_EQ(image.nibbleAt(35, 0), 0xFF);
  EXPECT_EQ(image.nibbleAt(-1, 0), 0xFF);
}
