// The disk access trace: the lines a card in slot 6 hands to its trace sink.

#include <gtest/gtest.h>

#include "DiskIICardTestSupport.h"
#include "core/SlotBus.h"
#include "disk2/DiskIICard.h"

using namespace disk2test;

namespace {

// A card in slot 6 of a bus that traces.
struct TracedCard {
  // The bus owns the card, and `card` is a plain pointer into it, valid while the bus lives.
  SlotBus bus;
  TraceLines trace;
  DiskIICard* card = nullptr;

  TracedCard() {
    bus.setCardTraceSink(&trace);
    auto owned = std::make_unique<DiskIICard>(6);
    card = owned.get();
    bus.insertCard(6, std::move(owned));
  }
  // Steps the head of the selected drive by whole quarter tracks with the
  // usual phase sequence (the motor must run).
  void stepTo(int quarterTrack) {
    // Each pass moves the head one quarter track toward the target by applying inwardPatterns[next
    // % 8]; from 70 to 74, the first pass applies pattern index 7 (pattern 9) for quarter track
    // 71. If the head cannot move, the loop never ends.
    while (card->headQuarterTrack[static_cast<size_t>(card->selectedDrive)] != quarterTrack) {
      const int now = card->headQuarterTrack[static_cast<size_t>(card->selectedDrive)];
      const int next = quarterTrack > now ? now + 1 : now - 1;
      energise(*card, inwardPatterns[next % 8]);
    }
  }
};

// formatTrack writes quarter tracks as whole tracks with quarter fractions, so 5 gives 1.25 and 70
// gives 17.5.
TEST(DiskIICardTrace, TrackPositionsInQuarters) {
  EXPECT_EQ(formatTrack(0), "0");
  EXPECT_EQ(formatTrack(70), "17.5");
  EXPECT_EQ(formatTrack(5), "1.25");
  EXPECT_EQ(formatTrack(159), "39.75");
}

// Steps build up into one pending seek, written out at the next other access; a change of
// direction ends the seek, so 70 to 74 and back to 70 gives two lines.
TEST(DiskIICardTrace, SeeksAreMergedPerDirectionAndReportedAtTheNextRead) {
  TracedCard t;
  (void)t.card->ioRead(reg::motorOn);
  EXPECT_EQ(t.trace.lines, std::vector<std::string>{"DISK S6,D1 motor on, track 0"});
  t.trace.lines.clear();

  t.stepTo(70);
  EXPECT_TRUE(t.trace.lines.empty()) << "collected until something else happens";
  (void)t.card->ioRead(reg::q6Off);
  EXPECT_EQ(t.trace.lines, std::vector<std::string>{"DISK S6,D1 seek 0 -> 17.5"});

  t.trace.lines.clear();
  t.stepTo(74);
  t.stepTo(70);
  (void)t.card->ioRead(reg::q6Off);
  EXPECT_EQ(t.trace.lines,
            (std::vector<std::string>{"DISK S6,D1 seek 17.5 -> 18.5", "DISK S6,D1 seek 18.5 -> 17.5"}));
}

// Three trips from 0 to 2 and back count as six bounces and come out as a single recalibrate line.
TEST(DiskIICardTrace, BouncesAgainstTrackZeroBecomeOneRecalibrateLine) {
  TracedCard t;
  (void)t.card->ioRead(reg::motorOn);
  t.trace.lines.clear();
  for (int bounce = 0; bounce < 3; ++bounce) {
    t.stepTo(2);
    t.stepTo(0);
  }
  (void)t.card->ioRead(reg::q6Off);
  EXPECT_EQ(t.trace.lines, std::vector<std::string>{"DISK S6,D1 recalibrate against track 0 (6 bounces)"});
}

// Reselecting drive 1 and setting Q7 with the motor off add no lines; once the motor runs, Q7
// gives a write line for the head's track.
TEST(DiskIICardTrace, DriveSelectionWriteAndMotorStop) {
  TracedCard t;
  (void)t.card->ioRead(reg::drive1);
  (void)t.card->ioRead(reg::q7On);
  EXPECT_TRUE(t.trace.lines.empty()) << "same drive; Q7 with the motor off";
  (void)t.card->ioRead(reg::q7Off);

  (void)t.card->ioRead(reg::drive2);
  (void)t.card->ioRead(reg::motorOn);
  t.stepTo(8);
  (void)t.card->ioRead(reg::q7On);
  (void)t.card->ioRead(reg::motorOff);
  t.card->tick(t.card->motorOffDelay() - 1);
  EXPECT_EQ(t.trace.lines, (std::vector<std::string>{"DISK S6,D2 selected", "DISK S6,D2 motor on, track 0",
                                                     "DISK S6,D2 seek 0 -> 2", "DISK S6,D2 write, track 2"}));
  t.trace.lines.clear();
  // The pending seek from 2 to 3 is written out before the motor stops on the deadline, one cycle
  // later.
  t.stepTo(12);
  t.card->tick(1);
  EXPECT_EQ(t.trace.lines, (std::vector<std::string>{"DISK S6,D2 seek 2 -> 3", "DISK S6,D2 motor stopped"}));
}

// Quarter track 8 with phase 1 latched: starting the motor pulls the head to 10, and only the seek
// is reported, with no motor-on line.
TEST(DiskIICardTrace, MotorStartThatMovesTheHeadReportsTheSeekOnly) {
  TracedCard t;
  t.card->headQuarterTrack[0] = 8;
  energise(*t.card, 2);  // latched while the motor is off
  (void)t.card->ioRead(reg::motorOn);
  (void)t.card->ioRead(reg::q6Off);
  EXPECT_EQ(t.trace.lines, std::vector<std::string>{"DISK S6,D1 seek 2 -> 2.5"});
}

// Without a trace sink, seeks and bounces are not tracked: seekPending stays false and
// recalibrateBounces stays 0.
TEST(DiskIICardTrace, NothingIsCollectedWithoutASink) {
  DiskIICard card(6);
  (void)card.ioRead(reg::motorOn);
  energise(card, 2);
  EXPECT_FALSE(card.seekPending);
  EXPECT_EQ(card.recalibrateBounces, 0);
}

}  // namespace
