// The controller on the calling thread: frames and slices, the speed model
// and the clocks it hands out, the autosave pass, single steps, and a
// breakpoint in the fixture system ROM after its boot.

#include "control/EmulationController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <numeric>

#include "ControllerTestSupport.h"
#include "control/EmulationControllerPacing.h"
#include "core/CpuSocketAccelerator.h"
#include "media/AutosaveTracker.h"
#include "media/BlockWriteBack.h"
#include "support/Eventually.h"
#include "support/FileContents.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace {

using qelp::test::insertScripted;
using qelp::test::loadProgram;
using qelp::test::makeController;
using qelp::test::ScriptedCard;

// With no run state set, runFrame advances no cycles; the autosave pass still runs, seen as
// exactly one poll of the slot 6 card's medium.
TEST(EmulationController, PausedFrameOnlyRunsTheAutosavePass) {
  qelp::test::RecordingSaves saves;  // outlives the controller, which drains it
  qelp::test::StillMedium medium;
  auto c = makeController();
  c->mediaSaves = &saves;
  insertScripted(*c, 6)->media = {&medium};
  const u64 cycles = c->memory.cycleCounter;
  c->runFrame();
  EXPECT_EQ(c->memory.cycleCounter, cycles);
  EXPECT_EQ(saves.count("poll"), 1u);
}

// A card CPU that owns the bus shows every slice the controller runs.
TEST(EmulationController, FramesRunInSlicesOfAtMost4096) {
  // Each case gives a frame budget, the card's speed factor and the slice sizes the card should be
  // handed, in order.
  struct Case {
    int budget;
    double speed;
    std::vector<int> slices;
  };
  // Worked splits: 17,030 is 4 × 4,096 + 646; at speed 2 the frame holds 34,060 cycles, 8 × 4,096
  // + 1,292; at speed 0.5, 5,000 becomes one slice of 2,500; a zero or negative budget runs no
  // slice.
  const Case cases[] = {
      {17030, 1.0, {4096, 4096, 4096, 4096, 646}},
      {17030, 2.0, {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 1292}},
      {5000, 0.5, {2500}},
      {0, 1.0, {}},
      {-5, 1.0, {}},
  };
  for (const Case& k : cases) {
    // The controller takes ownership through the unique_ptr; the raw pointer is kept only to read
    // what the devices recorded.
    qelp::test::RecordingDevices* devices = new qelp::test::RecordingDevices;
    auto c = makeController(std::unique_ptr<qelp::NoSlotDevices>(devices));
    ScriptedCard* card = insertScripted(*c, 4);
    card->ownsBus = true;
    card->speed = k.speed;
    c->setFrameCycleBudget(k.budget);
    c->setRunState(1);
    c->runFrame();
    EXPECT_EQ(card->slices, k.slices) << k.budget << " at speed " << k.speed;
    // Checked for every case, including the budgets that run no slice at all.
    EXPECT_EQ(devices->iwmDevice.advances.size(), 1u) << "the IWM is caught up after every frame";
  }
}

TEST(EmulationController, SpeedFactorFloorKeepsTheFrameMoving) {
  auto c = makeController();
  ScriptedCard* card = insertScripted(*c, 4);
  card->ownsBus = true;
  // The accelerator is consulted only on a //e-class machine, so the board below would be ignored
  // without this.
  c->memory.setIIeMode(true);
  struct StoppedBoard : qelp::CpuSocketAccelerator {
    double speedFactor(u64) override { return 0.0; }
  } board;
  c->memory.accelerator = &board;
  // A factor of 0.5 times the board's 0 would leave no cycles to run; the single slice of 18 shows
  // the product floored at 0.001.
  card->speed = 0.5;  // consulted, then multiplied by the board's 0
  c->setRunState(1);
  c->runFrame();
  EXPECT_EQ(card->slices, std::vector<int>{18}) << "ceil(17,030 x 0.001) cycles cover the whole frame";
}

