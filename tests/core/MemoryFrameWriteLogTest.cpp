/*
 * Checks the log of stores made during a video frame, which lets RAM be wound back to the frame's
 * start and replayed up to a chosen scan line. A display soft-switch read in one frame turns
 * logging on from the next frame's start and clears directWrite for video addresses such as $2000,
 * so their stores take the logged path; 600 quiet frames turn it off again. Each test moves time
 * with advanceTo and stores through writeFast. It then calls buildFrameWriteLog, may call
 * replayFrameWritesToLine, and calls endFrameWriteReplay, which puts back the RAM that existed
 * before the build.
 */
#include <gtest/gtest.h>

#include "MemoryTestSupport.h"

using qelp::test::makeMemory;

namespace {

// Cycles per frame; at() counts 65 cycles per line, so a frame is 262 lines (65 * 262 = 17030).
constexpr u64 frame = 17030;

// Never moves the counter back: a target already passed leaves it as it is. Each call advances at
// most 1000 cycles.
void advanceTo(Memory& m, u64 target) {
  while (m.cycleCounter < target)
    m.advanceCycles(static_cast<int>(std::min<u64>(target - m.cycleCounter, 1000)));
}

// Cycle of a beam position, e.g. at(1, 40, 10) = 17030 + 40 * 65 + 10 = 19640.
u64 at(u64 frameIndex, u64 line, u64 position) { return frameIndex * frame + line * 65 + position; }

// A machine whose write log is active and complete from the start of frame 1:
// frame 0 had a display event, so the log switched on at frame 1's start.
std::unique_ptr<Memory> machineLoggingFromFrame1() {
  auto m = makeMemory(false);
  m->advanceCycles(1);
  advanceTo(*m, 100);
  (void)m->readFast(0xC057);
  advanceTo(*m, frame);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions returning
  // void.
  EXPECT_EQ(m->frameWriteLogActive, 1);
  return m;
}

TEST(FrameWriteLog, SwitchesOnAfterAFrameWithEventsAndOffAfter600QuietFrames) {
  auto m = makeMemory(false);
  m->advanceCycles(1);
  advanceTo(*m, 2 * frame);
  EXPECT_EQ(m->frameWriteLogActive, 0) << "no display events yet";
  (void)m->readFast(0xC054);
  // The $C054 read in frame 2 is a display event, so logging is on from frame 3's start.
  advanceTo(*m, 3 * frame);
  ASSERT_EQ(m->frameWriteLogActive, 1);
  EXPECT_EQ(m->directWrite[0x2000], 0) << "video stores take the slow path";
  EXPECT_EQ(m->directWrite[0x0C00], 1);
  m->writeFast(0x2000, 0x55);
  EXPECT_EQ(m->frameWriteLog.size(), 1u);
  EXPECT_EQ(m->mainRam[0x2000], 0x55);
  m->writeFast(0x2000, 0x55);
  EXPECT_EQ(m->frameWriteLog.size(), 1u) << "a store of the same value is not logged";

  advanceTo(*m, 3 * frame + 600 * frame);
  EXPECT_EQ(m->frameWriteLogActive, 1) << "600 quiet frames keep it on";
  advanceTo(*m, 3 * frame + 601 * frame);
  EXPECT_EQ(m->frameWriteLogActive, 0);
  EXPECT_EQ(m->directWrite[0x2000], 1);
  EXPECT_EQ(m->directWrite[0x0400], 1);

  const u64 f = m->cycleCounter / frame;
  (void)m->readFast(0xC054);
  advanceTo(*m, (f + 1) * frame);
  ASSERT_EQ(m->frameWriteLogActive, 1);
  advanceTo(*m, at(f + 1, 20, 40));
  m->writeFast(0x2100, 0x01);
  advanceTo(*m, (f + 2) * frame);
  // Logging came on at frame f + 1's start, so every store of that frame is in the log.
  EXPECT_TRUE(m->buildFrameWriteLog(nullptr)) << "the next frame's replay is complete";
  m->endFrameWriteReplay();
}

TEST(FrameWriteLog, BuildReplayAndEndRestoreRamExactly) {
  auto m = machineLoggingFromFrame1();
  m->mainRam[0x2000] = 0x10;
  m->mainRam[0x0400] = 0xA0;
  advanceTo(*m, at(1, 5, 30));
  m->writeFast(0x2000, 0x11);  // line 6: the beam had passed column 0
  advanceTo(*m, at(1, 40, 10));
  m->writeFast(0x2000, 0x12);  // line 40
  m->writeFast(0x0400, 0xC1);  // line 40
  advanceTo(*m, at(1, 100, 64));
  m->writeFast(0x2027, 0x13);  // line 100: column 39 is past the beam column 40? no: 39 < 40, line 101
  advanceTo(*m, at(1, 150, 0));
  m->writeFast(0x2000, 0x14);  // line 150
  advanceTo(*m, at(1, 195, 0));
  m->writeFast(0x2001, 0x15);  // vertical blanking: line 192
  advanceTo(*m, 2 * frame);
  const auto present = m->mainRam;

  ASSERT_TRUE(m->buildFrameWriteLog(nullptr));
  EXPECT_EQ(m->frameWriteLines, (std::vector<u16>{6, 40, 101, 150}));
  EXPECT_EQ(m->mainRam[0x2000], 0x10) << "RAM shows the frame's start";
  EXPECT_EQ(m->mainRam[0x0400], 0xA0);
  m->replayFrameWritesToLine(40);
  EXPECT_EQ(m->mainRam[0x2000], 0x12);
  EXPECT_EQ(m->mainRam[0x0400], 0xC1);
  EXPECT_NE(m->mainRam[0x2027], 0x13);
  m->replayFrameWritesToLine(5);
  EXPECT_EQ(m->mainRam[0x2000], 0x10) << "replay runs backward too";
  m->replayFrameWritesToLine(120);
  EXPECT_EQ(m->mainRam[0x2027], 0x13);
  m->endFrameWriteReplay();
  EXPECT_EQ(m->mainRam, present);
  EXPECT_EQ(m->frameWriteReplayActive, 0);
  m->replayFrameWritesToLine(0);
  EXPECT_EQ(m->mainRam, present) << "no replay without a build";
}

TEST(FrameWriteLog, FilterChoosesTheLinesReported) {
  auto m = machineLoggingFromFrame1();
  advanceTo(*m, at(1, 10, 0));
  m->writeFast(0x0400, 0x01);
  advanceTo(*m, at(1, 20, 0));
  m->writeFast(0x2000, 0x01);
  advanceTo(*m, 2 * frame);
  // The filter gets each store's address and value; false keeps that store's line out of
  // frameWriteLines, so the line-10 store to $0400 drops out.
  const std::function<bool(u16, u8)> hiresOnly = [](u16 address, u8) { return address >= 0x2000; };
  ASSERT_TRUE(m->buildFrameWriteLog(&hiresOnly));
  EXPECT_EQ(m->frameWriteLines, std::vector<u16>{20});
  m->endFrameWriteReplay();
}

TEST(FrameWriteLog, FailsAndLeavesRamAloneWhenAStoreBypassedTheLog) {
  auto m = machineLoggingFromFrame1();
  advanceTo(*m, at(1, 10, 0));
  m->writeFast(0x2000, 0x31);
  m->mainRam[0x2000] = 0x32;  // a card storing into RAM directly
  advanceTo(*m, 2 * frame);
  const auto before = m->mainRam;
  // The build fails without touching RAM, empties the log and starts no replay, so ending
  // afterwards changes nothing.
  EXPECT_FALSE(m->buildFrameWriteLog(nullptr));
  EXPECT_EQ(m->mainRam, before);
  EXPECT_TRUE(m->frameWriteLog.empty());
  EXPECT_EQ(m->frameWriteReplayActive, 0);
  m->endFrameWriteReplay();
  EXPECT_EQ(m->mainRam, before);
}

TEST(FrameWriteLog, IncompleteFramesFail) {
  auto m = machineLoggingFromFrame1();
  // The log overflows: it restarts and the frame is no longer complete.
  advanceTo(*m, at(1, 10, 0));
  // frameWriteLogLimit + 1 stores, alternating so that no store repeats the previous value and
  // each one is logged.
  for (size_t i = 0; i <= Memory::frameWriteLogLimit; ++i) m->writeFast(0x2000, (i & 1) ? 0xAA : 0x55);
  advanceTo(*m, 2 * frame);
  const auto before = m->mainRam;
  EXPECT_FALSE(m->buildFrameWriteLog(nullptr));
  EXPECT_EQ(m->mainRam, before);

  auto late = makeMemory(false);
  late->advanceCycles(1);
  (void)late->readFast(0xC057);
  advanceTo(*late, frame + 3);  // the frame event, and so the log, starts 3 cycles into frame 1
  // The log is valid only from three cycles after frame 1's start, later than the frame's first
  // cycle.
  ASSERT_EQ(late->frameWriteLogValidFrom, frame + 3);
  advanceTo(*late, 2 * frame);
  EXPECT_FALSE(late->buildFrameWriteLog(nullptr)) << "started after the frame began";
}

TEST(FrameWriteLog, AuxiliaryStoresAreLoggedAgainstAuxiliaryRam) {
  auto m = makeMemory(true);
  m->advanceCycles(1);
  m->writeFast(0xC005, 0);  // RAMWRT: stores go to auxiliary memory
  advanceTo(*m, 100);
  (void)m->readFast(0xC057);
  advanceTo(*m, frame);
  const u8 mainBefore = m->mainRam[0x4000];
  m->auxRam[0x4000] = 0x20;
  advanceTo(*m, at(1, 30, 0));
  m->writeFast(0x4000, 0x21);
  advanceTo(*m, 2 * frame);
  // The build undoes the store in auxiliary RAM and leaves main RAM as it was.
  ASSERT_TRUE(m->buildFrameWriteLog(nullptr));
  EXPECT_EQ(m->auxRam[0x4000], 0x20);
  EXPECT_EQ(m->mainRam[0x4000], mainBefore);
  m->endFrameWriteReplay();
  EXPECT_EQ(m->auxRam[0x4000], 0x21);
}

TEST(FrameWriteLog, WriteWatchesSurviveTheLogSwitchingOff) {
  auto m = machineLoggingFromFrame1();
  m->setWriteWatch(0x2000, true);
  // Far enough past the last display event for logging to be off; directWrite for $2000 stays 0
  // only because of the watch.
  advanceTo(*m, frame + 602 * frame);
  EXPECT_EQ(m->frameWriteLogActive, 0);
  EXPECT_EQ(m->directWrite[0x2000], 0) << "still watched";
  m->setWriteWatch(0x2000, false);
  EXPECT_EQ(m->directWrite[0x2000], 1);
}

}  // namespace
