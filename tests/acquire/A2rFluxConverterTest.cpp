/*
 * Exercises the A2R-to-WOZ flux converter with synthetic captures. Helpers build repeating
 * interval patterns and turn them into picosecond transition times or, through the support
 * builders, into A2R 2 and A2R 3 files. The WOZ 2 bytes that come back are read by hand, and each
 * track is compared with flux bytes worked out separately from the same intervals. The tests cover
 * tick rounding, the loop search, the WOZ header and track layout, which revolution and which
 * capture each location gets, the quarter-track map, every error message, the 64-bit and 16-bit
 * limits, and the route through the foreign-image dispatch.
 */
#include "acquire/A2rFluxConverter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "acquire/ForeignImageConverter.h"
#include "core/ByteStream.h"
#include "media/DiskImage.h"
#include "support/A2rFiles.h"

namespace {

using qelp::test::a2r2File;
using qelp::test::a2r3File;
using qelp::test::A2r3Options;
using qelp::test::a2rFluxBytes;
using qelp::test::A2rTestCapture;

// Picoseconds in one 125 ns flux tick, the unit the WOZ flux bytes count in; captureOf multiplies
// tick counts by it.
constexpr u64 tickPs = 125'000;

// `count` intervals of 28 to 36 ticks that repeat every `period` intervals.
std::vector<u64> periodicIntervals(size_t period, size_t count, u32 seed, u64 low = 28, u64 high = 36) {
  std::vector<u64> pattern(period);
  for (u64& interval : pattern)
    interval = low + ((seed = seed * 1103515245u + 12345u) >> 16) % (high - low + 1);
  std::vector<u64> intervals(count);
  // Repeating the pattern makes interval i equal interval i + period, and that repeat is what the
  // loop search must find.
  for (size_t i = 0; i < count; ++i) intervals[i] = pattern[i % period];
  return intervals;
}

// Sums only the first `count` intervals, clipped to the vector's size; with count = period it is
// one revolution, used as the nominal turn or the loop point.
u64 sumOf(const std::vector<u64>& intervals, size_t count) {
  u64 sum = 0;
  for (size_t i = 0; i < count && i < intervals.size(); ++i) sum += intervals[i];
  return sum;
}

A2rCapture captureOf(const std::vector<u64>& intervals, u64 nominalTicks) {
  A2rCapture capture;
  u64 time = 0;
  // Transition k lies at the sum of intervals 0..k, so the first transition is at intervals[0],
  // not at zero.
  for (const u64 interval : intervals) capture.transitions.push_back((time += interval) * tickPs);
  capture.nominalRevolution = nominalTicks * tickPs;
  return capture;
}

// The flux bytes of one revolution as the converter should write it, worked
// out from the intervals: those after transition `start` up to and
// including transition `end`.
std::vector<u8> loopBytes(const std::vector<u64>& intervals, size_t start, size_t end) {
  // Interval start + 1 is the gap from transition start to the one after it, so the slice [start +
  // 1, end + 1) holds exactly the end − start intervals of one turn.
  return a2rFluxBytes(std::vector<u64>(intervals.begin() + static_cast<ptrdiff_t>(start) + 1,
                                       intervals.begin() + static_cast<ptrdiff_t>(end) + 1));
}

// The index of the first transition at or after 1 ms.
size_t startIndex(const std::vector<u64>& intervals) {
  // Time is measured from transition 0: transition i is returned once the intervals after it sum
  // to at least 8,000 ticks, which is 1 ms at 125 ns a tick. With 32-tick intervals that is i =
  // 250.
  u64 time = 0;
  const u64 first = intervals[0];
  for (size_t i = 0; i < intervals.size(); ++i) {
    time += intervals[i];
    if (time >= first + 8000) return i;
  }
  // No transition lies that far, so the result is the size, an index past the end.
  return intervals.size();
}

// Gathers the converter's four outputs so that a test can check success, the WOZ bytes, the
// description and the error together.
struct Converted {
  bool ok = false;
  std::vector<u8> woz;
  std::string description;
  std::string error;
};

Converted toWoz(const std::vector<u8>& a2r) {
  Converted c;
  c.ok = A2rFluxConverter::toWoz(a2r, c.woz, c.description, c.error);
  return c;
}

// The bytes of the WOZ track entry that `location` maps to; empty when none.
std::vector<u8> trackAt(const std::vector<u8>& woz, int location) {
  // Offset 20 is where the INFO chunk's data starts; its field at 46 holds the block where the
  // FLUX chunk begins.
  const u64 fluxBlock = readU16LE(woz.data() + 20 + 46);
  // The FLUX chunk's 8-byte header comes before its map of one byte per quarter-track location,
  // where 0xFF means no track; `at` throws on a location past the end of the file.
  const u8 entry = woz.at(fluxBlock * 512 + 8 + static_cast<size_t>(location));
  if (entry == 0xFF) return {};
  // TRKS entries are 8 bytes each from offset 256: a 16-bit start block, a 16-bit block count and
  // a 32-bit byte length. The slice uses the byte length, not the padded block count.
  const u8* fields = woz.data() + 256 + entry * 8;
  const size_t start = readU16LE(fields) * size_t{512};
  return {woz.begin() + static_cast<ptrdiff_t>(start),
          woz.begin() + static_cast<ptrdiff_t>(start + readU32LE(fields + 4))};
}

}  // namespace

