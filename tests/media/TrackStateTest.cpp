// The image's two pieces of the Disk II card's state record: the 1,120-byte
// track write state (every field range-checked, all or nothing) and the
// 232,995-byte nibble snapshot with its marking rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "MediaTestFiles.h"
#include "media/DiskImage.h"

using mediatest::Bytes;

namespace {

// Each track's write state takes 32 bytes in the record, laid out in the order sampleEntry's
// fields are checked below; 35 entries of 32 make the 1,120 bytes.
constexpr size_t entryBytes = 32;
constexpr size_t trackBytes = DiskImage::nibblesPerTrack;
// The nibble snapshot starts with this many track bytes, and its per-track mark bytes start at
// this offset.
constexpr size_t tracksBytes = DiskImage::trackCount * trackBytes;

// A mounted nibble image whose tracks all differ.
void mountVaried(DiskImage& image, unsigned seed = 1) {
  // A seed gives the same bytes every time, so two images mounted with the same seed hold equal
  // tracks, which the restore test relies on.
  const Bytes nibbles = mediatest::randomBytes(tracksBytes, seed);
  ASSERT_TRUE(loadNibFromBuffer(image, nibbles.data(), nibbles.size(), DiskImage::nibblesPerTrack, "v.nib"));
}

Bytes trackState(const DiskImage& image) {
  Bytes out;
  image.saveTrackState(out);
  return out;
}

// Writes the low byte first; e.g. 6652 (0x19FC) at width 4 becomes FC 19 00 00.
void putLE(Bytes& bytes, size_t at, u64 value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<u8>(value >> (8 * i));
}

// A state with every field away from its default.
DiskImage::NibbleWriteState sampleEntry(int track) {
  // Each value depends on the track, so an entry written to the wrong slot is caught, and all stay
  // inside the accepted ranges: bitCount is 0..7, and lastCell never exceeds 16,777,216.
  DiskImage::NibbleWriteState entry;
  entry.lastEndTick = 1000 + track;
  entry.nibblePosition = 6655 - track;
  entry.shiftRegister = static_cast<u8>(0x80 | track);
  entry.bitCount = track % 8;
  entry.windowStartTick = 500 + track;
  entry.lastCell = 16777216 - track;
  entry.pendingCell = true;
  entry.pendingCellValue = track % 2 == 0;
  entry.pendingCellIndex = track;
  return entry;
}

bool sameEntry(const DiskImage::NibbleWriteState& a, const DiskImage::NibbleWriteState& b) {
  return a.lastEndTick == b.lastEndTick && a.nibblePosition == b.nibblePosition &&
         a.shiftRegister == b.shiftRegister && a.bitCount == b.bitCount &&
         a.windowStartTick == b.windowStartTick && a.lastCell == b.lastCell &&
         a.pendingCell == b.pendingCell && a.pendingCellValue == b.pendingCellValue &&
         a.pendingCellIndex == b.pendingCellIndex;
}

}  // namespace

// The 35 slices must match one fixed entry byte for byte, and a record made by a fresh image must
// be accepted back.
TEST(TrackState, FreshRecordIsThirtyFiveDefaultEntries) {
  const Bytes defaultEntry = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF,
                              0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  DiskImage image;
  const Bytes record = trackState(image);
  ASSERT_EQ(record.size(), DiskImage::trackStateBytes);
  ASSERT_EQ(record.size(), 1120u);
  for (size_t t = 0; t < DiskImage::trackCount; ++t)
    EXPECT_EQ(Bytes(record.begin() + t * entryBytes, record.begin() + (t + 1) * entryBytes), defaultEntry)
        << t;
  EXPECT_TRUE(image.loadTrackState(record.data(), record.size()));
}

TEST(TrackState, EveryFieldLandsAtItsOffsetAndLoadsBack) {
  DiskImage source;
  for (int t = 0; t < DiskImage::trackCount; ++t)
    source.nibbleWriteState[static_cast<size_t>(t)] = sampleEntry(t);
  const Bytes record = trackState(source);

  // Track 3's entry, built from the field table.
  Bytes expected(entryBytes, 0);
  // For track 3, lastEndTick 1000+3 takes 8 bytes at 0, nibblePosition 6655-3 takes 4 at 8,
  // shiftRegister 0x80|3 is byte 12, bitCount 3%8 is byte 13, windowStartTick 503 takes 8 at 14,
  // lastCell 16777216-3 takes 4 at 22, the two flags are bytes 26 and 27 (value false because 3 is
  // odd), and pendingCellIndex takes 4 at 28.
  putLE(expected, 0, 1003, 8);
  putLE(expected, 8, 6652, 4);
  expected[12] = 0x83;
  expected[13] = 3;
  putLE(expected, 14, 503, 8);
  putLE(expected, 22, 16777213, 4);
  expected[26] = 1;
  expected[27] = 0;
  putLE(expected, 28, 3, 4);
  EXPECT_EQ(Bytes(record.begin() + 3 * entryBytes, record.begin() + 4 * entryBytes), expected);

  DiskImage target;
  // A second image loaded from these bytes must hold every field of every track as sampleEntry
  // built it.
  ASSERT_TRUE(target.loadTrackState(record.data(), record.size()));
  for (int t = 0; t < DiskImage::trackCount; ++t)
    EXPECT_TRUE(sameEntry(target.nibbleWriteState[static_cast<size_t>(t)], sampleEntry(t))) << t;
}

