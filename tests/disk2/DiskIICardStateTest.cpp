// The card's "D2S1" state record: its layout and sizes, older versions,
// validation (a bad record changes nothing), the clamps, a drive holding
// another disk, and the drives' track write states.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "DiskIICardTestSupport.h"
#include "core/ByteStream.h"
#include "media/DiskImage.h"

using namespace disk2test;

namespace {

// Tests the card's saved state record. The fixture sets every field of a reference card away from
// its default and saves it, and the tests check the record's bytes at fixed offsets. They then
// load it, or damaged, older or forged copies of it, into fresh cards and compare what comes back.
// `stateOf` and `load` wrap `saveState` and `loadState`, while `fnv1a` and `le` rebuild the path
// hash and little-endian fields so the bytes can be compared directly. Cards come from `cardWith`,
// which marks drive 1 `sessionOnly`.
constexpr size_t emptyCardBytes = 118;
// A mounted drive's section is an 8-byte path hash and then the nibble snapshot. The flag byte
// before it, at offset 99 for drive 1, is not counted here.
constexpr size_t driveSectionBytes = 8 + DiskImage::nibbleSnapshotBytes;
// The snapshot of drive 1 starts at offset 108, after the flag at 99 and the hash at 100..107.
constexpr size_t snapshotAt = 100 + 8;  // drive 1's snapshot, after its flag and path hash

Bytes stateOf(DiskIICard& card) {
  Bytes out;
  card.saveState(out);
  return out;
}

void load(DiskIICard& card, const Bytes& record) { card.loadState(record.data(), record.size()); }

// 64-bit FNV-1a over the path's bytes; the record holds this value at offsets 100..107 to identify
// the mounted disk.
u64 fnv1a(const std::string& text) {
  u64 hash = 0xCBF29CE484222325ull;
  for (const char c : text) {
    hash ^= static_cast<u8>(c);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

// Emits the low `width` bytes of `value`, least significant first. For example, le(12345, 4) gives
// 39 30 00 00.
Bytes le(u64 value, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<u8>(value >> (8 * i)));
  return out;
}

// A card with `path` in drive 1 that is never saved.
std::unique_ptr<DiskIICard> cardWith(const std::string& path) {
  // Slot 6 matches the slot byte 6 that follows the "D2S1" tag in every record this file builds.
  auto card = std::make_unique<DiskIICard>(6);
  EXPECT_TRUE(card->insertDisk(0, path)) << card->lastError(0);
  card->drives[0].sessionOnly = true;
  return card;
}

// Every recorded field away from its default, a changed track and a track
// write state in progress.
void giveDistinctState(DiskIICard& card) {
  // Values are picked so each one is recognisable in the record. `rotationOrigin[1]` of -1 shows
  // up as eight 0xFF bytes at offset 75, and `sequencerTick` is about twice `diskCycle`.
  card.selectedDrive = 1;
  card.motorState = 2;
  card.spinning.store(true);
  card.motorOffCountdown = 12345;
  card.q7 = true;
  card.q6 = false;
  card.modeRegister = 0x0F;
  card.handshakeRegister = 0x80;
  card.writeEnabled = true;
  card.writeLatch = 0xD5;
  card.phases = {true, false, true, false};
  card.headQuarterTrack = {70, 33};
  card.gateNibbleIndex = {1234, 6000};
  card.gateCycles = 17;
  card.dataLatch = 0xAA;
  card.latchFresh = true;
  card.thirteenSectorMode = false;
  card.sequencerMode = true;
  card.sequencerIndex = 0x5A;
  card.dataRegister = 0x96;
  card.sequencerTick = 2000001;
  card.diskCycle = 1000000;
  card.rotationOrigin = {1500000, -1};
  card.savedRotation = {4321, 777};
  card.writeFluxCount = 3;
  // The flux times lie before `sequencerTick` (2000001). ForgedClocksAreSettledSoTheCardRunsAtOnce
  // shows that a time beyond it empties the batch on load.
  card.writeFluxTimes[0] = 1999990;
  card.writeFluxTimes[1] = 1999994;
  card.writeFluxTimes[2] = 1999999;
  card.writeLevel = true;
  card.writeFluxStart = 1999980;
  card.bitCellCounter = 5;
  card.pulseSeen = true;
  card.holdNibble = false;
  card.nextWriteBit = true;
  card.drives[0].writeBackEnabled = true;
  card.drives[0].pokeNibble(7, 99, 0xEB);
  // Track 7's entry gets a non-default value in each of the four fields the record stores: 8 bytes
  // of tick, 4 of position, then one byte each for shift register and bit count.
  DiskImage::NibbleWriteState& entry = card.drives[0].nibbleWriteState[7];
  entry.lastEndTick = 1999000;
  entry.nibblePosition = 100;
  entry.shiftRegister = 0x05;
  entry.bitCount = 3;
}

class DiskIICardState : public ::testing::Test {
 protected:
  // `giveDistinctState` must run before `stateOf`, so that `record` holds the non-default values
  // every test compares against.
  void SetUp() override {
    path = files.dos("disk.dsk");
    source = cardWith(path);
    giveDistinctState(*source);
    record = stateOf(*source);
  }

  ImageFiles files;
  std::string path;
  std::unique_ptr<DiskIICard> source;
  Bytes record;  // source's record
};

}  // namespace

TEST(DiskIICardStateSize, FollowsTheMountedMedia) {
  ImageFiles files;
  DiskIICard empty(6);
  EXPECT_EQ(stateOf(empty).size(), emptyCardBytes);

  const std::string path = files.dos();
  auto card = cardWith(path);
  const Bytes record = stateOf(*card);
  // A mounted, writable disk adds its drive section and one track-state record to the 118 bytes of
  // an empty card.
  ASSERT_EQ(record.size(), emptyCardBytes + driveSectionBytes + DiskImage::trackStateBytes);
  EXPECT_EQ(record[99], 1);
  EXPECT_EQ(Bytes(record.begin() + 100, record.begin() + 108), le(fnv1a(path), 8));
  // The first 6656 bytes of the snapshot are track 0's nibbles.
  EXPECT_EQ(Bytes(record.begin() + snapshotAt, record.begin() + snapshotAt + 6656),
            Bytes(card->drives[0].trackNibbles(0), card->drives[0].trackNibbles(0) + 6656));
  // Drive 2's flag directly follows drive 1's section.
  EXPECT_EQ(record[100 + driveSectionBytes], 0) << "drive 2 is empty";

  // Disks that are never recorded.
  for (const char* kind : {"writeProtected", "fileReadOnly", "isWoz"}) {
    // Each of these three flags on its own keeps the drive out of the record, so the size falls
    // back to the empty card's 118.
    auto protectedCard = cardWith(path);
    DiskImage& disk = protectedCard->drives[0];
    (std::string(kind) == "writeProtected" ? disk.writeProtected
     : std::string(kind) == "fileReadOnly" ? disk.fileReadOnly
                                           : disk.isWoz) = true;
    EXPECT_EQ(stateOf(*protectedCard).size(), emptyCardBytes) << kind;
  }
}

TEST_F(DiskIICardState, FieldsLandAtTheirOffsets) {
  struct Field {
    size_t offset;
    Bytes bytes;
  };
  // `captureAt` is where the write capture section begins. It follows drive 2's flag, which sits
  // at 100 + driveSectionBytes.
  const size_t captureAt = 99 + 1 + driveSectionBytes + 1;
  // Capture layout: a 4-byte flux count, a level byte and an 8-byte start tick, then 8 bytes per
  // stored time (three here, ending at +37). Two sequencer bytes follow, starting with
  // `bitCellCounter` = 5, then drive 1's track-state flag at +39.
  const Field fields[] = {
      {0, {'D', '2', 'S', '1', 6}},
      {5, le(1, 4)},
      {9, {2, 1}},
      {11, le(12345, 4)},
      {15, {1, 0, 0x0F, 0x80, 1, 0xD5, 1, 0, 1, 0}},
      {25, le(70, 4)},
      {29, le(33, 4)},
      {33, le(1234, 4)},
      {37, le(6000, 4)},
      {41, le(17, 4)},
      {45, {0xAA, 1, 0, 1, 0x5A, 0x96}},
      {51, le(2000001, 8)},
      {59, le(1000000, 8)},
      {67, le(1500000, 8)},
      {75, le(~u64{0}, 8)},
      {83, le(4321, 8)},
      {91, le(777, 8)},
      {99, {1}},
      {captureAt - 1, {0, 3, 0, 0, 0, 1}},
      {captureAt + 5, le(1999980, 8)},
      {captureAt + 13, le(1999990, 8)},
      {captureAt + 29, le(1999999, 8)},
      {captureAt + 37, {5, 0x05, 1}},
  };
  for (const Field& field : fields) {
    ASSERT_LE(field.offset + field.bytes.size(), record.size());
    EXPECT_EQ(Bytes(record.begin() + static_cast<long>(field.offset),
                    record.begin() + static_cast<long>(field.offset + field.bytes.size())),
              field.bytes)
        << "offset " << field.offset;
  }
  // Track 7's write state inside drive 1's track record.
  const size_t entryAt = captureAt + 40 + 7 * 32;
  EXPECT_EQ(
      Bytes(record.begin() + static_cast<long>(entryAt), record.begin() + static_cast<long>(entryAt + 14)),
      (Bytes{0x98, 0x80, 0x1E, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0x05, 3}));
  EXPECT_EQ(record.back(), 0) << "drive 2 has no track state";
  EXPECT_EQ(record.size(), captureAt + 40 + DiskImage::trackStateBytes + 1);
}

TEST_F(DiskIICardState, RestoresEverythingIntoAFreshCard) {
  // The target holds the same path, so its hash matches and drive 1's snapshot and track states
  // are restored too.
  auto target = cardWith(path);
  NoiseRecorder noise(*target);
  target->noiseSink = &noise;
  load(*target, record);

  EXPECT_EQ(stateOf(*target), record);
  EXPECT_EQ(target->drives[0].trackNibbles(7)[99], 0xEB);
  EXPECT_TRUE(target->drives[0].trackModified[7]);
  EXPECT_TRUE(target->drives[0].dirty);
  EXPECT_EQ(target->drives[0].nibbleWriteState[7].nibblePosition, 100);
  EXPECT_EQ(noise.events, std::vector<std::string>{"motor on (empty)"});
  // The motor runs on the sequencer path: the selected drive holds the latches' pattern.
  EXPECT_EQ(target->phasePattern[1], 0x05);
  EXPECT_EQ(target->phasePattern[0], 0);
}

TEST_F(DiskIICardState, BadRecordsChangeNothing) {
  // This is the offset of drive 1's track-state flag: two flag bytes and one track record sit at
  // the end.
  const size_t trackSectionAt = record.size() - DiskImage::trackStateBytes - 2;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  };
  const Case cases[] = {
      {"98 bytes", [](Bytes& r) { r.resize(98); }},
      {"tag byte 0", [](Bytes& r) { r[0] ^= 1; }},
      {"tag byte 1", [](Bytes& r) { r[1] ^= 1; }},
      {"tag byte 2", [](Bytes& r) { r[2] ^= 1; }},
      {"tag byte 3", [](Bytes& r) { r[3] ^= 1; }},
      {"version 0", [](Bytes& r) { r[4] = 0; }},
      {"version 7", [](Bytes& r) { r[4] = 7; }},
      {"drive section cut short", [](Bytes& r) { r.resize(100 + driveSectionBytes - 1); }},
      {"drive 2 flag missing", [](Bytes& r) { r.resize(100 + driveSectionBytes); }},
      {"track section ends after drive 1's record", [](Bytes& r) { r.pop_back(); }},
      {"drive 1 track record cut short", [](Bytes& r) { r.erase(r.end() - 2, r.end()); }},
      {"track-state flag 2", [&](Bytes& r) { r[trackSectionAt] = 2; }},
      {"second track-state flag 2", [](Bytes& r) { r.back() = 2; }},
      {"33 write times", [](Bytes& r) { r[99 + 1 + driveSectionBytes + 1] = 33; }},
      {"version 2 of 100 bytes",
       [](Bytes& r) {
         // Drive 1's flag says empty, so drive 2's flag would be due at offset 100, and the record
         // ends before it.
         r.resize(100);
         r[4] = 2;
         r[99] = 0;
       }},
  };
  for (const Case& c : cases) {
    auto target = cardWith(path);
    // The target is moved off the defaults so that `before` differs from `record`. Any field a
    // rejected load had touched would then show up.
    target->headQuarterTrack = {4, 8};
    target->diskCycle = 777;
    target->drives[0].nibbleWriteState[3].bitCount = 6;
    const Bytes before = stateOf(*target);
    ASSERT_NE(before, record);
    Bytes damaged = record;
    c.damage(damaged);
    load(*target, damaged);
    EXPECT_EQ(stateOf(*target), before) << c.name;
  }
}

