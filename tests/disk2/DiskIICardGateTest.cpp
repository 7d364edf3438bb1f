// The legacy nibble gate: what the data latch shows at $C0nC and what write
// mode puts on the track, one nibble every 32 disk cycles.

#include <gtest/gtest.h>

#include <set>

#include "DiskIICardTestSupport.h"
#include "disk2/DiskIICard.h"

using namespace disk2test;

namespace {

// The gate's nibble period in disk cycles. Every tick count below is a multiple of it, sometimes
// plus or minus a few cycles.
constexpr int nibbleCycles = DiskIICard::cyclesPerNibble;

// A card with a disk in drive 1 and the motor on.
struct SpinningCard {
  ImageFiles files;
  DiskIICard card{6};

  explicit SpinningCard(const std::string& path = "") {
    // An empty path mounts files.dos(). Reading motorOn right after mounting starts drive 1
    // spinning, so each test begins at nibble index 0.
    EXPECT_TRUE(card.insertDisk(0, path.empty() ? files.dos() : path)) << card.lastError(0);
    (void)card.ioRead(reg::motorOn);
  }
  // Reads the nibble stored at a track position in drive 1's image, independent of the gate's
  // timing.
  u8 trackNibble(int track, int position) const { return card.drives[0].nibbleAt(track, position); }
};

TEST(DiskIICardGate, ServesConsecutiveNibblesOfTheTrackOncePerNibbleTime) {
  SpinningCard s;
  for (int position = 1; position <= 600; ++position) {
    s.card.tick(nibbleCycles);
    const u8 expected = s.trackNibble(0, position);
    ASSERT_TRUE(expected & 0x80);
    // The first read after each nibble time returns the nibble with bit 7 set. A second read
    // within the same nibble clears bit 7, which is how a reader's wait loop avoids taking one
    // nibble twice.
    ASSERT_EQ(s.card.ioRead(reg::q6Off), expected) << position;
    ASSERT_EQ(s.card.ioRead(reg::q6Off), expected & 0x7F) << "read again within the nibble: bit 7 clear";
  }
  // Nibbles keep coming at the same pace whatever the size of each tick.
  s.card.tick(nibbleCycles * 6656 - 7);
  s.card.tick(7);
  EXPECT_EQ(s.card.gateNibbleIndex[0], 600);
  EXPECT_EQ(s.card.ioRead(reg::q6Off), s.trackNibble(0, 600));
}

TEST(DiskIICardGate, ReadsWithoutDataOrInTheWrongModeGiveFixedValues) {
  ImageFiles files;
  DiskIICard empty(6);
  (void)empty.ioRead(reg::motorOn);
  empty.tick(100);
  // With no disk mounted, the latch reads $FF even though the motor was switched on.
  EXPECT_EQ(empty.ioRead(reg::q6Off), 0xFF) << "no disk";

  SpinningCard s;
  s.card.iwmCompatible = false;
  s.card.tick(nibbleCycles);
  (void)s.card.ioRead(reg::q7On);
  // In write mode (Q7 on) with iwmCompatible off, a Q6-off read returns 0 instead of a nibble.
  EXPECT_EQ(s.card.ioRead(reg::q6Off), 0) << "write mode";
  (void)s.card.ioRead(reg::q7Off);
  (void)s.card.ioRead(reg::motorOff);
  // Two million cycles lets the motor-off delay run out, so spinning is false and reads fall back
  // to $FF.
  s.card.tick(2'000'000);
  EXPECT_FALSE(s.card.spinning);
  EXPECT_EQ(s.card.ioRead(reg::q6Off), 0xFF) << "motor stopped";
}

TEST(DiskIICardGate, QuarterTracksAddressTheNearestTrack) {
  struct Case {
    int quarterTrack;
    int track;  // -1: beyond the image, reads $FF
  };
  // The cases fit track = (quarterTrack + 1) / 4: 2 gives 0, 3 gives 1, and 138 gives 34. 139
  // gives 35, which is past the last track (34) of the 35-track image.
  const Case cases[] = {{0, 0}, {1, 0},    {2, 0},    {3, 1},    {5, 1},    {6, 1},
                        {7, 2}, {136, 34}, {138, 34}, {139, -1}, {140, -1}, {159, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quarterTrack);
    SpinningCard s;
    s.card.headQuarterTrack[0] = c.quarterTrack;
    s.card.tick(nibbleCycles * 3);
    // Three nibble times from the start, each case reads position 3 of its nearest track.
    const u8 expected = c.track < 0 ? 0xFF : s.trackNibble(c.track, 3);
    EXPECT_EQ(s.card.ioRead(reg::q6Off), expected);
  }
}

TEST(DiskIICardGate, NibblesWithoutDataReadAsNoiseFromTheDiskCycle) {
  ImageFiles files;
  const std::string blank = files.nib(0x00);
  SpinningCard a(blank);
  SpinningCard b(blank);
  // Moving b's index does not change what it reads. The noise comes from the disk cycle count, not
  // from the track position.
  b.card.gateNibbleIndex[0] = 1234;  // elsewhere on the track
  std::set<u8> seen;
  for (int i = 0; i < 200; ++i) {
    a.card.tick(nibbleCycles);
    b.card.tick(nibbleCycles);
    const u8 noise = a.card.ioRead(reg::q6Off);
    EXPECT_TRUE(noise & 0x80);
    EXPECT_EQ(b.card.ioRead(reg::q6Off), noise) << "depends only on the disk cycle / 32";
    seen.insert(noise);
  }
  // More than 50 distinct values in 200 reads.
  EXPECT_GT(seen.size(), 50u) << "noise, not a constant";
}

TEST(DiskIICardGate, WriteLoadReachesTheTrack32CyclesLater) {
  SpinningCard s;
  // The load comes 18 cycles into the second nibble time. Because the load restarts the nibble
  // clock, the new value reaches the track a full 32 cycles later, not 14.
  s.card.tick(nibbleCycles + 18);
  const int position = s.card.gateNibbleIndex[0];
  const u8 value = static_cast<u8>(s.trackNibble(0, position + 1) ^ 0x5A);
  (void)s.card.ioRead(reg::q7On);
  s.card.ioWrite(reg::q6On, value);  // load the data register: restarts the nibble clock
  // One cycle short of a nibble time the track still holds its old nibble, and the single extra
  // tick then commits it.
  s.card.tick(nibbleCycles - 1);
  EXPECT_NE(s.trackNibble(0, position + 1), value);
  s.card.tick(1);
  EXPECT_EQ(s.trackNibble(0, position + 1), value);
  EXPECT_TRUE(s.card.drives[0].dirty);
  EXPECT_TRUE(s.card.drives[0].trackModified[0]);
  EXPECT_FALSE(s.card.isQuiescent()) << "unsaved changes";
  // Marks the drive session-only so the changed image is not saved when the card is destroyed.
  s.card.drives[0].sessionOnly = true;  // keep the teardown from trying to save
}

TEST(DiskIICardGate, NoWritesDuringTheMotorDelayOrWithWritingOff) {
  for (bool duringDelay : {true, false}) {
    SCOPED_TRACE(duringDelay ? "motor running out its delay" : "write default off");
    SpinningCard s;
    const std::vector<u8> before(s.card.drives[0].nibbleTracks);
    s.card.tick(nibbleCycles * 2);
    if (duringDelay) {
      (void)s.card.ioRead(reg::motorOff);
    } else {
      s.card.writeEnabled = false;
    }
    // With writing off, the latch must keep the last nibble read. It is captured before write mode
    // is entered.
    const u8 lastRead = s.card.dataLatch;
    (void)s.card.ioRead(reg::q7On);
    s.card.ioWrite(reg::q6On, 0x96);
    s.card.tick(nibbleCycles * 20);
    EXPECT_EQ(s.card.drives[0].nibbleTracks, before);
    EXPECT_FALSE(s.card.drives[0].dirty);
    if (duringDelay) {
      EXPECT_EQ(s.card.dataLatch, s.trackNibble(0, s.card.gateNibbleIndex[0])) << "still reading";
    } else {
      EXPECT_EQ(s.card.dataLatch, lastRead);
    }
  }
}

TEST(DiskIICardGate, WriteProtectSenseWithoutIwmRegisters) {
  DiskIICard empty(6);
  empty.iwmCompatible = false;
  (void)empty.ioRead(reg::q6On);
  EXPECT_EQ(empty.ioRead(reg::q7Off), 0x80) << "an empty drive senses as protected";

  SpinningCard s;
  s.card.iwmCompatible = false;
  (void)s.card.ioRead(reg::q6On);
  EXPECT_EQ(s.card.ioRead(reg::q7Off), 0x00);
  // Energising this phase also makes the unprotected disk sense as protected. Energising 4 next
  // clears it again.
  energise(s.card, 2);  // phase 1
  EXPECT_EQ(s.card.ioRead(reg::q7Off), 0x80);
  energise(s.card, 4);
  EXPECT_EQ(s.card.ioRead(reg::q7Off), 0x00);
}

}  // namespace