TEST(TrackState, RangeLimitsAreAcceptedAndAnythingBeyondRefusesTheWholeRecord) {
  struct Case {
    const char* name;
    size_t offset;  // within the last entry, so earlier good entries must not be applied
    u64 value;
    int width;
    bool accepted;
  };
  // Each case changes one field of the last entry, either to the last accepted value or to the
  // first refused one on either side of its range.
  const Case cases[] = {
      {"lastEndTick INT64_MIN", 0, 0x8000000000000000ull, 8, true},
      {"lastEndTick 2^61-1", 0, (u64{1} << 61) - 1, 8, true},
      {"lastEndTick 2^61", 0, u64{1} << 61, 8, false},
      {"lastEndTick -1", 0, ~u64{0}, 8, false},
      {"nibblePosition -1", 8, 0xFFFFFFFF, 4, true},
      {"nibblePosition 6655", 8, 6655, 4, true},
      {"nibblePosition 6656", 8, 6656, 4, false},
      {"nibblePosition -2", 8, 0xFFFFFFFE, 4, false},
      {"bitCount 7", 13, 7, 1, true},
      {"bitCount 8", 13, 8, 1, false},
      {"windowStartTick 2^61", 14, u64{1} << 61, 8, false},
      {"windowStartTick negative", 14, 0x8000000000000000ull, 8, false},
      {"lastCell 16777216", 22, 16777216, 4, true},
      {"lastCell 16777217", 22, 16777217, 4, false},
      {"lastCell -2", 22, 0xFFFFFFFE, 4, false},
      {"pendingCell 2", 26, 2, 1, false},
      {"pendingCellValue 2", 27, 2, 1, false},
      {"pendingCellIndex 16777217", 28, 16777217, 4, false},
      {"pendingCellIndex -2", 28, 0xFFFFFFFE, 4, false},
  };
  DiskImage fresh;
  const Bytes base = trackState(fresh);
  for (const Case& c : cases) {
    Bytes record = base;
    // 34 × 32 is the start of the last entry, so a refusal can only come after the first 34
    // entries have been read.
    putLE(record, 34 * entryBytes + c.offset, c.value, c.width);
    putLE(record, 0, 77, 8);  // a valid change in the first entry

    DiskImage image;
    // Track 5 is set away from its default, so the state before loading differs from the record,
    // and a refused load must leave it exactly as it was, with neither entry 0's change nor any
    // other applied.
    image.nibbleWriteState[5] = sampleEntry(5);
    const Bytes before = trackState(image);
    EXPECT_EQ(image.loadTrackState(record.data(), record.size()), c.accepted) << c.name;
    if (c.accepted) {
      // When the record is accepted, saving again gives back the same bytes, entry 0's 77
      // included.
      EXPECT_EQ(trackState(image), record) << c.name;
    } else {
      EXPECT_EQ(trackState(image), before) << c.name;
    }
  }
}

TEST(TrackState, WrongLengthsAreRefused) {
  DiskImage image;
  Bytes record = trackState(image);
  // One byte over the 1,120, then one under, then a null pointer with the right length: each is
  // refused.
  record.push_back(0);
  EXPECT_FALSE(image.loadTrackState(record.data(), record.size()));
  EXPECT_FALSE(image.loadTrackState(record.data(), record.size() - 2));
  EXPECT_FALSE(image.loadTrackState(nullptr, DiskImage::trackStateBytes));
}

TEST(NibbleSnapshot, HoldsTheTracksThenTheirMarks) {
  DiskImage image;
  mountVaried(image);
  // Only track 4 is marked, so exactly one mark byte, the one at tracksBytes + 4, may be 1.
  image.trackModified[4] = true;
  Bytes snapshot;
  image.saveNibbleSnapshot(snapshot);
  ASSERT_EQ(snapshot.size(), 232995u);
  EXPECT_EQ(Bytes(snapshot.begin(), snapshot.begin() + tracksBytes), image.nibbleTracks);
  for (size_t t = 0; t < DiskImage::trackCount; ++t)
    EXPECT_EQ(snapshot[tracksBytes + t], t == 4 ? 1 : 0) << t;
}