TEST_F(DiskIICardState, OlderVersionsRestoreWhatTheyHold) {
  // Each older record is the newer one less its last section.
  Bytes v6 = record;
  Bytes v5(v6.begin(), v6.end() - static_cast<long>(DiskImage::trackStateBytes + 2));
  v5[4] = 5;
  Bytes v4(v5.begin(), v5.end() - 2);
  v4[4] = 4;
  Bytes v3(v4.begin(), v4.end() - 13 - 3 * 8);
  v3[4] = 3;
  Bytes v2 = v3;
  v2.erase(v2.begin() + 100, v2.begin() + 108);
  v2[4] = 2;
  Bytes v1(v2.begin(), v2.begin() + 99);
  v1[4] = 1;

  for (const Bytes* older : {&v5, &v4, &v3, &v2, &v1}) {
    const int version = (*older)[4];
    auto target = cardWith(path);
    // Track 9's bit count survives only where no drive section is loaded, which is version 1.
    target->drives[0].nibbleWriteState[7].bitCount = 6;
    target->drives[0].nibbleWriteState[9].bitCount = 6;
    load(*target, *older);
    SCOPED_TRACE("version " + std::to_string(version));
    EXPECT_EQ(target->headQuarterTrack[0], 70);
    EXPECT_EQ(target->diskClock(), 1000000u);
    // The disk is restored from version 2 on; its track states start afresh.
    EXPECT_EQ(target->drives[0].trackNibbles(7)[99] == 0xEB, version >= 2);
    EXPECT_EQ(target->drives[0].nibbleWriteState[9].bitCount, version >= 2 ? 0 : 6);
    // Write capture from version 4, the sequencer section from version 5.
    EXPECT_EQ(target->writeFluxCount, version >= 4 ? 3 : 0);
    EXPECT_EQ(target->writeLevel, version >= 4);
    // Before version 4 there is no stored start, and the start takes `sequencerTick`'s value of
    // 2000001 instead.
    EXPECT_EQ(target->writeFluxStart, version >= 4 ? 1999980u : 2000001u) << "q7 is set";
    EXPECT_EQ(target->bitCellCounter, version >= 5 ? 5 : 0);
    EXPECT_EQ(target->nextWriteBit, version >= 5);
  }
}

