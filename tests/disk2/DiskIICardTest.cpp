// The card's soft switches, stepper, motor and clocks, driven through its
// register accesses and ticks.

#include "disk2/DiskIICard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "DiskIICardTestSupport.h"
#include "core/Memory.h"
#include "core/SlotBus.h"
#include "disk2/BootProm.h"
#include "disk2/BootProm13.h"

using namespace disk2test;

namespace {

// The delays at 1,022,727 Hz: IWM-style and plain.
constexpr i32 motorDelayIwm = 1198372;
constexpr i32 motorDelayPlain = 1161782;

// A card built for slot 6 starts with the write latch at $FF, the handshake at $BF, IWM-compatible
// timing and the motor stopped, and its media list gives the two drives in order, drive 1 first.
TEST(DiskIICardSwitches, FreshCardState) {
  DiskIICard card(6);
  EXPECT_EQ(card.name(), "Disk II");
  EXPECT_EQ(card.writeLatch, 0xFF);
  EXPECT_EQ(card.handshakeRegister, 0xBF);
  EXPECT_TRUE(card.iwmCompatible);
  EXPECT_FALSE(card.sequencerMode);
  EXPECT_FALSE(card.spinning);
  ASSERT_EQ(card.mediaList().size(), 2u);
  EXPECT_EQ(card.mediaList()[0], &card.drives[0]);
  EXPECT_EQ(card.mediaList()[1], &card.drives[1]);
  EXPECT_TRUE(card.isQuiescent());
}

// Reads and writes both move the latches: the Q6 read and Q7 write set them, and the Q6 write and
// Q7 read clear them.
TEST(DiskIICardSwitches, LatchesFollowTheirRegistersOnReadsAndWrites) {
  DiskIICard card(6);
  (void)card.ioRead(reg::q6On);
  card.ioWrite(reg::q7On, 0x12);
  EXPECT_TRUE(card.q6);
  EXPECT_TRUE(card.q7);
  card.ioWrite(reg::q6Off, 0x34);
  (void)card.ioRead(reg::q7Off);
  EXPECT_FALSE(card.q6);
  EXPECT_FALSE(card.q7);
  // The write latch holds the last value written, 0x34, whichever register the write went to.
  EXPECT_EQ(card.writeLatch, 0x34) << "every write lands in the write latch";

  // Drive selection reacts to a write as well as a read, and selectedDrive counts from 0.
  card.ioWrite(reg::drive2, 0);
  EXPECT_EQ(card.selectedDrive, 1);
  (void)card.ioRead(reg::drive1);
  EXPECT_EQ(card.selectedDrive, 0);

  // As in energise, register 2p+1 energises phase p and register 2p releases it, so 3 turns phase
  // 1 on and 20, masked to 4, turns phase 2 off.
  card.ioWrite(3, 0);         // phase 1 on
  (void)card.ioRead(4 | 16);  // only the low four bits count: phase 2 off
  EXPECT_EQ(card.phases, (std::array<bool, 4>{false, true, false, false}));
  // Phase 1 is energised here, yet the head stays at quarter track 0 because the motor has not
  // been started.
  EXPECT_EQ(card.headQuarterTrack[0], 0) << "the motor is off: the latches do not pull";
}

// Odd registers, motorOn (9) among them, return the bus's floating value: $FF with no bus, and
// otherwise whatever floatingBusSource gives, here 0x5A, on each of the eight.
TEST(DiskIICardSwitches, OddRegistersReadTheFloatingBus) {
  DiskIICard card(6);
  EXPECT_EQ(card.ioRead(reg::motorOn), 0xFF) << "no bus: $FF";
  SlotBus bus;
  bus.floatingBusSource = [] { return u8{0x5A}; };
  auto owned = std::make_unique<DiskIICard>(6);
  DiskIICard* inserted = owned.get();
  bus.insertCard(6, std::move(owned));
  for (u8 r : {1, 3, 5, 7, 9, 11, 13, 15}) EXPECT_EQ(inserted->ioRead(r), 0x5A) << int(r);
}

// Starting the motor first lets the phases pull the head; each pattern in turn moves it exactly
// one quarter track.
TEST(DiskIICardStepper, PhasePatternsWalkTheHeadOneQuarterTrackAtATime) {
  DiskIICard card(6);
  (void)card.ioRead(reg::motorOn);
  for (int qt = 0; qt < 8; ++qt) {
    energise(card, inwardPatterns[qt]);
    EXPECT_EQ(card.headQuarterTrack[0], qt) << "pattern " << int(inwardPatterns[qt]);
  }
  // Applying the same patterns in reverse order walks the head back to quarter track 0.
  for (int qt = 7; qt >= 0; --qt) {
    energise(card, inwardPatterns[qt]);
    EXPECT_EQ(card.headQuarterTrack[0], qt) << "back, pattern " << int(inwardPatterns[qt]);
  }
  EXPECT_EQ(card.headQuarterTrack[1], 0) << "only the selected drive's head moves";
  // After the walk back, phasePattern[0] holds 1, phase 0 alone, the last pattern applied.
  EXPECT_EQ(card.phasePattern[0], 1);
}

TEST(DiskIICardStepper, HeadStopsAtTrackZeroAndAtQuarterTrack159) {
  DiskIICard card(6);
  NoiseRecorder noise(card);
  card.noiseSink = &noise;
  (void)card.ioRead(reg::motorOn);
  // Clearing drops the motor-on event so that the checks below see only head events.
  noise.clear();

  // A pull below quarter track 0 leaves the head in place and reports "stop" to the noise sink.
  energise(card, 8);  // phase 3 alone: pulls towards quarter track -2
  EXPECT_EQ(card.headQuarterTrack[0], 0);
  EXPECT_EQ(noise.events, std::vector<std::string>{"stop"});
  energise(card, 0);
  energise(card, 4);  // phase 2 alone, exactly opposite phase 0's position: no pull
  EXPECT_EQ(card.headQuarterTrack[0], 0);

  // Four hundred inward steps would go far past the last quarter track; the head clamps at
  // maxQuarterTrack.
  for (int step = 0; step < 400; ++step) energise(card, inwardPatterns[step % 8]);
  EXPECT_EQ(card.headQuarterTrack[0], DiskIICard::maxQuarterTrack);
}

// When the opposite phases follow a step after fewer than 256 disk cycles, the head goes back to
// quarter track 0 and the step is never reported; from 256 cycles on, the step stands and its
// noise is reported.
TEST(DiskIICardStepper, OppositePhasesRightAfterAStepUndoIt) {
  struct Case {
    u64 delay;       // disk cycles between the step and the opposite phases
    int headAfter;   // quarter track after the opposite pattern
    bool stepNoise;  // the step was reported to the noise sink
  };
  // The 255 and 256 cases pin the threshold down to a single cycle.
  const Case cases[] = {{0, 0, false}, {255, 0, false}, {256, 2, true}, {1000, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    DiskIICard card(6);
    NoiseRecorder noise(card);
    card.noiseSink = &noise;
    (void)card.ioRead(reg::motorOn);
    energise(card, 2);  // phase 1: quarter track 0 -> 2
    ASSERT_EQ(card.headQuarterTrack[0], 2);
    card.tick(static_cast<int>(c.delay));
    energise(card, 10);  // phases 1 and 3
    EXPECT_EQ(card.headQuarterTrack[0], c.headAfter);
    // Releasing every phase delivers the next pattern, which is when a pending step gets reported.
    energise(card, 0);
    const bool reported =
        std::find(noise.events.begin(), noise.events.end(), "step to track 0") != noise.events.end();
    EXPECT_EQ(reported, c.stepNoise);
  }
}

// A step is reported only once the next pattern arrives: the step made at disk cycle 100 is
// reported at cycle 1100 but keeps its date of 100.
TEST(DiskIICardStepper, StepNoiseIsReportedWhenTheNextPatternArrives) {
  DiskIICard card(6);
  NoiseRecorder noise(card);
  card.noiseSink = &noise;
  (void)card.ioRead(reg::motorOn);
  noise.clear();
  card.tick(100);
  energise(card, 3);  // quarter track 1 at disk cycle 100
  EXPECT_TRUE(noise.events.empty());
  card.tick(1000);
  energise(card, 2);
  ASSERT_EQ(noise.events, std::vector<std::string>{"step to track 0"});
  EXPECT_EQ(noise.cycles[0], 100u) << "dated at the step, not at the report";
}

// While the motor is off, energised phases are only latched; starting an IWM-compatible card
// applies them at once and moves the head from 0 to 2.
TEST(DiskIICardStepper, LatchedPhasesTakeEffectWhenTheMotorStarts) {
  DiskIICard card(6);
  energise(card, 2);
  EXPECT_EQ(card.headQuarterTrack[0], 0);
  (void)card.ioRead(reg::motorOn);
  EXPECT_EQ(card.headQuarterTrack[0], 2);

  // Drive 2's head follows the latches when it is selected with the motor on.
  card.ioWrite(reg::drive2, 0);
  // With the motor running, selecting drive 2 pulls its head to the latched position too.
  EXPECT_EQ(card.headQuarterTrack[1], 2);

  // With iwmCompatible cleared, starting the motor does not apply the latched phases.
  DiskIICard plain(6);
  plain.iwmCompatible = false;
  energise(plain, 2);
  (void)plain.ioRead(reg::motorOn);
  EXPECT_EQ(plain.headQuarterTrack[0], 0) << "a plain Disk II waits for the next phase change";
}

// Stopping the motor starts a countdown of motorOffDelay() disk cycles, and the stop is dated on
// the deadline even when a single tick crosses it.
TEST(DiskIICardMotor, SwitchedOffTheMotorRunsOutItsDelayAndStopsOnTheDeadline) {
  struct Case {
    bool iwmCompatible;
    i32 delay;
  };
  for (const Case c : {Case{true, motorDelayIwm}, Case{false, motorDelayPlain}}) {
    SCOPED_TRACE(c.iwmCompatible);
    DiskIICard card(6);
    card.iwmCompatible = c.iwmCompatible;
    NoiseRecorder noise(card);
    card.noiseSink = &noise;
    EXPECT_EQ(card.motorOffDelay(), c.delay);
    (void)card.ioRead(reg::motorOn);
    card.tick(5);
    (void)card.ioRead(reg::motorOff);
    const u64 offAt = card.diskClock();
    EXPECT_EQ(card.motorOffCountdown, c.delay);
    // Ten cycles before the deadline the disk still spins; the next tick of 50,000 spans the
    // deadline.
    card.tick(c.delay - 10);
    EXPECT_TRUE(card.spinning);
    card.tick(50'000);  // spans the deadline
    EXPECT_FALSE(card.spinning);
    ASSERT_EQ(noise.events.back(), "motor off (empty)");
    EXPECT_EQ(noise.cycles.back(), offAt + static_cast<u64>(c.delay)) << "stopped exactly on the deadline";
    // The clock moves on by the full tick: offAt + (delay − 10) + 50,000.
    EXPECT_EQ(card.diskClock(), offAt + static_cast<u64>(c.delay) - 10 + 50'000);
  }
}

// A motor-off while the countdown runs does not restart it, so after 1000 cycles it stands at
// delay − 1000; a motor-on clears it, and the motor then runs for twice the delay without
// stopping.
TEST(DiskIICardMotor, MotorOnWithinTheDelayCancelsTheStop) {
  DiskIICard card(6);
  (void)card.ioRead(reg::motorOn);
  (void)card.ioRead(reg::motorOff);
  card.tick(1000);
  (void)card.ioRead(reg::motorOff);
  EXPECT_EQ(card.motorOffCountdown, motorDelayIwm - 1000) << "a second motor-off does not restart the delay";
  (void)card.ioRead(reg::motorOn);
  EXPECT_EQ(card.motorOffCountdown, 0);
  card.tick(2 * motorDelayIwm);
  EXPECT_TRUE(card.spinning);
}

// Writing 0x04 to the mode register while the motor is off sets bit 2, and a later motor-off then
// stops the motor with no countdown.
TEST(DiskIICardMotor, ModeRegisterBit2StopsTheMotorAtOnce) {
  DiskIICard card(6);
  (void)card.ioRead(reg::q6On);
  card.ioWrite(reg::q7On, 0x04);
  EXPECT_EQ(card.modeRegister, 0x04);
  (void)card.ioRead(reg::motorOn);
  (void)card.ioRead(reg::motorOff);
  EXPECT_FALSE(card.spinning);
  EXPECT_EQ(card.motorOffCountdown, 0);
}

// Reset stops the motor and reports it, clears Q6, Q7 and every phase, and leaves the head where
// it was.
TEST(DiskIICardMotor, ResetStopsTheMotorAndKeepsTheHead) {
  DiskIICard card(6);
  NoiseRecorder noise(card);
  card.noiseSink = &noise;
  (void)card.ioRead(reg::motorOn);
  energise(card, 2);
  (void)card.ioRead(reg::q6On);
  // The motor is running, so this write changes only the write latch, which keeps 0x07 through the
  // reset.
  card.ioWrite(reg::q7On, 0x07);  // motor on: not a mode write
  card.reset();
  EXPECT_EQ(noise.events.back(), "motor off (empty)");
  EXPECT_FALSE(card.spinning);
  EXPECT_FALSE(card.q6);
  EXPECT_FALSE(card.q7);
  EXPECT_EQ(card.phases, (std::array<bool, 4>{}));
  EXPECT_EQ(card.headQuarterTrack[0], 2);
  EXPECT_EQ(card.writeLatch, 0x07);

  // Only hardReset and powerOn clear the mode register; reset keeps it.
  card.modeRegister = 0x1F;
  card.reset();
  EXPECT_EQ(card.modeRegister, 0x1F) << "the reset key leaves the mode register";
  card.hardReset();
  EXPECT_EQ(card.modeRegister, 0);
  card.modeRegister = 0x1F;
  card.powerOn();
  EXPECT_EQ(card.modeRegister, 0);
}

// With Q6 set and Q7 clear, register 14 reads the status: the mode bits, plus bit 7 while the disk
// is write-protected or absent, plus bit 5 while the spindle turns.
TEST(DiskIICardRegisters, ModeStatusAndHandshake) {
  ImageFiles files;
  DiskIICard card(6);
  // Mode register: written through reg 15 with Q6 set while the motor is off.
  (void)card.ioRead(reg::q6On);
  card.ioWrite(reg::q7On, 0x0B);
  EXPECT_EQ(card.modeRegister, 0x0B);
  (void)card.ioRead(reg::q7Off);
  EXPECT_EQ(card.ioRead(reg::q7Off), 0x0B | 0x80) << "no disk: write-protected";

  ASSERT_TRUE(card.insertDisk(0, files.dos()));
  EXPECT_EQ(card.ioRead(reg::q7Off), 0x0B) << "a writable disk";
  (void)card.ioRead(reg::motorOn);
  // Q6 is still set, but the motor runs, so this write leaves the mode register as it was.
  card.ioWrite(reg::q7On, 0x00);
  EXPECT_EQ(card.modeRegister, 0x0B) << "not while the motor runs";
  (void)card.ioRead(reg::q7Off);
  EXPECT_EQ(card.ioRead(reg::q7Off), 0x0B | 0x20) << "bit 5: the spindle turns";
  // With phase 1 energised, bit 7 reads as set even though the disk is writable; with only phase 2
  // energised it clears again.
  energise(card, 2);  // phase 1 energised
  EXPECT_EQ(card.ioRead(reg::q7Off), 0x0B | 0x20 | 0x80);
  energise(card, 4);
  EXPECT_EQ(card.ioRead(reg::q7Off), 0x0B | 0x20);

  (void)card.ioRead(reg::q7On);
  // With Q7 set, reading register 12 returns the handshake register, $BF.
  EXPECT_EQ(card.ioRead(reg::q6Off), 0xBF) << "handshake with Q7 set";
}

// thirteenSectorMode chooses which boot PROM the card serves, and peekSlotRom and readSlotRom
// return the same bytes for all 256 offsets of both images, each assembled for slot 5.
TEST(DiskIICardRom, ServesTheBootPromOfTheDataPath) {
  DiskIICard card(5);
  const AssembledRom boot16 = assembleBootProm(5);
  const AssembledRom boot13 = assemble13SectorBootProm(5);
  ASSERT_TRUE(boot16.ok && boot13.ok);
  for (bool thirteen : {false, true}) {
    card.thirteenSectorMode = thirteen;
    const auto& expected = thirteen ? boot13.image : boot16.image;
    for (int offset = 0; offset < 256; ++offset) {
      u8 peeked = 0;
      ASSERT_TRUE(card.peekSlotRom(static_cast<u8>(offset), peeked));
      ASSERT_EQ(peeked, expected[static_cast<size_t>(offset)]) << offset;
      ASSERT_EQ(card.readSlotRom(static_cast<u8>(offset)), expected[static_cast<size_t>(offset)]) << offset;
    }
  }
}

// In a machine the CPU reads the boot page straight from the card's PROM
// bytes, through the page table, for as long as that gives what the card's
// readSlotRom would: the page follows the data path, and a traced slot or a
// card taken out goes back to the complete path.
TEST(DiskIICardRom, AMachineReadsTheBootPageDirectlyWhileNothingElseMustSeeIt) {
  ImageFiles files;
  Memory memory;
  auto owned = std::make_unique<DiskIICard>(6);
  DiskIICard& card = *owned;
  memory.slotBus.insertCard(6, std::move(owned));
  // expectPage checks that page $C6 of the page table points at the expected PROM page and that
  // the fast and slow reads both return its bytes.
  const auto expectPage = [&](const DiskIIProms::Page& page, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(memory.readPages[0xC6], page.data()) << "served from the page table";
    for (int offset = 0; offset < 256; ++offset) {
      const u16 address = static_cast<u16>(0xC600 + offset);
      ASSERT_EQ(memory.readFast(address), page[static_cast<size_t>(offset)]) << offset;
      ASSERT_EQ(memory.readSlow(address), page[static_cast<size_t>(offset)]) << offset;
    }
  };
  expectPage(card.proms.bootProm16, "16-sector");
  // Inserting a 13-sector image switches the card to 13-sector mode, and the page table follows
  // with the 13-sector PROM.
  ASSERT_TRUE(card.insertDisk(0, files.thirteenSector()));
  ASSERT_TRUE(card.thirteenSectorMode);
  expectPage(card.proms.bootProm13, "13-sector disk");

  // Tracing slot 6 removes the page from the table, so reads go through the bus and appear in the
  // slot's access log.
  memory.slotBus.setTracedSlots(1u << 6);
  EXPECT_EQ(memory.readPages[0xC6], nullptr);
  (void)memory.readFast(0xC612);
  ASSERT_EQ(memory.slotBus.accessLogs[6].records.size(), 1u) << "a traced read reaches the bus";
  EXPECT_EQ(memory.slotBus.accessLogs[6].records[0].address, 0xC612);
  memory.slotBus.setTracedSlots(0);
  expectPage(card.proms.bootProm13, "untraced again");

  // Once the card is taken out, the page entry goes to nullptr and the fast and slow reads agree.
  memory.slotBus.insertCard(6, nullptr);
  EXPECT_EQ(memory.readPages[0xC6], nullptr) << "the card is gone";
  EXPECT_EQ(memory.readFast(0xC600), memory.readSlow(0xC600));
}

// A CPU clock twice the nominal clock gives two CPU cycles per disk cycle: 1000 ticks make 500
// cycles, 3 more make 501.5 (clock 501, fraction 0.5), and 1 more makes 502.
TEST(DiskIICardClocks, DiskCyclesFollowTheNominalClock) {
  DiskIICard card(6);
  card.setNominalClockHz(1022727.0);
  card.setCpuClockHz(2045454.0);
  card.tick(1000);
  EXPECT_EQ(card.diskClock(), 500u);
  card.tick(3);
  EXPECT_EQ(card.diskClock(), 501u);
  EXPECT_DOUBLE_EQ(card.fractionalCycles(), 0.5);
  card.tick(1);
  EXPECT_EQ(card.diskClock(), 502u);
  EXPECT_EQ(card.motorOffDelay(), motorDelayIwm) << "the delay counts nominal cycles";

  // Fractions outside [0, 1) are refused and read back as 0.
  card.setFractionalCycles(0.25);
  EXPECT_DOUBLE_EQ(card.fractionalCycles(), 0.25);
  card.setFractionalCycles(1.0);
  EXPECT_DOUBLE_EQ(card.fractionalCycles(), 0.0) << "out of range";
  // A timing clock of 0 is ignored, and a CPU clock equal to the nominal clock gives a ratio of 1,
  // where no fraction can build up.
  card.setTimingClockHz(0);  // ignored
  card.setCpuClockHz(1022727.0);
  EXPECT_DOUBLE_EQ(card.clockRatio, 1.0);
  card.setFractionalCycles(0.25);
  EXPECT_DOUBLE_EQ(card.fractionalCycles(), 0.0) << "no fraction at a ratio of 1";
}

// At a ratio of 2, 3 × delay CPU cycles come to 1.5 × delay disk cycles, and the stop is still
// dated at disk cycle delay, counted from the motor-off at cycle 0.
TEST(DiskIICardClocks, MotorStopsOnItsDeadlineAtAClockRatio) {
  DiskIICard card(6);
  card.setNominalClockHz(1022727.0);
  card.setCpuClockHz(2045454.0);
  NoiseRecorder noise(card);
  card.noiseSink = &noise;
  (void)card.ioRead(reg::motorOn);
  (void)card.ioRead(reg::motorOff);
  card.tick(3 * motorDelayIwm);
  EXPECT_FALSE(card.spinning);
  EXPECT_EQ(noise.cycles.back(), static_cast<u64>(motorDelayIwm));
}

// The IIc-class IWM hears of the selected drive and its head whenever either changes.
class IwmRecorder final : public DiskIIIwmLink {
 public:
  // has35 stands in for an attached 3.5-inch drive; the test turns it on to show the card then
  // leaves the IWM alone.
  bool has35DriveAttached() const override { return has35; }
  // Each report is recorded in order, so the test can compare the whole sequence.
  void attach525(DiskImage* disk, int headQuarterTrack) override {
    calls.push_back({disk, headQuarterTrack});
  }
  // The defaulted == lets whole call lists be compared with EXPECT_EQ.
  struct Call {
    DiskImage* disk;
    int quarterTrack;
    bool operator==(const Call&) const = default;
  };
  bool has35 = false;
  std::vector<Call> calls;
};

TEST(DiskIICardIwm, MirrorFollowsTheSelectedDriveAndHead) {
  ImageFiles files;
  DiskIICard card(6);
  IwmRecorder iwm;
  card.iwm = &iwm;
  ASSERT_TRUE(card.insertDisk(0, files.dos()));
  (void)card.ioRead(reg::motorOn);
  energise(card, 2);
  card.ioWrite(reg::drive2, 0);
  card.homeHeads();
  card.syncIwmMirror();
  using Call = IwmRecorder::Call;
  EXPECT_EQ(iwm.calls, (std::vector<Call>{{&card.drives[0], 0},  // the swap-in
                                          {&card.drives[0], 2},  // the step
                                          {nullptr, 2},     // drive 2 (empty), head pulled by the latches
                                          {nullptr, 2},     // the selection itself
                                          {nullptr, 0}}));  // after homing
  iwm.calls.clear();
  // While a 3.5-inch drive is attached, neither syncIwmMirror nor a phase change produces a call.
  iwm.has35 = true;
  card.syncIwmMirror();
  energise(card, 4);
  EXPECT_TRUE(iwm.calls.empty()) << "a 3.5-inch drive holds the IWM";
}

// The QELP_DEBUG_DISK lines, each once until the next reset. The switch is
// read before main, so the child run of this program has it set.
TEST(DiskIICardDebugLinesChild, Report) {
  // The parent test runs this with childMarker and QELP_DEBUG_DISK set; in a normal run it skips.
  if (!std::getenv(childMarker)) GTEST_SKIP() << "runs as a child of DiskIICardDebugLines";
  ImageFiles files;
  // In a machine: the boot page reaches the card until its first read is logged.
  Memory memory;
  auto owned = std::make_unique<DiskIICard>(6);
  DiskIICard& card = *owned;
  memory.slotBus.insertCard(6, std::move(owned));
  ASSERT_TRUE(card.insertDisk(0, files.dos()));
  // Each round ends in a reset, so the second round shows whether the debug lines come back; the
  // read of $C612 is the first slot ROM read at offset $12, and the motor-on read is the first
  // soft switch access.
  for (int round = 0; round < 2; ++round) {
    (void)memory.readFast(0xC612);
    (void)memory.readFast(0xC613);
    (void)card.ioRead(reg::motorOn);
    (void)card.ioRead(reg::motorOff);
    (void)card.ioRead(reg::motorOn);
    card.tick(64);
    (void)card.ioRead(reg::q6Off);
    card.tick(32);
    (void)card.ioRead(reg::q6Off);
    card.reset();
  }
}

TEST(DiskIICardDebugLines, OncePerResetUnderQelpDebugDisk) {
  // The child's stderr carries the log lines, and a nonzero exit code fails the test with that
  // output shown.
  const auto result = runChildTest("DiskIICardDebugLinesChild.Report", {{"QELP_DEBUG_DISK", "1"}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::vector<std::string> lines;
  size_t start = 0;
  // The loop splits stderr at each newline and keeps the Disk II INFO lines other than the "Loaded
  // " ones; a last piece with no newline is dropped.
  for (size_t end; (end = result.err.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = result.err.substr(start, end - start);
    if (line.rfind("[INFO] Disk II: ", 0) == 0 && line.find("Loaded ") == std::string::npos)
      lines.push_back(line);
  }
  ImageFiles files;
  DiskImage image;
  ASSERT_TRUE(image.load(files.dos()));
  // The expected nibble line takes its value from the same image via nibbleAt, so no nibble value
  // is written into the test.
  auto nibbleLine = [&image](int position) {
    char line[96];
    std::snprintf(line, sizeof line,
                  "[INFO] Disk II: first GCR nibble served: $%02X (drive 1, track 0, pos %d)",
                  image.nibbleAt(0, position), position);
    return std::string(line);
  };
  const std::vector<std::string> firstRound = {
      "[INFO] Disk II: PROM entered (first slot ROM read at offset $12)",
      "[INFO] Disk II: first soft switch hit (low4=$9)",
      "[INFO] Disk II: motor ON (drive 1, head at quarter-track 0, disk loaded)",
      nibbleLine(2),
  };
  ASSERT_GE(lines.size(), firstRound.size()) << result.err;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), firstRound);
  // The reset re-arms them. (The logger drops an INFO line repeated within a
  // second, so only the nibble line, whose position moved on, must show.)
  EXPECT_EQ(std::count(lines.begin(), lines.end(), nibbleLine(5)), 1) << result.err;
  // Each round can add at most the four lines of the first round, since the logger drops some
  // repeats.
  EXPECT_LE(lines.size(), 2 * firstRound.size());
}

}  // namespace
