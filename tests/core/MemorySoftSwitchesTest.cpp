/*
 * Tests the $C0xx soft switches through readFast and writeFast: II versus //e status reads, the
 * //e vertical-blank bit, speaker and cassette toggles, paddle timers, buttons and switch lines,
 * display switches and annunciators, the IIc IOUDIS gate, and card interception. Tests drive
 * timing by setting cycleCounter directly and check results in Memory's fields or in fakes that
 * record calls. Fakes attached by raw pointer are local objects, so tests set those pointers back
 * to nullptr before the fakes go out of scope.
 */
#include <gtest/gtest.h>

#include "MemoryTestSupport.h"
#include "core/SoundDevices.h"

using qelp::test::FakeCard;
using qelp::test::insertFake;
using qelp::test::makeMemory;

namespace {

struct FakeSpeaker final : SpeakerSink {
  std::vector<u64> toggles;
  // Records the cycle of every toggle, so the test can check that all of them are dated at the
  // current cycleCounter.
  void toggle(u64 cycle) override { toggles.push_back(cycle); }
};

struct FakeCassette final : CassettePort {
  int outputToggles = 0;
  // Bit 7 starts set, so the input line reads high until a test clears it.
  u8 input = 0x80;
  std::vector<unsigned> advanced;
  void advancePlayback(unsigned cycles) override { advanced.push_back(cycles); }
  u8 readInputBit() override { return input; }
  // Counts output toggles so the test can show which addresses click the cassette.
  u8 toggleOutput() override {
    ++outputToggles;
    return 0;
  }
};

// The IIc-class machine as far as the soft switches care: a profile exists.
struct IIcProfile final : MemoryProfile {
  int bankToggles = 0;
  bool forcesInternalCxRom() override { return true; }
  // Counts bank switches, letting the test see that $C028 reached the profile.
  bool toggleRomBank() override {
    ++bankToggles;
    return true;
  }
};

// Fills the text page with a byte whose bit 7 is clear so that a floating
// read can be told from a set bit 7 (the floating bus reads the text page).
void quietFloatingBus(Memory& m, u8 value = 0x2A) {
  // The first range is the text page at $0400-$07FF; the second covers the $14xx addresses the II
  // scanner reaches during horizontal blanking.
  for (u32 a = 0x0400; a < 0x0800; ++a) m.mainRam[a] = value;
  for (u32 a = 0x1400; a < 0x1800; ++a) m.mainRam[a] = value;
}

TEST(SoftSwitches, IIAndIIeDifferOnStatusAddresses) {
  auto ii = makeMemory(false);
  quietFloatingBus(*ii);
  // Typing "A" leaves the keyboard latch at $C1, that is ASCII $41 with the strobe in bit 7.
  ii->keyboard.typeText("A", 1, false);
  EXPECT_EQ(ii->readFast(0xC00C), 0xC1) << "II: $C00C reads the keyboard";
  EXPECT_EQ(ii->displayState.col80, 0);
  EXPECT_EQ(ii->readFast(0xC00D), 0xC1);
  EXPECT_EQ(ii->displayState.col80, 1) << "II: any $C00D access sets the 80-column byte";
  EXPECT_EQ(ii->readFast(0xC011), 0x2A) << "II: $C011 reads floating";
  EXPECT_EQ(ii->keyboard.strobe, 0) << "and clears the strobe";
  EXPECT_EQ(ii->readFast(0xC013), 0x2A);
  EXPECT_EQ(ii->readFast(0xC019), 0x2A);

  auto iie = makeMemory(true);
  quietFloatingBus(*iie);
  iie->keyboard.typeText("A", 1, false);
  EXPECT_EQ(iie->readFast(0xC00C), 0xC1);
  EXPECT_EQ(iie->displayState.col80, 0) << "//e: only writes change 80COL";
  // A write to $C003 sets RAMRD. $C013 then returns that flag in bit 7 over the latch's low seven
  // bits ($41).
  iie->writeFast(0xC003, 0);
  EXPECT_EQ(iie->readFast(0xC013), 0xC1) << "RAMRD in bit 7, the latch below";
  (void)iie->readFast(0xC08B);
  EXPECT_EQ(iie->readFast(0xC011), 0x41) << "bank 1 selected";
  EXPECT_EQ(iie->readFast(0xC012), 0xC1) << "reading RAM";
  EXPECT_EQ(iie->keyboard.strobe, 1) << "status reads leave the strobe alone";
}

TEST(SoftSwitches, IIeVerticalBlankByScanLine) {
  auto m = makeMemory(true);
  struct Case {
    u64 cycle;
    bool picture;
  };
  // Bit 7 looks one cycle ahead: ((cycle + 1) / 65) mod 262 < 192.
  for (const Case c : {Case{0, true}, Case{12478, true}, Case{12479, false}, Case{17028, false},
                       Case{17029, true}, Case{17030 + 100, true}}) {
    // Tracing the formula: cycle 12478 gives 12479 / 65 = 191, still picture; 12479 gives 192,
    // blank. Cycle 17029 gives 262 mod 262 = 0, picture again.
    m->cycleCounter = c.cycle;
    EXPECT_EQ((m->readFast(0xC019) & 0x80) != 0, c.picture) << c.cycle;
  }
}

TEST(SoftSwitches, SpeakerTogglesOnReadsAndWritesAlike) {
  auto m = makeMemory(false);
  FakeSpeaker speaker;
  m->speaker = &speaker;
  FakeCard* card = insertFake(m->slotBus, 4);
  // Every toggle below must be dated at this cycle, since the clock does not advance between the
  // accesses.
  m->cycleCounter = 500;
  (void)m->readFast(0xC030);
  m->writeFast(0xC030, 0);
  m->writeFast(0xC03F, 0);
  m->writeFast(0xC034, 0);
  EXPECT_EQ(speaker.toggles, (std::vector<u64>{500, 500, 500, 500}));
  EXPECT_EQ(m->speakerToggleCount.load(), 4u);
  // 49204 is $C034; the other three speaker accesses reach no card.
  EXPECT_EQ(card->calls, std::vector<std::string>{"switch:49204"}) << "only $C034/$C035 writes are broadcast";
  // The pointer is cleared because speaker is a stack object that dies with the test.
  m->speaker = nullptr;
}

TEST(SoftSwitches, CassetteOutputInputAndTheIIcBankSwitch) {
  auto m = makeMemory(false);
  FakeCassette cassette;
  m->cassette = &cassette;
  quietFloatingBus(*m);
  (void)m->readFast(0xC020);
  m->writeFast(0xC02F, 0);
  EXPECT_EQ(cassette.outputToggles, 2);
  EXPECT_EQ(m->readFast(0xC060) & 0x80, 0x80);
  cassette.input = 0;
  EXPECT_EQ(m->readFast(0xC060) & 0x80, 0);
  EXPECT_EQ(m->readFast(0xC068) & 0x80, 0) << "$C068 answers like $C060";
  cassette.input = 0x80;
  EXPECT_EQ(m->readFast(0xC068) & 0x80, 0x80);

  // While the tape is not playing, ticks only add to cycleCount (0 + 10); advancePlayback is not
  // called.
  m->tickCassette(0);
  m->tickCassette(10);
  EXPECT_TRUE(cassette.advanced.empty()) << "an idle tape is not advanced";
  EXPECT_EQ(cassette.cycleCount, 10u);
  cassette.playing = 1;
  // Once playing is set, advanceCycles forwards its cycle count to advancePlayback.
  m->advanceCycles(7);
  EXPECT_EQ(cassette.advanced, std::vector<unsigned>{7});

  auto iic = makeMemory(true);
  auto profile = std::make_unique<IIcProfile>();
  IIcProfile* raw = profile.get();
  iic->profile = std::move(profile);
  // updateFastPaths is called after replacing the profile, so that reads see the IIc's handling.
  iic->updateFastPaths();
  iic->cassette = &cassette;
  (void)iic->readFast(0xC028);
  EXPECT_EQ(raw->bankToggles, 1);
  EXPECT_EQ(cassette.outputToggles, 2) << "the IIc's bank switch never clicks the cassette";
  EXPECT_EQ(iic->readFast(0xC060) & 0x80, 0) << "IIc: no cassette input";
  m->cassette = nullptr;
  iic->cassette = nullptr;
}

TEST(SoftSwitches, PaddleTimersRunElevenCyclesPerStepPlusTwo) {
  auto m = makeMemory(false);
  m->gameInput.paddles = {0, 255, 128, 10};
  // The trigger happens at cycle 1000. The duration is value * 11 + 2 cycles: 0 gives 2, 255 gives
  // 2807, and 10 gives 112. Each probe sits one cycle before and at the expiry.
  m->cycleCounter = 1000;
  (void)m->readFast(0xC070);
  struct Probe {
    int paddle;
    u64 at;
    bool running;
  };
  const Probe probes[] = {{0, 1001, true},         {0, 1002, false},      {1, 1000 + 2806, true},
                          {1, 1000 + 2807, false}, {3, 1000 + 111, true}, {3, 1000 + 112, false}};
  for (const Probe& p : probes) {
    m->cycleCounter = p.at;
    EXPECT_EQ((m->readFast(static_cast<u16>(0xC064 + p.paddle)) & 0x80) != 0, p.running)
        << "paddle " << p.paddle << " at " << p.at;
  }
  m->cycleCounter = 1000 + 1000;
  // At cycle 2000 paddle 1 is still running (it expires at 3807), so it keeps its timer, while
  // paddles 0, 2 and 3 restart from 2000.
  m->writeFast(0xC070, 0);  // paddle 1 still runs: not restarted, the others are
  m->cycleCounter = 1000 + 2807;
  EXPECT_EQ(m->readFast(0xC065) & 0x80, 0) << "a running timer is not restarted";
  EXPECT_EQ(m->readFast(0xC064) & 0x80, 0);
  // The clock is moved back to 2001, which is inside paddle 0's restarted 2-cycle window (expiry
  // 2002).
  m->cycleCounter = 2001;
  EXPECT_EQ(m->readFast(0xC064) & 0x80, 0x80) << "an expired timer is restarted";
}

TEST(SoftSwitches, PowerOnTimersAreExpiredAndUnpluggedJoysticksReadHigh) {
  auto m = makeMemory(false);
  EXPECT_EQ(m->readFast(0xC064) & 0x80, 0);
  m->gameInput.joystickConnected = 0;
  // With no joystick, the paddle timers and buttons 0 and 1 read high on the II, and triggering
  // does not change that.
  for (u16 addr : {0xC064, 0xC065, 0xC061, 0xC062}) EXPECT_EQ(m->readFast(addr) & 0x80, 0x80) << addr;
  (void)m->readFast(0xC070);
  EXPECT_EQ(m->readFast(0xC064) & 0x80, 0x80);

  auto iie = makeMemory(true);
  iie->gameInput.joystickConnected = 0;
  // On the //e, $C061 follows openApple alone, so a missing joystick does not force it high.
  EXPECT_EQ(iie->readFast(0xC061) & 0x80, 0) << "//e: Open Apple up";
  iie->gameInput.openApple = 1;
  EXPECT_EQ(iie->readFast(0xC061) & 0x80, 0x80);
}

TEST(SoftSwitches, ButtonsAndSwitchLines) {
  auto m = makeMemory(false);
  EXPECT_EQ(m->readFast(0xC061) & 0x80, 0);
  m->gameInput.buttons[0] = 1;
  EXPECT_EQ(m->readFast(0xC061) & 0x80, 0x80);
  // Button 2 reads inverted: high while up, low once pressed.
  EXPECT_EQ(m->readFast(0xC063) & 0x80, 0x80) << "button 2 reads high while up";
  m->gameInput.buttons[2] = 1;
  EXPECT_EQ(m->readFast(0xC063) & 0x80, 0);
  // With switchLineMode 3, $C061 follows switch line A: high while the line is open, low when it
  // is closed.
  m->gameInput.switchLineMode = 3;
  EXPECT_EQ(m->readFast(0xC061) & 0x80, 0x80) << "switch A open";
  m->gameInput.switchLineA = 1;
  EXPECT_EQ(m->readFast(0xC061) & 0x80, 0);
}

TEST(SoftSwitches, DisplaySwitchesAndAnnunciators) {
  auto m = makeMemory(true);
  FakeCard* card = insertFake(m->slotBus, 2);
  (void)m->readFast(0xC050);
  (void)m->readFast(0xC050);
  m->writeFast(0xC053, 0);
  m->writeFast(0xC059, 0);
  m->writeFast(0xC05B, 0);
  m->writeFast(0xC05D, 0);
  (void)m->readFast(0xC05E);
  EXPECT_EQ(m->displayState.text, 0);
  EXPECT_EQ(m->displayState.mixed, 1);
  EXPECT_EQ(m->displayState.an0, 1);
  EXPECT_EQ(m->an1, 1);
  EXPECT_EQ(m->displayState.an2, 1);
  EXPECT_EQ(m->displayState.an3, 0);
  EXPECT_EQ(m->displayState.doubleHires, 1);
  std::vector<std::pair<int, int>> events;
  // The events are collected in access order, one per recorded access.
  for (const DisplayEvent& e : m->runningEvents) events.emplace_back(e.switchId, e.value);
  EXPECT_EQ(events, (std::vector<std::pair<int, int>>{{0, 0}, {0, 0}, {1, 1}, {9, 1}, {6, 0}, {5, 1}}))
      << "every access records, even without a change; AN0 records nothing";
  // 49246 is $C05E; of the display accesses here, that is the only one broadcast to the card.
  EXPECT_EQ(card->calls, std::vector<std::string>{"switch:49246"});
  EXPECT_EQ(m->vblIrqEnabled, 1) << "a //e without a profile takes $C05B as the VBL enable too";
}

TEST(SoftSwitches, IIcIoudisGatesTheAnnunciatorsAndDoubleHires) {
  auto m = makeMemory(true);
  m->profile = std::make_unique<IIcProfile>();
  m->updateFastPaths();
  // With IOUDIS off, $C05E is ignored and $C05B acts only as the VBL interrupt enable.
  m->writeFast(0xC07F, 0);  // IOUDIS off
  EXPECT_EQ(m->ioudis, 0);
  EXPECT_EQ(m->readFast(0xC07E) & 0x80, 0);
  (void)m->readFast(0xC05E);
  EXPECT_EQ(m->displayState.doubleHires, 0) << "with IOUDIS off $C05E changes nothing";
  m->writeFast(0xC05B, 0);
  EXPECT_EQ(m->vblIrqEnabled, 1);
  EXPECT_EQ(m->readFast(0xC041) & 0x80, 0x80);
  // Writing $C07E turns IOUDIS on. $C07E then reports it in bit 7, and $C07F reports double
  // hi-res, with a set bit meaning off.
  m->writeFast(0xC07E, 0);  // IOUDIS on
  EXPECT_EQ(m->readFast(0xC07E) & 0x80, 0x80);
  EXPECT_EQ(m->readFast(0xC07F) & 0x80, 0x80) << "double hi-res off";
  (void)m->readFast(0xC05E);
  EXPECT_EQ(m->displayState.doubleHires, 1);
  EXPECT_EQ(m->readFast(0xC07F) & 0x80, 0);

  m->vblIrqPending = 1;
  (void)m->readFast(0xC073);
  EXPECT_EQ(m->vblIrqPending, 0) << "any $C07x access drops the pending VBL interrupt";
  EXPECT_EQ(m->ioudis, 1) << "odd reads do not change IOUDIS";
  m->vblIrqPending = 1;
  EXPECT_EQ(m->readFast(0xC019) & 0x80, 0x80) << "IIc: $C019 reports the pending interrupt";
}

TEST(SoftSwitches, IntercepterSeesPaddleTriggerFirst) {
  auto m = makeMemory(false);
  insertFake(m->slotBus, 7, [](FakeCard& c) {
    c.intercepts = true;
    // The card claims only $C070, so that access never reaches the paddle timers.
    c.onIntercept = [](u16 address, bool, u8) { return address == 0xC070; };
  });
  m->gameInput.paddles[0] = 200;
  (void)m->readFast(0xC070);
  EXPECT_EQ(m->gameInput.paddleDuration[0], 0u) << "the card took the access";
  (void)m->readFast(0xC071);
  // $C071 is not intercepted and still triggers the timers: 200 * 11 + 2 = 2202 cycles.
  EXPECT_EQ(m->gameInput.paddleDuration[0], 2202u);
}

}  // namespace