TEST_F(DiskIICardState, OutOfRangeValuesBecomeZero) {
  Bytes forged = record;
  const auto put = [&](size_t at, u64 value, int width) {
    const Bytes bytes = le(value, width);
    std::copy(bytes.begin(), bytes.end(), forged.begin() + static_cast<long>(at));
  };
  // selectedDrive can only be 0 or 1, and motorState 3 is outside the stored range.
  put(5, 2, 4);                                          // selectedDrive
  forged[9] = 3;                                         // motorState
  put(25, 160, 4);                                       // head of drive 1
  put(29, 0xFFFFFFFF, 4);                                // head of drive 2, -1 taken as unsigned
  // 6656 is one past the last nibble of a track, so it is cleared. Drive 2's valid 6000 is kept.
  put(33, 6656, 4);                                      // gate nibble of drive 1
  put(41, 32, 4);                                        // gateCycles
  // `bitCellCounter` sits at captureAt + 37, after the 13-byte header and three 8-byte times.
  forged[99 + 1 + driveSectionBytes + 1 + 13 + 24] = 9;  // bitCellCounter

  auto target = cardWith(path);
  load(*target, forged);
  EXPECT_EQ(target->selectedDrive, 0);
  EXPECT_EQ(target->motorState, 0);
  EXPECT_EQ(target->headQuarterTrack[0], 0);
  EXPECT_EQ(target->headQuarterTrack[1], 0);
  EXPECT_EQ(target->gateNibbleIndex[0], 0);
  EXPECT_EQ(target->gateNibbleIndex[1], 6000);
  EXPECT_EQ(target->gateCycles, 0);
  EXPECT_EQ(target->bitCellCounter, 0);
}