TEST(EmulationController, CardGivesTheBusBackOrTakesIt) {
  // The card runs 100 cycles of its own, then the 6502 runs the slice's rest.
  auto c = makeController();
  // The endless jump gives the 6502 something to run once the card lets go of the bus.
  loadProgram(*c, 0x0300, {0x4C, 0x00, 0x03});  // JMP * (3 cycles)
  ScriptedCard* card = insertScripted(*c, 4);
  card->ownsBus = true;
  // The card is still handed the whole 1,000-cycle slice, but gives the bus back after 100; the
  // 6502 runs the rest and may overshoot by part of an instruction, hence the GE checks.
  card->releaseBusAfter = 100;
  const int ran = c->runCycles(1000);
  EXPECT_EQ(card->slices, std::vector<int>{1000});
  EXPECT_GE(ran, 1000);
  EXPECT_GE(c->memory.cycleCounter, 900u) << "the 6502 ran the other 900";

  // A write to the card's I/O hands it the bus in the middle of a 6502 run.
  auto d = makeController();
  ScriptedCard* taker = insertScripted(*d, 4);
  // Taking the bus and stopping the CPU inside the write ends the 6502's run at the STA, so the
  // card gets everything the 6502 did not use.
  taker->onIoWrite = [&](u8, u8) {
    taker->ownsBus = true;
    d->cpu.stop();
  };
  // NOP x3; STA $C0C0 (slot 4 I/O); JMP *
  loadProgram(*d, 0x0300, {0xEA, 0xEA, 0xEA, 0x8D, 0xC0, 0xC0, 0x4C, 0x06, 0x03});
  const int total = d->runCycles(1000);
  ASSERT_EQ(taker->slices.size(), 1u);
  // Here the cycle counter holds only what the 6502 ran before the STA handed over the bus.
  EXPECT_EQ(taker->slices[0], 1000 - static_cast<int>(d->memory.cycleCounter))
      << "the card ran the remainder";
  EXPECT_EQ(total, 1000);
}

TEST(EmulationController, FrameBudgetEndsOnAFrameBoundary) {
  struct Case {
    int standard;
    int budget;
    u64 position;
    i64 expected;
  };
  // Each case: video standard, budget, position within the frame, expected budget; e.g. 9,000 into
  // a 17,030 frame leaves 8,030, under half the budget, so one more frame is added: 8,030 + 17,030
  // = 25,060.
  const Case cases[] = {
      {0, 17030, 100, 16930},   // the rest of this frame
      {0, 17030, 9000, 25060},  // 8,030 would be less than half a budget
      {0, 34060, 9000, 25060},  // a --speed 2 budget aligns the same way
      {0, 17029, 9000, 17029},  // not a whole number of frames: unchanged
      {0, 10000, 9000, 10000},  // less than one frame: unchanged
      {1, 20280, 280, 20000},   // PAL frames
  };
  for (const Case& k : cases) {
    auto c = makeController();
    c->setVideoStandard(k.standard);
    c->setFrameCycleBudget(k.budget);
    // Seven whole frames before the position show that only the offset within the current frame
    // matters.
    c->memory.cycleCounter = 7 * (k.standard == 1 ? 20280u : 17030u) + k.position;
    EXPECT_EQ(c->frameBudget(), k.expected) << k.budget << " at " << k.position;
  }
}

TEST(EmulationController, ClockRatesFollowTheBudgetAndTheStandard) {
  struct Case {
    int standard;
    int budget;
    std::vector<std::string> standardCalls;  // what setVideoStandard tells a card
    std::vector<std::string> sliceCalls;     // what the first slice tells it
  };
  // A 34,060 budget doubles the CPU clock to 2,045,454 while timing stays at 1,022,727; 17,100
  // gives about 1,022,727 × 17,100 / 17,030 ≈ 1,026,930 for both.
  const Case cases[] = {
      {0, 34060, {"cpu:1022727", "timing:1022727", "nominal:1022727"}, {"cpu:2045454", "timing:1022727"}},
      {0, 17100, {"cpu:1022727", "timing:1022727", "nominal:1022727"}, {"cpu:1026930", "timing:1026930"}},
      {0, 1000000, {"cpu:1022727", "timing:1022727", "nominal:1022727"}, {}},
      {1, 20280, {"cpu:1015625", "timing:1015625", "nominal:1015625"}, {}},
  };
  for (const Case& k : cases) {
    qelp::test::RecordingDevices* devices = new qelp::test::RecordingDevices;
    auto c = makeController(std::unique_ptr<qelp::NoSlotDevices>(devices));
    loadProgram(*c, 0x0300, {0x4C, 0x00, 0x03});
    // Starting from the standard's own one-frame budget makes setVideoStandard report the nominal
    // rates only.
    c->setFrameCycleBudget(k.standard == 1 ? 20280 : 17030);
    ScriptedCard* card = insertScripted(*c, 3);
    c->setVideoStandard(k.standard);
    EXPECT_EQ(card->calls, k.standardCalls) << k.budget;
    card->calls.clear();
    // Calls are cleared first, so what remains after the frame is only what the new budget caused.
    c->setFrameCycleBudget(k.budget);
    c->setRunState(1);
    c->runFrame();
    EXPECT_EQ(card->calls, k.sliceCalls) << k.budget << ": clocks change once, at the first slice";
    if (k.standard == 1) {
      EXPECT_EQ(c->framePeriodNs.load(), EmulationController::framePeriodPalNs);
      EXPECT_EQ(c->memory.videoStandard.load(), 1);
    }
  }

  // The devices hear the same rates, the speaker's mapping from the budget clock.
  qelp::test::RecordingDevices* devices = new qelp::test::RecordingDevices;
  auto c = makeController(std::unique_ptr<qelp::NoSlotDevices>(devices));
  loadProgram(*c, 0x0300, {0x4C, 0x00, 0x03});
  c->setFrameCycleBudget(34060);
  // Dropping earlier events leaves just what the first running frame sends.
  devices->events->clear();
  c->setRunState(1);
  c->runFrame();
  EXPECT_EQ(c->effectiveClockHz.load(), 2045454.0);
  EXPECT_EQ(c->timingClockHz.load(), 1022727.0);
  const std::vector<std::string> events = devices->events->snapshot();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "playing") << "running unpauses the host audio";
  EXPECT_EQ(events[1], "rates@0:2045454/2045454");
}