// fluxToTicks rounds each time, less the base, to the nearest tick and writes the gap from the
// previous tick. A transition that lands on the same tick as the one before adds nothing. Gaps of
// 255 or more become 255 bytes and then the remainder, so exactly 255 ticks ends in a 0.
// fluxTickBytes must count the same bytes without building them.
TEST(A2rFluxConverterTest, TickConversion) {
  struct Case {
    std::string name;
    std::vector<u64> timesPs;
    u64 base;
    std::vector<u8> bytes;
  };
  // For example, 130,000 ps rounds to tick 1, the tick before it, and is folded away. In "halves
  // round up", 62,500 ps is half a tick and goes to tick 1, and 187,499 ps also rounds to tick 1.
  const std::vector<Case> cases = {
      {"two transitions on one tick", {125'000, 130'000, 250'000}, 0, {1, 1}},
      {"halves round up", {62'500, 62'499 + 125'000}, 0, {1}},
      {"255 ticks", {255 * tickPs}, 0, {255, 0}},
      {"300 ticks", {300 * tickPs}, 0, {255, 45}},
      {"510 ticks", {510 * tickPs, 511 * tickPs}, 0, {255, 255, 0, 1}},
      {"from a base", {1'000'000, 1'000'000 + 32 * tickPs}, 1'000'000, {32}},
      {"at the base", {0}, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fluxToTicks(c.timesPs, 0, c.timesPs.size(), c.base), c.bytes) << c.name;
    EXPECT_EQ(fluxTickBytes(c.timesPs, 0, c.timesPs.size(), c.base), c.bytes.size()) << c.name;
  }
}

// findLoop reports transition indices start and end one revolution apart, and sets similar when
// the flux after the loop repeats. The checks compare against startIndex and the known period,
// without repeating the search.
TEST(A2rFluxConverterTest, LoopSearch) {
  constexpr size_t period = 700;
  const std::vector<u64> intervals = periodicIntervals(period, 2048, 5);
  // 700 intervals averaging 32 ticks come to about 22,400 ticks, or 2.8 ms.
  const u64 revolution = sumOf(intervals, period);
  size_t start = 0;
  size_t end = 0;
  bool similar = false;

  // 2,047 transitions are never looped; 2,048 end on the repeating one.
  const std::vector<u64> short1(intervals.begin(), intervals.end() - 1);
  EXPECT_FALSE(A2rCapture::findLoop(captureOf(short1, revolution), start, end, similar));
  ASSERT_TRUE(A2rCapture::findLoop(captureOf(intervals, revolution), start, end, similar));
  // The loop opens at the first transition 1 ms in, and the exact period shows that the search
  // lands on the repeat itself, not just near the nominal turn.
  EXPECT_EQ(start, startIndex(intervals));
  EXPECT_EQ(end, start + period);
  EXPECT_TRUE(similar);
  // 3 % off the real turn is still inside the window.
  ASSERT_TRUE(A2rCapture::findLoop(captureOf(intervals, revolution * 103 / 100), start, end, similar));
  EXPECT_EQ(end, start + period);

  // Too few transitions after the window to compare 512 intervals: the
  // nominal turn, when a transition lies that far.
  const size_t longPeriod = 1700;
  // A start near index 250 plus 1,700 reaches about 1,950, which leaves fewer than 512 of the
  // 2,048 intervals to compare, so similar comes back false.
  const std::vector<u64> fewer = periodicIntervals(longPeriod, 2048, 6);
  const u64 longTurn = sumOf(fewer, longPeriod);
  ASSERT_TRUE(A2rCapture::findLoop(captureOf(fewer, longTurn), start, end, similar));
  EXPECT_FALSE(similar);
  EXPECT_EQ(end, start + longPeriod);
  // With a nominal turn of all 2,048 intervals, no transition lies a turn past the start, so
  // nothing loops.
  EXPECT_FALSE(A2rCapture::findLoop(captureOf(fewer, sumOf(fewer, 2048)), start, end, similar));

  // A capture with no turn of its own is taken as 200 ms: 2,000 intervals
  // of about 100 µs here.
  const std::vector<u64> slow = periodicIntervals(2000, 4500, 7, 780, 820);
  // 2,000 intervals averaging 800 ticks make 1,600,000 ticks, which is 200 ms; the asserts keep
  // this seed's sum within 96 to 104 % of that.
  const u64 slowTurn = sumOf(slow, 2000);
  ASSERT_LT(slowTurn * 100 / 1'600'000, 104u);
  ASSERT_GT(slowTurn * 100 / 1'600'000, 96u);
  // A nominal revolution of 0 is the "no turn of its own" case, so the search has to fall back to
  // 200 ms.
  ASSERT_TRUE(A2rCapture::findLoop(captureOf(slow, 0), start, end, similar));
  EXPECT_TRUE(similar);
  EXPECT_EQ(end, start + 2000);
}

// 35 whole tracks of an A2R 2 file: entries, the quarter-track map, the
// WOZ 2 layout and CRC, and a medium that our drive mounts.
TEST(A2rFluxConverterTest, ThirtyFiveTracks) {
  constexpr size_t period = 1000;
  std::vector<A2rTestCapture> captures;
  std::vector<std::vector<u64>> intervals;
  // Each track has its own seed so no two tracks share flux, and location track * 4 puts it on a
  // whole track.
  for (int track = 0; track < 35; ++track) {
    intervals.push_back(periodicIntervals(period, 2250, static_cast<u32>(track) + 1));
    captures.push_back({.location = track * 4,
                        .intervals = intervals.back(),
                        .loopPoint = static_cast<u32>(sumOf(intervals.back(), period))});
  }
  const Converted c = toWoz(a2r2File(captures, {.writeProtected = true}));
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.description,
            "A2R 2 flux capture: 35 tracks as one-revolution WOZ flux, 35 looped where the flux repeats; "
            "write-protected, as the original disk");
  const std::vector<u8>& woz = c.woz;
  // The file ends with the FLUX chunk's 8-byte header and 160 map bytes after a block boundary, so
  // its size is 168 past a multiple of 512.
  ASSERT_EQ(woz.size() % 512, 168u);
  // The CRC-32 stored at offset 8 covers everything from offset 12, the first chunk, to the end.
  EXPECT_EQ(readU32LE(woz.data() + 8),
            static_cast<u32>(::crc32(0, woz.data() + 12, static_cast<uInt>(woz.size() - 12))));
  EXPECT_EQ(std::string(woz.begin(), woz.begin() + 4), "WOZ2");
  EXPECT_EQ(std::string(woz.begin() + 12, woz.begin() + 16), "INFO");
  // INFO fields from data offset 20: version 3, disk type 1 and write-protected 1, then the
  // 32-byte creator padded with spaces, one side at 57 and bit timing 32 at 59, which is 32 × 125
  // ns = 4 µs.
  EXPECT_EQ(woz[20], 3);
  EXPECT_EQ(woz[21], 1);
  EXPECT_EQ(woz[22], 1);
  EXPECT_EQ(std::string(woz.begin() + 25, woz.begin() + 57), "QELP (from an Applesauce A2R)   ");
  EXPECT_EQ(woz[57], 1);
  EXPECT_EQ(woz[59], 32);
  // The TMAP data from 88 to 248 is all 0xFF, because the quarter-track map of these flux tracks
  // is kept in the FLUX chunk.
  EXPECT_EQ(std::vector<u8>(woz.begin() + 88, woz.begin() + 248), std::vector<u8>(160, 0xFF));
  // Offset 252 is the TRKS chunk's size: everything from offset 256 up to the final 168 bytes.
  EXPECT_EQ(readU32LE(woz.data() + 252), woz.size() - 168 - 256);
  const u64 fluxBlock = readU16LE(woz.data() + 66);
  EXPECT_EQ(fluxBlock * 512 + 168, woz.size());
  EXPECT_EQ(std::string(woz.begin() + static_cast<ptrdiff_t>(fluxBlock * 512),
                        woz.begin() + static_cast<ptrdiff_t>(fluxBlock * 512 + 4)),
            "FLUX");
  // 160 entries of 8 bytes end at 256 + 1,280 = 1,536, which is block 3, where the first track
  // starts; each later track starts where the blocks of the one before end.
  u64 nextBlock = 3;
  u64 largest = 0;
  for (size_t k = 0; k < 160; ++k) {
    const u8* entry = woz.data() + 256 + k * 8;
    if (k >= 35) {
      EXPECT_EQ(readU32LE(entry) | readU32LE(entry + 4), 0u) << k;
      continue;
    }
    EXPECT_EQ(readU16LE(entry), nextBlock) << k;
    // The block count is the byte length rounded up to whole blocks; 1,000 bytes take 2.
    EXPECT_EQ(readU16LE(entry + 2), (readU32LE(entry + 4) + 511) / 512) << k;
    nextBlock += readU16LE(entry + 2);
    largest = std::max<u64>(largest, readU16LE(entry + 2));
  }
  // The INFO fields at data offsets 44 and 48 both hold the largest track's block count.
  EXPECT_EQ(readU16LE(woz.data() + 64), largest);
  EXPECT_EQ(readU16LE(woz.data() + 68), largest);
  for (int track = 0; track < 35; ++track) {
    const size_t start = startIndex(intervals[static_cast<size_t>(track)]);
    EXPECT_EQ(trackAt(woz, track * 4),
              loopBytes(intervals[static_cast<size_t>(track)], start, start + period))
        << track;
  }
  // Quarter tracks next to a whole track share it; half tracks stay empty.
  const u8* fluxMap = woz.data() + fluxBlock * 512 + 8;
  EXPECT_EQ(fluxMap[0], 0);
  EXPECT_EQ(fluxMap[1], 0);
  EXPECT_EQ(fluxMap[2], 0xFF);
  EXPECT_EQ(fluxMap[3], 1);
  EXPECT_EQ(fluxMap[4], 1);
  // Location 137 is the quarter next to whole track 136, which is entry 34; 138 is a half track,
  // and 159 has no whole track beside it.
  EXPECT_EQ(fluxMap[137], 34);
  EXPECT_EQ(fluxMap[138], 0xFF);
  EXPECT_EQ(fluxMap[159], 0xFF);

  DiskImage disk;
  // Loading through DiskImage checks that its own WOZ reader accepts the file without a damage
  // note and keeps the write-protect flag.
  ASSERT_TRUE(disk.loadWoz(c.woz, "converted.woz")) << disk.lastError;
  EXPECT_TRUE(disk.damageNote.empty()) << disk.damageNote;
  EXPECT_TRUE(disk.writeProtected);
}

// Which turn an A2R 3 capture takes: the index signal the hard-sector count
// names, 200 ms without one, and the count only from the INFO chunk on.
TEST(A2rFluxConverterTest, A2r3Revolutions) {
  constexpr size_t period = 900;
  // Resolution 62.5 ns: each 125 ns tick of the pattern is two file ticks.
  std::vector<u64> intervals = periodicIntervals(period, 2300, 9);
  // Doubled intervals at 62.5 ns a file tick last as long as the originals, so the WOZ output must
  // match the undoubled pattern built again below.
  for (u64& interval : intervals) interval *= 2;
  // The turn is in file ticks, the unit the index signals are given in.
  const u32 turn = static_cast<u32>(sumOf(intervals, period));
  struct Case {
    std::string name;
    std::vector<u32> indexSignals;
    u8 hardSectors;
    bool infoFirst;
    bool loops;
  };
  // With hard sectors n, index signal n, counted from 0, marks the turn, so n = 1 skips the signal
  // at turn/3. Without a usable signal the 200 ms default lies far past a 900-interval turn of
  // about 3.6 ms. When INFO comes after the captures, the first signal is used; when it comes
  // first, count 1 picks 7 × turn, beyond the last transition.
  const std::vector<Case> cases = {
      {"first index signal", {turn, 2 * turn}, 0, true, true},
      {"index signal 1 of hard sectors 1", {turn / 3, turn}, 1, true, true},
      {"no index signal: 200 ms", {}, 0, true, false},
      {"no signal past the hard sectors: 200 ms", {turn, turn}, 2, true, false},
      {"hard sectors read after the captures", {turn, 7 * turn}, 1, false, true},
      {"hard sectors read before the captures", {turn, 7 * turn}, 1, true, false},
  };
  for (const Case& c : cases) {
    const Converted converted =
        toWoz(a2r3File({{.location = 0, .intervals = intervals, .indexSignals = c.indexSignals}},
                       {.hardSectors = c.hardSectors, .resolution = 62'500, .infoFirst = c.infoFirst}));
    if (!c.loops) {
      EXPECT_EQ(converted.error, "the A2R holds no timing capture QELP can loop") << c.name;
      continue;
    }
    ASSERT_TRUE(converted.ok) << c.name << ": " << converted.error;
    EXPECT_EQ(converted.description,
              "A2R 3 flux capture: 1 track as one-revolution WOZ flux, 1 looped where the flux repeats")
        << c.name;
    std::vector<u64> wozIntervals = periodicIntervals(period, 2300, 9);
    const size_t start = startIndex(wozIntervals);
    EXPECT_EQ(trackAt(converted.woz, 0), loopBytes(wozIntervals, start, start + period)) << c.name;
  }
}

// One capture per location: solved over raw whatever the lengths, else the
// most transitions, the earlier one on a tie.
TEST(A2rFluxConverterTest, CaptureChoice) {
  const std::vector<u64> fewer = periodicIntervals(800, 2200, 1);
  const std::vector<u64> more = periodicIntervals(800, 2300, 2);
  const std::vector<u64> tie = periodicIntervals(800, 2300, 3);
  const std::vector<u64> solved = periodicIntervals(50, 50, 4);
  const std::vector<u64> solvedLater = periodicIntervals(60, 60, 5);
  // Each raw capture carries one index signal at 800 intervals, its own pattern's period, so it
  // loops there.
  const auto raw = [](int location, const std::vector<u64>& intervals) {
    return A2rTestCapture{.location = location,
                          .intervals = intervals,
                          .indexSignals = {static_cast<u32>(sumOf(intervals, 800))}};
  };
  // At 0, more and tie both have 2,300 transitions and more comes first. At 4, the first solved
  // capture beats both the raw one and the later solved one. At 8, the bits capture is passed over
  // for fewer. Locations 200 and 9 (no transitions) add no track, as the count of 3 shows.
  const std::vector<A2rTestCapture> captures = {
      raw(0, fewer),
      raw(0, more),
      raw(0, tie),
      {.location = 4, .intervals = solved, .solved = true},
      raw(4, more),
      {.location = 4, .intervals = solvedLater, .solved = true},
      {.location = 8, .captureType = 2, .intervals = more},  // bits: never kept
      raw(8, fewer),
      raw(200, more),
      raw(9, {})};
  const Converted c = toWoz(a2r3File(captures));
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(
      c.description,
      "A2R 3 flux capture: 3 tracks as one-revolution WOZ flux, 1 solved by Applesauce, 2 looped where the "
      "flux repeats");
  EXPECT_EQ(trackAt(c.woz, 0), loopBytes(more, startIndex(more), startIndex(more) + 800));
  // A solved capture is written as all its intervals, without a loop search.
  EXPECT_EQ(trackAt(c.woz, 4), a2rFluxBytes(solved));
  EXPECT_EQ(trackAt(c.woz, 8), loopBytes(fewer, startIndex(fewer), startIndex(fewer) + 800));
}

TEST(A2rFluxConverterTest, QuarterTrackMap) {
  // Solved captures of 40 intervals, seeded by location, so each entry's bytes differ.
  const auto at = [](int location) {
    return A2rTestCapture{.location = location,
                          .intervals = periodicIntervals(40, 40, static_cast<u32>(location) + 1),
                          .solved = true};
  };
  // Entries are numbered in location order, so 0, 2, 4, 5 and 159 become entries 0 to 4.
  const Converted c = toWoz(a2r3File({at(0), at(2), at(4), at(5), at(159)}));
  ASSERT_TRUE(c.ok) << c.error;
  const u64 fluxBlock = readU16LE(c.woz.data() + 66);
  const std::vector<u8> map(c.woz.begin() + static_cast<ptrdiff_t>(fluxBlock * 512 + 8), c.woz.end());
  std::vector<u8> expected(160, 0xFF);
  expected[0] = expected[1] = 0;  // 1 borrows whole track 0
  expected[2] = 1;                // a half track's own capture
  expected[3] = expected[4] = 2;  // 3 borrows whole track 4, which names its entry first
  expected[5] = 3;
  expected[159] = 4;  // 158 borrows nothing: 159 is no whole track
  EXPECT_EQ(map, expected);
  EXPECT_EQ(c.description, "A2R 3 flux capture: 5 tracks as one-revolution WOZ flux, 5 solved by Applesauce");
}

TEST(A2rFluxConverterTest, Messages) {
  const std::vector<u64> loopable = periodicIntervals(800, 2200, 1);
  const A2rTestCapture raw{.location = 0,
                           .intervals = loopable,
                           .loopPoint = static_cast<u32>(sumOf(loopable, 800)),
                           .indexSignals = {static_cast<u32>(sumOf(loopable, 800))}};
  const std::vector<u8> good2 = a2r2File({raw});
  const std::vector<u8> good3 = a2r3File({raw});
  ASSERT_TRUE(toWoz(good2).ok);
  ASSERT_TRUE(toWoz(good3).ok);
  // edited overwrites bytes in a copy at an offset and cut truncates a copy, so the good files
  // stay intact for the later cases.
  const auto edited = [](std::vector<u8> bytes, size_t at, std::vector<u8> with) {
    std::copy(with.begin(), with.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
    return bytes;
  };
  const auto cut = [](std::vector<u8> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
  };
  // A2R 2: INFO at 8 (data at 16), STRM at 52 (data at 60). A2R 3: INFO at 8
  // (data at 16), RWCP at 53 (data at 61, first capture at 77).
  std::vector<u8> strm = a2r2File({raw});
  struct Case {
    std::string name;
    std::vector<u8> bytes;
    std::string message;
  };
  // Offset 3 is the version digit. 56 and 57 are the STRM and RWCP chunk sizes; 20 leaves 4 bytes
  // after the 16-byte RWCP header. 62 lies in the STRM capture header in A2R 2 and holds the
  // resolution in A2R 3. 77 is the mark that opens an RWCP or SLVD capture.
  const std::vector<Case> cases = {
      {"15 bytes", cut(good2, 15), "not an A2R 2 or A2R 3 flux capture"},
      {"version 4", edited(good2, 3, {'4'}), "not an A2R 2 or A2R 3 flux capture"},
      {"chunk past the end", cut(good2, good2.size() - 1), "A2R chunk runs past the end of the file"},
      {"STRM capture header cut", edited(good2, 56, {5, 0, 0, 0}), "A2R STRM capture truncated"},
      {"STRM data cut", edited(good2, 62, {0xFF, 0xFF, 0, 0}), "A2R STRM capture truncated"},
      {"resolution zero", edited(good3, 62, {0, 0, 0, 0}), "A2R capture resolution is zero"},
      {"RWCP without its mark", edited(good3, 77, {'D'}), "A2R RWCP capture damaged"},
      {"RWCP capture of 4 bytes", edited(good3, 57, {20, 0, 0, 0}), "A2R RWCP capture damaged"},
      {"SLVD without its mark",
       edited(a2r3File({{.location = 0, .intervals = {30}, .solved = true}}), 77, {'C'}),
       "A2R SLVD track damaged"},
      {"index list past the chunk", edited(good3, 81, {200}), "A2R capture truncated"},
      {"data past the chunk", edited(good3, 86, {0xFF, 0xFF, 0xFF, 0}), "A2R capture truncated"},
      {"A2R 2 drive type 2", a2r2File({raw}, {.driveType = 2}),
       "this A2R is a 3.5-inch capture; QELP converts 5.25-inch ones"},
      {"A2R 2 without INFO", a2r2File({raw}, {.withInfo = false}),
       "this A2R is a 3.5-inch capture; QELP converts 5.25-inch ones"},
      {"A2R 3 drive type 3", a2r3File({raw}, {.driveType = 3}),
       "this A2R is not an Apple 5.25-inch capture (drive type 3)"},
      {"only bits captures", a2r2File({{.location = 0, .captureType = 2, .intervals = loopable}}),
       "the A2R holds no timing capture QELP can loop"},
      {"nothing to loop", a2r2File({{.location = 0, .intervals = periodicIntervals(100, 2047, 1)}}),
       "the A2R holds no timing capture QELP can loop"},
  };
  // Each case must fail with exactly its message, which shows which check caught it.
  for (const Case& c : cases) {
    const Converted converted = toWoz(c.bytes);
    EXPECT_FALSE(converted.ok) << c.name;
    EXPECT_EQ(converted.error, c.message) << c.name;
  }
}

// Two limits of 64-bit times and 16-bit block numbers: a capture whose
// picosecond times would pass 2^64 gets no track; a WOZ that would pass
// 65,535 blocks is refused.
TEST(A2rFluxConverterTest, Limits) {
  // At 4,000,000,000 ps a tick, each file tick is 32,000 of the 125 ns WOZ ticks.
  const u32 resolution = 4'000'000'000u;  // 4 ms a tick
  // 255 × 18,100,000 ticks of 4 ms: about 1.8 × 10^19 ps, past 2^64.
  std::vector<u64> overflowing = {u64{255} * 18'100'000};
  const Converted skipped = toWoz(a2r3File({{.location = 0, .intervals = {30}, .solved = true},
                                            {.location = 4, .intervals = overflowing, .solved = true}},
                                           {.resolution = resolution}));
  // The overflowing capture is dropped while the other still converts: the description counts one
  // track and location 4 is empty.
  ASSERT_TRUE(skipped.ok) << skipped.error;
  EXPECT_EQ(skipped.description,
            "A2R 3 flux capture: 1 track as one-revolution WOZ flux, 1 solved by Applesauce");
  EXPECT_TRUE(trackAt(skipped.woz, 4).empty());

  // 1,100 intervals of 254 ticks of 4 ms: about 35 million WOZ flux bytes.
  const Converted tooLong =
      toWoz(a2r3File({{.location = 0, .intervals = std::vector<u64>(1100, 254), .solved = true}},
                     {.resolution = resolution}));
  EXPECT_FALSE(tooLong.ok);
  EXPECT_EQ(tooLong.error, "the A2R's tracks do not fit in a WOZ 2 file");
  // Just under the limit it converts: 65,532 blocks of track.
  const u64 ticks = u64{65'532} * 512 * 255 * 125'000 / resolution;
  const Converted fits =
      toWoz(a2r3File({{.location = 0, .intervals = std::vector<u64>(ticks / 254, 254), .solved = true}},
                     {.resolution = resolution}));
  ASSERT_TRUE(fits.ok) << fits.error;
  // 65,535 blocks of 512 bytes, plus the 168-byte FLUX tail, is as far as the 16-bit block numbers
  // reach.
  EXPECT_LE(fits.woz.size(), 65'535u * 512 + 168);
}

// The converter is reached through the foreign-image dispatch too.
TEST(A2rFluxConverterTest, ThroughTheForeignImageConverter) {
  const std::vector<u64> intervals = periodicIntervals(40, 40, 3);
  std::vector<NamedBytes> outputs;
  std::string description;
  std::string error;
  ASSERT_TRUE(ForeignImageConverter::convert(
      "dir/My Flux.a2r", a2r3File({{.location = 0, .intervals = intervals, .solved = true}}), outputs,
      description, error))
      << error;
  ASSERT_EQ(outputs.size(), 1u);
  // The output takes the input's file name without its folder, with .woz in place of .a2r.
  EXPECT_EQ(outputs[0].name, "My Flux.woz");
  EXPECT_EQ(description, "A2R 3 flux capture: 1 track as one-revolution WOZ flux, 1 solved by Applesauce");
  // An A2R 3 with no captures fails, and the converter's message comes through unchanged.
  EXPECT_FALSE(ForeignImageConverter::convert("x.a2r", a2r3File({}), outputs, description, error));
  EXPECT_EQ(error, "the A2R holds no timing capture QELP can loop");
}
