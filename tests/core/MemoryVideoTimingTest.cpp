#include <gtest/gtest.h>

#include "MemoryTestSupport.h"
#include "core/M6502.h"

using qelp::test::makeMemory;

namespace {

// Runs the machine clock (no CPU) forward to machine cycle `target`.
void advanceTo(Memory& m, u64 target) {
  while (m.cycleCounter < target)
    m.advanceCycles(static_cast<int>(std::min<u64>(target - m.cycleCounter, 7)));
}

// Marks every byte with its own address so a floating read names what it fetched.
void markAddresses(Memory& m, u16 from, u16 to) {
  for (u32 a = from; a <= to; ++a) m.mainRam[a] = static_cast<u8>(a ^ (a >> 8));
}
u8 mark(u16 a) { return static_cast<u8>(a ^ (a >> 8)); }

TEST(FloatingBus, ScannerAddressesOfTheListedCases) {
  struct Case {
    const char* name;
    bool iie;
    std::vector<u16> switches;  // soft switches read before the probe
    u64 videoCycle;
    u16 fetched;
  };
  // Line 1, position 30: H = 29, S = 0, A = $005. Line 159: S = 10, V5-V3 = 3,
  // A = $1D5; line 160: V5-V3 = 4, A = $255.
  const u64 line1p30 = 65 + 30;
  const std::vector<Case> cases = {
      {"text page 1, //e, frame start", true, {}, 0, 0x0468},
      {"text page 1, II, horizontal blanking", false, {}, 0, 0x1468},
      {"text page 1, II, visible", false, {}, 30, 0x0405},
      {"hi-res page 1, line 1, position 30", true, {0xC050, 0xC057}, line1p30, 0x2405},
      {"hi-res page 2", true, {0xC050, 0xC057, 0xC055}, line1p30, 0x4405},
      {"page 2 with 80STORE reads page 1", true, {0xC050, 0xC057, 0xC055, 0xC001}, line1p30, 0x2405},
      {"mixed hi-res, line 159: hi-res", true, {0xC050, 0xC057, 0xC053}, 159 * 65 + 30, 0x3DD5},
      {"mixed hi-res, line 160: text", true, {0xC050, 0xC057, 0xC053}, 160 * 65 + 30, 0x0655},
      {"hi-res without mixed, line 160", true, {0xC050, 0xC057}, 160 * 65 + 30, 0x2255},
  };
  for (const Case& c : cases) {
    auto m = makeMemory(c.iie);
    markAddresses(*m, 0x0400, 0x5FFF);
    for (u16 s : c.switches) {
      if (s == 0xC001) {
        m->writeFast(s, 0);
      } else {
        (void)m->readFast(s);
      }
    }
    EXPECT_EQ(m->floatingBusAt(c.videoCycle), mark(c.fetched)) << c.name;
  }
}

TEST(FloatingBus, VerticalCountFoldsTheBlankingLines) {
  auto m = makeMemory(true);
  markAddresses(*m, 0x0400, 0x07FF);
  // NTSC line 261 counts as V = 255: S = (1111 + 0 + 13) mod 16 = 12, V5-V3 = 7.
  EXPECT_EQ(m->floatingBusAt(17029 - 64), mark(0x0400 | (7 << 7) | (12 << 3)));
  EXPECT_EQ(m->floatingBusAt(17030), m->floatingBusAt(0)) << "frames repeat";
  m->videoStandard = 1;
  // PAL line 311 also counts as 255.
  EXPECT_EQ(m->floatingBusAt(311 * 65), mark(0x0400 | (7 << 7) | (12 << 3)));
}

TEST(VideoTiming, FrameEventsAtBlankingAndFrameStart) {
  auto m = makeMemory(true);
  m->advanceCycles(1);
  EXPECT_EQ(m->frameLength, 17030u);
  EXPECT_EQ(m->nextFrameEventCycle, 12480u);
  advanceTo(*m, 12480);
  EXPECT_EQ(m->inVisiblePart, 0);
  EXPECT_EQ(m->nextFrameEventCycle, 17030u);
  advanceTo(*m, 17030);
  EXPECT_EQ(m->frameStart, 17030u);
  EXPECT_EQ(m->nextVblStartCycle(17030), 17030u + 12480);
  EXPECT_EQ(m->nextVblStartCycle(17030 + 12480), 2 * 17030u + 12480);
}

// Between frame events the clock advance does nothing but count, so a card
// that joins the tick list (or leaves it) must be seen from the very next
// step, and frame events must stay on their cycles while cards tick.
TEST(VideoTiming, CardTicksJoinAndLeaveBetweenFrameEvents) {
  auto m = makeMemory(false);
  advanceTo(*m, 5000);
  ASSERT_EQ(m->nextFrameEventCycle, 12480u);
  qelp::test::FakeCard* card = qelp::test::insertFake(m->slotBus, 5);
  m->advanceCycles(3);
  EXPECT_EQ(card->ticks, 3) << "ticked from the step after it was inserted";
  card->setWantsTicks(false);
  m->advanceCycles(4);
  EXPECT_EQ(card->ticks, 3);
  card->setWantsTicks(true);
  m->advanceCycles(5);
  EXPECT_EQ(card->ticks, 8);
  advanceTo(*m, 17030);
  EXPECT_EQ(m->frameStart, 17030u) << "the frame event came while the card ticked";
  EXPECT_EQ(card->ticks, static_cast<int>(m->cycleCounter - 5000 - 4));
  card->setWantsTicks(false);
  advanceTo(*m, 2 * 17030);
  EXPECT_EQ(m->frameStart, 2 * 17030u);
  EXPECT_EQ(m->nextFrameEventCycle, 2 * 17030u + 12480);
}

// A card off the tick list may ask for one tick at a cycle: it comes after
// the step that reaches the cycle, with that step's cycles, once; a card may
// ask for its next tick from inside that one, a later request replaces an
// earlier one, and frame events keep their cycles meanwhile.
TEST(VideoTiming, AskedForTicksComeAtTheFirstStepThatReachesThem) {
  auto m = makeMemory(false);
  advanceTo(*m, 1000);
  qelp::test::FakeCard* card =
      qelp::test::insertFake(m->slotBus, 4, [](qelp::test::FakeCard& c) { c.wantsTicks = false; });
  std::vector<u64> tickedAt;
  u64 nextAsk = SlotPeripheral::noTickDue;
  card->onTick = [&](qelp::test::FakeCard& c) {
    tickedAt.push_back(m->cycleCounter);
    c.setTickDue(nextAsk);
  };
  card->setTickDue(1010);
  advanceTo(*m, 1007);  // steps of 7: 1007, then 1014
  EXPECT_TRUE(tickedAt.empty());
  nextAsk = 1016;
  m->advanceCycles(7);
  ASSERT_EQ(tickedAt, std::vector<u64>{1014});
  EXPECT_EQ(card->calls.back(), "tick:7");
  nextAsk = SlotPeripheral::noTickDue;
  m->advanceCycles(1);
  EXPECT_EQ(tickedAt.size(), 1u) << "1016 not reached yet";
  m->advanceCycles(1);
  EXPECT_EQ(tickedAt, (std::vector<u64>{1014, 1016}));

  card->setTickDue(5000);
  card->setTickDue(3000);
  card->setTickDue(4000);  // replaces the earlier two
  advanceTo(*m, 3500);
  EXPECT_EQ(tickedAt.size(), 2u);
  advanceTo(*m, 4000);
  EXPECT_EQ(tickedAt.back(), 4000u);
  advanceTo(*m, 17030);
  EXPECT_EQ(tickedAt.size(), 3u);
  EXPECT_EQ(m->frameStart, 17030u);
  EXPECT_EQ(m->nextFrameEventCycle, 17030u + 12480);

  // A card on the tick list is ticked once a step, asked-for tick or not.
  card->setWantsTicks(true);
  const int before = card->ticks;
  card->setTickDue(m->cycleCounter + 1);
  m->advanceCycles(2);
  EXPECT_EQ(card->ticks, before + 2);
}

TEST(VideoTiming, DoubleSpeedKeepsTheVideoClockNominal) {
  auto m = makeMemory(false);
  m->setVideoRatio(0.5);
  EXPECT_EQ(m->nextFrameEventCycle, 0u) << "the next check runs a frame event";
  advanceTo(*m, 34060);
  EXPECT_EQ(m->videoCycles(m->cycleCounter), 17030u);
  EXPECT_EQ(m->frameStart, 17030u);
  EXPECT_EQ(m->nextVblStartCycle(34060), 34060u + 2 * 12480);
}

TEST(VideoTiming, DisplayEventsBelongToTheirFrame) {
  auto m = makeMemory(false);
  m->advanceCycles(1);
  advanceTo(*m, 1000);
  m->writeFast(0xC055, 0);
  advanceTo(*m, 5000);
  m->writeFast(0xC055, 0);
  EXPECT_TRUE(m->takeDisplayEvents().empty()) << "the frame has not ended";
  advanceTo(*m, 17030 + 10);
  const auto events = m->takeDisplayEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].cycle, 1000u);
  EXPECT_EQ(events[0].line, 1000 / 65);
  EXPECT_EQ(events[1].switchId, 2);
  EXPECT_EQ(events[1].value, 1);
  EXPECT_EQ(events[1].pc, -1) << "no CPU";
  EXPECT_EQ(m->takeDisplayEvents().size(), 2u) << "a copy: repeated calls return the same list";
  EXPECT_EQ(m->finishedFrameStartState.page2, 0) << "the state from before the first change";
  EXPECT_EQ(m->frameStartState.page2, 1);
  advanceTo(*m, 2 * 17030 + 10);
  EXPECT_TRUE(m->takeDisplayEvents().empty());
}