TEST(EmulationController, SpeedFactorFromCardsAndTheAccelerator) {
  struct CountingBoard : qelp::CpuSocketAccelerator {
    int asked = 0;
    double speedFactor(u64) override {
      ++asked;
      return 3.0;
    }
  };
  struct Case {
    double card;
    double expected;
    bool boardAsked;
  };
  // Per case: a factor of 1, 0 or below defers to the board's 3; 0.5 scales it to 1.5; 2.0 wins
  // outright and the board is never asked.
  const Case cases[] = {
      {1.0, 3.0, true}, {0.0, 3.0, true}, {-2.0, 3.0, true}, {0.5, 1.5, true}, {2.0, 2.0, false},
  };
  for (const Case& k : cases) {
    auto c = makeController();
    c->memory.setIIeMode(true);
    CountingBoard board;
    c->memory.accelerator = &board;
    insertScripted(*c, 2)->speed = k.card;
    EXPECT_EQ(c->speedFactor(), k.expected) << "card " << k.card;
    EXPECT_EQ(board.asked > 0, k.boardAsked) << "card " << k.card;
    // The memory holds a raw pointer to a board on this stack frame, so it is cleared before the
    // board goes out of scope; likewise after the last check.
    c->memory.accelerator = nullptr;
  }

  // The accelerator only acts on a //e-class machine.
  auto c = makeController();
  CountingBoard board;
  c->memory.accelerator = &board;
  // Without setIIeMode the board is ignored and the factor stays 1.
  EXPECT_EQ(c->speedFactor(), 1.0);
  c->memory.accelerator = nullptr;
}

TEST(EmulationController, SpeedChangeReanchorsTheVideoTimeline) {
  auto c = makeController();
  loadProgram(*c, 0x0300, {0x4C, 0x00, 0x03});
  ScriptedCard* card = insertScripted(*c, 2);
  c->setRunState(1);
  c->runFrame();
  // Video time is read at the same CPU cycle count before and after the speed change, so the
  // difference is the video time that one frame added.
  const u64 videoBefore = c->memory.videoCycles(c->memory.cycleCounter);
  card->speed = 2.0;
  c->runFrame();
  // At speed 2 each CPU cycle counts as half a video cycle, so the 34,060 CPU cycles of the frame
  // fill about 17,030 of video time.
  EXPECT_EQ(c->memory.videoRatio, 0.5);
  EXPECT_EQ(c->effectiveClockHz.load(), 2 * 1022727.0);
  const u64 videoAfter = c->memory.videoCycles(c->memory.cycleCounter);
  EXPECT_NEAR(static_cast<double>(videoAfter - videoBefore), 17030.0, 3.0)
      << "twice the CPU cycles fill one frame of video time, continuing where it was";
}