TEST_F(DiskIICardState, ForgedClocksAreSettledSoTheCardRunsAtOnce) {
  Bytes forged = record;
  const auto put = [&](size_t at, u64 value) {
    const Bytes bytes = le(value, 8);
    std::copy(bytes.begin(), bytes.end(), forged.begin() + static_cast<long>(at));
  };
  forged[9] = 1;               // the motor runs
  put(51, 5);                  // sequencerTick, years behind ...
  put(59, 1'000'000'000'000);  // ... the disk clock
  put(67, ~u64{0} - 4);        // rotation origin -5
  put(83, u64{1} << 62);       // saved rotation beyond any tick
  const size_t captureAt = 99 + 1 + driveSectionBytes + 1;
  put(captureAt + 13, u64{1} << 63);  // a write time beyond any tick

  auto target = cardWith(path);
  load(*target, forged);
  // The disk clock is 1e12 and the sequencer is moved up to twice that, instead of catching up
  // from 5.
  EXPECT_EQ(target->sequencerTick, 2'000'000'000'000u);
  // An origin of -5 is outside what the card accepts and is reset to -1, the same value the record
  // stores for drive 2.
  EXPECT_EQ(target->rotationOrigin[0], -1);
  EXPECT_EQ(target->savedRotation[0], 0);
  EXPECT_EQ(target->writeFluxStart, target->sequencerTick) << "the held batch lay before the new clock";
  EXPECT_EQ(target->writeFluxCount, 0);

  put(59, u64{1} << 62);  // a disk clock no machine reaches
  auto other = cardWith(path);
  load(*other, forged);
  // A disk clock of 2^62 is out of reach and is reset to 0.
  EXPECT_EQ(other->diskClock(), 0u);

  // Both run their data paths at once instead of catching up for ages.
  for (DiskIICard* card : {target.get(), other.get()}) {
    card->selectedDrive = 0;
    for (int i = 0; i < 2000; ++i) {
      (void)card->ioRead(static_cast<u8>(i % 16));
      card->tick(4);
    }
  }
}