TEST(VideoTiming, EventsPastLine191AreLine192) {
  auto m = makeMemory(false);
  m->cycleCounter = 16000;
  (void)m->readFast(0xC050);
  ASSERT_EQ(m->runningEvents.size(), 1u);
  EXPECT_EQ(m->runningEvents[0].line, 192);
  EXPECT_EQ(m->runningEvents[0].value, 0);
}

TEST(VideoTiming, EventPcNamesTheSwitchingInstruction) {
  auto m = makeMemory(false);
  M6502 cpu(m.get());
  m->attachCpu(&cpu);
  const u8 program[] = {0x8D, 0x55, 0xC0,   // STA $C055
                        0xB1, 0xC0,         // LDA ($C0),Y
                        0xAD, 0x54, 0xC0};  // LDA $C054
  for (u16 i = 0; i < sizeof program; ++i) m->mainRam[0x0300 + i] = program[i];
  m->mainRam[0xC0] = 0x50;
  m->mainRam[0xC1] = 0xC0;
  cpu.PC = 0x0300;
  cpu.Y = 3;
  cpu.step();
  cpu.step();
  cpu.step();
  ASSERT_EQ(m->runningEvents.size(), 3u);
  EXPECT_EQ(m->runningEvents[0].pc, 0x0300);
  EXPECT_EQ(m->runningEvents[1].pc, 0x0303) << "an indirect read through $C0";
  EXPECT_EQ(m->runningEvents[2].pc, 0x0305);
  m->attachCpu(nullptr);
}

struct IIcProfile final : MemoryProfile {
  bool forcesInternalCxRom() override { return true; }
};

TEST(VideoTiming, IIcVerticalBlankInterrupt) {
  auto m = makeMemory(true);
  M6502 cpu(m.get());
  m->attachCpu(&cpu);
  m->profile = std::make_unique<IIcProfile>();
  m->updateFastPaths();
  m->advanceCycles(1);
  m->vblIrqEnabled = 1;
  m->cycleCounter = 12478;
  EXPECT_FALSE(m->vblInterruptDue());
  m->cycleCounter = 12479;
  EXPECT_TRUE(m->vblInterruptDue()) << "the beam enters blanking during this instruction";
  advanceTo(*m, 12480);
  EXPECT_EQ(m->vblIrqPending, 1);
  EXPECT_EQ(cpu.irqSources.load() & (1u << 8), 1u << 8);
  m->writeFast(0xC07F, 0);  // IOUDIS off
  m->writeFast(0xC05A, 0);
  EXPECT_EQ(m->vblIrqPending, 0);
  EXPECT_EQ(cpu.irqSources.load(), 0u);
  m->attachCpu(nullptr);
}

}  // namespace