TEST(EmulationController, AutosavePassOrderAndRewoundPositions) {
  qelp::test::RecordingSaves saves;
  qelp::test::StillMedium disk35a, disk35b, slot6a, slot6b, slot2, slot0;
  qelp::test::RecordingDevices* devices = new qelp::test::RecordingDevices;
  auto c = makeController(std::unique_ptr<qelp::NoSlotDevices>(devices));
  c->mediaSaves = &saves;
  devices->disk35 = {&disk35a, nullptr, &disk35b};
  insertScripted(*c, 6)->media = {&slot6a, nullptr, &slot6b};
  insertScripted(*c, 2)->media = {&slot2};
  insertScripted(*c, 0)->media = {&slot0};  // slot 0 is never visited
  // Block devices are only handed on, never looked into.
  alignas(16) static unsigned char backingStorage[2][16];
  auto* backingA = reinterpret_cast<qelp::Block512Backing*>(backingStorage[0]);
  auto* backingB = reinterpret_cast<qelp::Block512Backing*>(backingStorage[1]);
  static_cast<ScriptedCard*>(c->memory.slotBus.card(6))->backings = {backingA};
  static_cast<ScriptedCard*>(c->memory.slotBus.card(2))->backings = {nullptr, backingB};

  c->driveMediaAutosave();
  using Call = std::pair<std::string, const void*>;
  // Commits come first, then polls; 3.5-inch drives before cards, cards in ascending slot order,
  // null entries skipped.
  const std::vector<Call> expected = {{"commit", backingB}, {"commit", backingA}, {"poll", &disk35a},
                                      {"poll", &disk35b},   {"poll", &slot2},     {"poll", &slot6a},
                                      {"poll", &slot6b}};
  EXPECT_EQ(saves.calls(), expected);

  saves.clear();
  // With a rewind target set the polls are skipped but the block commits still run.
  c->rewindTarget = 3;
  c->driveMediaAutosave();
  const std::vector<Call> commitsOnly = {{"commit", backingB}, {"commit", backingA}};
  EXPECT_EQ(saves.calls(), commitsOnly) << "nothing of a rewound state is saved";
}

TEST(EmulationController, ACardsBlockBackingWritesBackInTheAutosavePass) {
  // The fake clock counts nanoseconds; adding 1,000,000,000 moves it one second.
  static std::atomic<i64> now{1'000'000'000'000};
  qelp::detail::setAutosaveTestClock([] { return now.load(); });
  qelp::test::TempDir dir;
  const std::filesystem::path image = dir / "volume.hdv";
  std::vector<u8> volume(64 * 512, 0);
  qelp::test::writeFileBytes(image, volume);
  qelp::Block512Backing backing;
  backing.setVolume(volume);
  backing.dataLength = volume.size();
  backing.imagePath = image.string();
  backing.mountIdentity = readFileIdentity(image.string(), true);
  backing.mounted = backing.persistent = backing.enabled = true;
  {
    auto c = makeController();
    insertScripted(*c, 7)->backings = {&backing};
    const std::vector<u8> block(512, 0x77);
    ASSERT_TRUE(backing.writeBlock(3, block.data()));
    // A dirty backing is not written on the first pass that sees it; the write is scheduled a
    // second later, so nothing is in flight yet.
    c->driveMediaAutosave();  // finds it dirty: due a second later
    EXPECT_EQ(backing.executor, qelp::writeBackExecutor());
    EXPECT_EQ(backing.inFlight, nullptr);
    now += 1'000'000'000;
    c->driveMediaAutosave();
    ASSERT_NE(backing.inFlight, nullptr);
    // The write runs on the write-back executor, so the test waits for it rather than assuming it
    // has finished.
    ASSERT_TRUE(qelp::test::eventually([&] { return backing.inFlight->isReady(); }))
        << "the write-back did not finish";
    // A third pass collects the finished write, which clears the dirty flag.
    c->driveMediaAutosave();
    EXPECT_FALSE(backing.anyDirty);
  }
  // The clock is reset before the checks, so a failing assertion cannot leave later tests on the
  // fake clock.
  qelp::detail::setAutosaveTestClock(nullptr);
  // Block 3 starts at byte 3 × 512 = 1,536 of the image file.
  std::fill_n(volume.begin() + 3 * 512, 512, 0x77);
  EXPECT_EQ(qelp::test::readFileBytes(image), volume);
}

TEST(EmulationController, RequestedStepsRunThenPause) {
  auto c = makeController();
  loadProgram(*c, 0x0300, {0xE8, 0xE8, 0xE8, 0xE8, 0xE8});
  // Requesting steps puts the controller in run state 2; once the three INX instructions have run
  // it drops to 0, so the next frame runs nothing.
  c->requestSteps(3);
  EXPECT_EQ(c->runState.load(), 2);
  c->runFrame();
  EXPECT_EQ(c->cpu.X, 3);
  EXPECT_EQ(c->runState.load(), 0);
  c->runFrame();
  EXPECT_EQ(c->cpu.X, 3) << "paused";
}