TEST_F(DiskIICardState, ALaggingSequencerKeepsItsPlaceWhileReadingButNotWhileWriting) {
  // The motor runs and the sequencer lags its clock by 10,000 ticks: a
  // reading catch-up is cheap, a writing one goes a tick at a time.
  for (const bool writing : {false, true}) {
    Bytes forged = record;
    forged[9] = 1;
    forged[15] = writing ? 1 : 0;  // q7
    // The disk clock becomes 1005000, so the sequencer's goal is 2 × 1005000 = 2010000, which is
    // 9999 ahead of the stored 2000001. Only the writing case is moved forward to it.
    const Bytes clock = le(1000000 + 5000, 8);
    std::copy(clock.begin(), clock.end(), forged.begin() + 59);
    auto target = cardWith(path);
    load(*target, forged);
    EXPECT_EQ(target->sequencerTick, writing ? 2010000u : 2000001u) << (writing ? "writing" : "reading");
  }
}

TEST_F(DiskIICardState, ARecordOfAnotherDiskRestoresAllButThatDrive) {
  // A different path gives a different hash at offsets 100..107, so drive 1's section no longer
  // matches.
  const std::string otherPath = files.dos("other.dsk");
  auto target = cardWith(otherPath);
  target->drives[0].nibbleWriteState[9].bitCount = 6;
  const Bytes before = stateOf(*target);
  const Bytes snapshotBefore(before.begin() + snapshotAt,
                             before.begin() + snapshotAt + DiskImage::nibbleSnapshotBytes);
  LogCapture log;
  load(*target, record);

  EXPECT_TRUE(log.has(
      "WARN DiskII: rewind media snapshot skipped: drive 0 holds a different disk than the one recorded"));
  const Bytes after = stateOf(*target);
  // The 99 fixed bytes are restored, but drive 1's snapshot is left as it was before the load.
  EXPECT_EQ(Bytes(after.begin(), after.begin() + 99), Bytes(record.begin(), record.begin() + 99));
  EXPECT_EQ(Bytes(after.begin() + snapshotAt, after.begin() + snapshotAt + DiskImage::nibbleSnapshotBytes),
            snapshotBefore);
  EXPECT_EQ(target->drives[0].nibbleWriteState[9].bitCount, 6)
      << "a drive not restored keeps its track states";
  EXPECT_EQ(target->writeFluxCount, 3);
}

TEST_F(DiskIICardState, ATrackStateThatDoesNotLoadStartsFromTheDefaults) {
  Bytes forged = record;
  const size_t trackRecordAt = record.size() - DiskImage::trackStateBytes - 1;
  // A bit count of 8 is rejected. The whole track record of drive 1 is then dropped, and every
  // entry, including track 9's 6, goes back to bit count 0 and position -1.
  forged[trackRecordAt + 7 * 32 + 13] = 8;  // bitCount 8 in track 7's entry

  auto target = cardWith(path);
  target->drives[0].nibbleWriteState[9].bitCount = 6;
  load(*target, forged);
  EXPECT_EQ(target->headQuarterTrack[0], 70) << "the rest of the record is restored";
  EXPECT_EQ(target->drives[0].trackNibbles(7)[99], 0xEB);
  for (const DiskImage::NibbleWriteState& entry : target->drives[0].nibbleWriteState) {
    EXPECT_EQ(entry.bitCount, 0);
    EXPECT_EQ(entry.nibblePosition, -1);
  }
}

TEST(DiskIICardStateHelpers, AppendU64LEWritesTheLeastSignificantByteFirst) {
  // The existing byte shows that the helper appends rather than overwrites.
  Bytes out{0xEE};
  appendU64LE(out, 0x0102030405060708ull);
  EXPECT_EQ(out, (Bytes{0xEE, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
}