// Restoring tracks equal to the image's own marks exactly the tracks whose mark byte is set,
// except tracks that are all zero. dirty follows whether any track ended up marked, and
// dirtyGeneration rises by one on every restore, even when nothing is marked.
TEST(NibbleSnapshot, OntoEqualTracksMarksExactlyTheRecordedMarksButNotEmptyTracks) {
  struct Case {
    const char* name;
    std::vector<size_t> marks;     // mark bytes set in the snapshot
    std::vector<size_t> zeroed;    // tracks all zero in the snapshot (and the image)
    std::vector<size_t> expected;  // tracks marked afterwards
  };
  const Case cases[] = {
      {"two marks", {2, 7}, {}, {2, 7}},
      {"no marks", {}, {}, {}},
      {"marked empty track 0", {0, 9}, {0}, {9}},
      {"only an empty track marked", {0}, {0}, {}},
  };
  for (const Case& c : cases) {
    DiskImage image;
    mountVaried(image);
    // Zeroed before saving, so the snapshot and the image hold the same empty track.
    for (size_t t : c.zeroed) std::memset(image.trackNibbles(static_cast<int>(t)), 0, trackBytes);
    Bytes snapshot;
    image.saveNibbleSnapshot(snapshot);
    // Marks are set after saving, so the track bytes still equal the image's.
    for (size_t t : c.marks) snapshot[tracksBytes + t] = 1;
    const u64 generation = image.tracker.dirtyGeneration;

    image.restoreNibbleSnapshot(snapshot.data(), snapshot.size());
    for (size_t t = 0; t < DiskImage::trackCount; ++t) {
      const bool expected = std::find(c.expected.begin(), c.expected.end(), t) != c.expected.end();
      EXPECT_EQ(image.trackModified[t], expected) << c.name << " track " << t;
    }
    EXPECT_EQ(image.dirty, !c.expected.empty()) << c.name;
    EXPECT_EQ(image.tracker.dirtyGeneration, generation + 1) << c.name;
  }
}

// A restore marks a track whose bytes differ even though its mark byte is 0, keeps a track that
// was already marked, and drops the quarter-track bit cache that was built before it.
TEST(NibbleSnapshot, ChangedAndAlreadyMarkedTracksAreMarkedAndCachesRebuilt) {
  DiskImage recorded;
  mountVaried(recorded, 1);
  Bytes snapshot;
  recorded.saveNibbleSnapshot(snapshot);

  DiskImage image;
  mountVaried(image, 1);
  image.trackNibbles(3)[100] ^= 0xFF;  // track 3 differs from the snapshot
  image.trackModified[8] = true;       // track 8 is equal but marked
  // The cache is built first, so that its being dropped by the restore can be seen.
  image.buildQuarterTrackBits(12);
  ASSERT_TRUE(image.quarterTrackBitsValid[12]);

  image.restoreNibbleSnapshot(snapshot.data(), snapshot.size());
  EXPECT_EQ(image.nibbleTracks, recorded.nibbleTracks);
  for (size_t t = 0; t < DiskImage::trackCount; ++t) EXPECT_EQ(image.trackModified[t], t == 3 || t == 8) << t;
  EXPECT_TRUE(image.dirty);
  EXPECT_FALSE(image.quarterTrackBitsValid[12]);
  EXPECT_TRUE(image.quarterTrackBits[12].empty());
}

// A snapshot one byte short of its size is ignored as a whole: no track bytes, marks, dirty flag
// or generation change.
TEST(NibbleSnapshot, OneByteShortChangesNothing) {
  DiskImage image;
  mountVaried(image, 1);
  Bytes snapshot;
  image.saveNibbleSnapshot(snapshot);
  // Every track byte and track 0's mark differ from the image, so any partial restore would be
  // visible.
  std::memset(snapshot.data(), 0x96, tracksBytes);
  snapshot[tracksBytes] = 1;
  const Bytes tracks = image.nibbleTracks;
  const u64 generation = image.tracker.dirtyGeneration;

  image.restoreNibbleSnapshot(snapshot.data(), snapshot.size() - 1);
  EXPECT_EQ(image.nibbleTracks, tracks);
  EXPECT_FALSE(image.trackModified[0]);
  EXPECT_FALSE(image.dirty);
  EXPECT_EQ(image.tracker.dirtyGeneration, generation);
}