TEST(FramePacer, SleepsCatchesUpAndForgives) {
  constexpr i64 period = EmulationController::framePeriodNtscNs;
  qelp::FramePacer pacer;
  pacer.restart(0);
  // afterFrame returns how long to sleep: a frame finished a quarter period in returns the
  // remaining three quarters.
  EXPECT_EQ(pacer.afterFrame(period / 4, period), period - period / 4) << "early: sleep until the deadline";

  // 50 ms late: the next frames run back to back until the deadline is ahead again.
  const i64 late = period + 50'000'000;
  // Being late returns 0, so frames run back to back while each takes 1 ms of host time, until the
  // deadline is ahead again; for 50 ms late that takes two to four frames.
  EXPECT_EQ(pacer.afterFrame(late, period), 0);
  int backToBack = 0;
  i64 now = late;
  while (pacer.afterFrame(now, period) == 0) {
    ++backToBack;
    now += 1'000'000;  // each frame takes 1 ms of host time
  }
  EXPECT_GE(backToBack, 2);
  EXPECT_LE(backToBack, 4);

  // 150 ms late: forgiven, the deadline restarts from now.
  pacer.restart(0);
  const i64 veryLate = period + 150'000'000;
  EXPECT_EQ(pacer.afterFrame(veryLate, period), 0);
  // Being 150 ms late moves the deadline to now instead of catching up, so the next frame sleeps a
  // full period less the 1 ms it took.
  EXPECT_EQ(pacer.deadlineNs(), veryLate);
  EXPECT_EQ(pacer.afterFrame(veryLate + 1'000'000, period), period - 1'000'000);
}

TEST(EmulationController, IwmAuthoritativeFromTheEnvironment) {
  struct Case {
    const char* value;  // null: not set
    bool expected;
  };
  // Across these cases only values beginning with "0" turn it off; unset, empty, "1" and "no" all
  // leave it on.
  for (const Case& k : {Case{nullptr, true}, Case{"0", false}, Case{"0ff", false}, Case{"", true},
                        Case{"1", true}, Case{"no", true}}) {
    if (k.value) {
      setenv("QELP_IWM_AUTHORITATIVE", k.value, 1);
    } else {
      unsetenv("QELP_IWM_AUTHORITATIVE");
    }
    auto c = std::make_unique<EmulationController>(true);
    EXPECT_EQ(c->memory.iwmAuthoritative, k.expected) << (k.value ? k.value : "(unset)");
  }
  // Unset so that later tests see the default.
  unsetenv("QELP_IWM_AUTHORITATIVE");
}

TEST(EmulationController, BreakpointAtTheKeyWaitAfterTheFixtureRomBoots) {
  const std::filesystem::path rom = qelp::test::binaryDir() / "tools/fixture-rom/fixture-iiplus-own.rom";
  ASSERT_TRUE(std::filesystem::exists(rom)) << rom;
  auto c = std::make_unique<EmulationController>(true);
  ASSERT_EQ(c->memory.loadAppleIIRom(rom.c_str(), false), 1) << c->memory.lastRomError;
  c->cpu.setKind(cpuKindNmos6502);
  c->cpu.powerOn();
  c->setVideoStandard(0);
  c->setFrameCycleBudget(EmulationController::frameCyclesNtsc);
  c->debugger->addBreakpoint(0xFD1B);
  // The breakpoint is added first and the hooks refreshed afterwards, so the run that follows
  // stops at it.
  c->refreshDebuggerHooks();
  c->setRunState(1);
  int frames = 0;
  // The 300-frame cap ends the loop if the breakpoint is never reached.
  while (c->runState.load() == 1 && frames < 300) {
    c->runFrame();
    ++frames;
  }
  const qelp::StopRecord& stop = c->debugger->stopRecord();
  EXPECT_EQ(stop.reason, qelp::StopReason::breakpoint);
  EXPECT_EQ(stop.pc, 0xFD1B);
  // The stop is recorded in ROM bank 0, not in RAM mapped at the same address.
  EXPECT_EQ(stop.pcBank, (BankId{BankId::rom, 0, 0}));
  EXPECT_EQ(c->cpu.PC, 0xFD1B);
  EXPECT_GT(c->memory.cycleCounter, 1000u) << "the Monitor stub ran its cold start first";
  std::string screen;
  // Text page 1 spans $0400–$07FF; masking off the high bit turns screen codes into characters
  // that can be searched for the boot banner.
  for (u16 a = 0x0400; a < 0x0800; ++a) screen += static_cast<char>(c->memory.peek(a) & 0x7F);
  EXPECT_NE(screen.find("QELP FIXTURE ROM"), std::string::npos);
}

}  // namespace
