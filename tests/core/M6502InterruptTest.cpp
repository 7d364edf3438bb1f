// IRQ and NMI, the resets, the run loop and the debug hook.

#include <gtest/gtest.h>

#include "CpuTestBus.h"

namespace {

constexpr CpuKind nmos = cpuKindNmos6502;
constexpr CpuKind cmos = cpuKind65C02;
constexpr u8 flagI = 0x04, flagD = 0x08;

constexpr u16 nmiHandler = 0x6000;
constexpr u16 irqHandler = 0x5000;

// NOPs at $0300 onwards, NMI handler at $6000 and IRQ handler at $5000 (each
// a NOP then RTI), reset vector $0400; I clear.
struct InterruptRig : CpuRig {
  explicit InterruptRig(CpuKind kind = nmos) : CpuRig(kind) {
    bus.poke(0xFFFA, {0x00, 0x60, 0x00, 0x04, 0x00, 0x50});
    bus.poke(nmiHandler, {0xEA, 0x40});
    bus.poke(irqHandler, {0xEA, 0x40});
    cpu.P = 0x20;
    load(0x0300, {0xEA, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA});
  }
};

struct HookEvent {
  char kind;  // 'A' afterInstruction, 'I' onInterrupt
  u16 pcBefore;
  int cycles;
  u16 pcAfter;
  friend bool operator==(const HookEvent&, const HookEvent&) = default;
};

std::ostream& operator<<(std::ostream& out, const HookEvent& e) {
  return out << e.kind << " from $" << std::hex << e.pcBefore << " to $" << e.pcAfter << std::dec << " in "
             << e.cycles;
}

class RecordingHook final : public TestCpuHook {
 public:
  std::vector<u16> asked;          // PCs given to beforeInstruction
  std::vector<HookEvent> events;   // after each step
  int stopBeforeCall = -1;         // beforeInstruction returns true on this call (0-based)
  bool stopRunAfterFirst = false;  // afterInstruction calls stop the first time

  bool beforeInstruction(u16 pc) override {
    asked.push_back(pc);
    return static_cast<int>(asked.size()) - 1 == stopBeforeCall;
  }
  void afterInstruction(TestCpu& cpu, u16 pcBefore, int cycles) override {
    events.push_back({'A', pcBefore, cycles, cpu.PC});
    if (stopRunAfterFirst && events.size() == 1) cpu.stop();
  }
  void onInterrupt(TestCpu& cpu, u16 pcBefore, int cycles) override {
    events.push_back({'I', pcBefore, cycles, cpu.PC});
  }
};

TEST(Irq, RaisedDuringAnInstructionIsTakenBeforeTheNext) {
  InterruptRig rig;
  rig.load(0x0300, {0x8D, 0xF0, 0xC0, 0xEA});  // STA $C0F0 raises slot 1's line
  rig.bus.onWrite = [&](u16 addr, u8) {
    if (addr == 0xC0F0) rig.cpu.setIrqSource(1, true);
  };
  rig.step();
  EXPECT_EQ(rig.cpu.PC, 0x0303);
  rig.step();
  EXPECT_EQ(rig.cpu.PC, irqHandler + 1) << "entry and the handler's first instruction";
  EXPECT_EQ(rig.bus.ram[0x01FF], 0x03);
  EXPECT_EQ(rig.bus.ram[0x01FE], 0x03);
  EXPECT_EQ(rig.bus.ram[0x01FD], 0x20) << "pushed P: B clear, bit 5 set";
  EXPECT_TRUE(rig.cpu.P & flagI);
}

TEST(Irq, WaitsWhileMaskedAndIsCancelledByDroppingTheLine) {
  InterruptRig rig;
  rig.cpu.P = 0x24;
  rig.cpu.setIrqSource(2, true);
  rig.step();
  EXPECT_EQ(rig.cpu.PC, 0x0301) << "masked";
  rig.cpu.setIrqSource(2, false);
  rig.cpu.P = 0x20;
  rig.step();
  EXPECT_EQ(rig.cpu.PC, 0x0302) << "the line dropped before the step";
  EXPECT_EQ(rig.cpu.irqSources.load(), 0u);
}

TEST(Irq, SourcesAreTakenModulo32) {
  InterruptRig rig;
  rig.cpu.setIrqSource(40, true);
  EXPECT_EQ(rig.cpu.irqSources.load(), 1u << 8);
  rig.cpu.setIrqSource(8, false);
  EXPECT_EQ(rig.cpu.irqSources.load(), 0u);
}

TEST(Nmi, WinsOverIrqWhichFollowsAfterTheHandlerReturns) {
  InterruptRig rig;
  rig.bus.poke(nmiHandler, {0x40});  // RTI at once
  rig.cpu.setIrqSource(0, true);
  rig.cpu.triggerNmi();
  rig.step();  // NMI entry, then its RTI
  EXPECT_EQ(rig.cpu.PC, 0x0300);
  EXPECT_EQ(rig.cpu.nmiPending, 0u);
  rig.step();  // the IRQ, still asserted
  EXPECT_EQ(rig.cpu.PC, irqHandler + 1);
}

TEST(Nmi, IsAnEdgeTakenEvenWhenMasked) {
  InterruptRig rig;
  rig.cpu.P = 0x24;
  rig.cpu.triggerNmi();
  rig.cpu.triggerNmi();
  rig.step();
  EXPECT_EQ(rig.cpu.PC, nmiHandler + 1);
  rig.step();  // the handler's RTI
  EXPECT_EQ(rig.cpu.PC, 0x0300);
  rig.step();
  EXPECT_EQ(rig.cpu.PC, 0x0301) << "two triggers before a step make one NMI";
}

// Entry: pushes at in-flight 2, 3 and 4, the vector at 5 and 6; the clock
// moves by 7 before the handler's first instruction, so that instruction is
// stamped 7 cycles later.
TEST(InterruptEntry, AccessesAndCycleReportWithoutHook) {
  InterruptRig rig(cmos);
  rig.cpu.P = 0x28;  // D set: the 65C02 clears it on entry
  rig.bus.clock = 100;
  rig.cpu.setIrqSource(5, true);
  const std::vector<BusAccess> accesses = rig.step();
  ASSERT_EQ(accesses.size(), 6u);
  const int wantInFlight[] = {2, 3, 4, 5, 6};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(accesses[i].inFlight, wantInFlight[i]) << describe(accesses[i]);
  EXPECT_EQ(accesses[5].addr, irqHandler);
  EXPECT_EQ(accesses[5].cycle, 107u) << "the handler's opcode fetch";
  EXPECT_EQ(rig.cpu.cycles, 7 + 2);
  EXPECT_EQ(rig.bus.clock, 109u);
  EXPECT_FALSE(rig.cpu.P & flagD);
  EXPECT_FALSE(rig.cpu.tookInterrupt);
  EXPECT_EQ(rig.bus.interruptCalls, "E");
  EXPECT_EQ(rig.bus.interruptCallsAt, std::vector<size_t>{3}) << "after the pushes, before the vector";
}

TEST(InterruptEntry, NmosKeepsDecimalMode) {
  InterruptRig rig(nmos);
  rig.cpu.P = 0x28;
  rig.cpu.triggerNmi();
  rig.step();
  EXPECT_TRUE(rig.cpu.P & flagD);
}

TEST(InterruptEntry, WithAHookTheEntryIsAStepOfItsOwn) {
  InterruptRig rig;
  RecordingHook hook;
  rig.cpu.debugHook = &hook;
  rig.cpu.setIrqSource(0, true);
  EXPECT_EQ(rig.cpu.run(8), 7 + 2);
  const std::vector<HookEvent> want = {{'I', 0x0300, 7, irqHandler}, {'A', irqHandler, 2, irqHandler + 1}};
  EXPECT_EQ(hook.events, want);
  EXPECT_EQ(hook.asked, (std::vector<u16>{0x0300, irqHandler}));
  EXPECT_FALSE(rig.cpu.tookInterrupt);
}

TEST(InterruptEntry, DirectStepWithAHookReportsSevenAndTheMark) {
  InterruptRig rig;
  RecordingHook hook;
  rig.cpu.debugHook = &hook;
  rig.cpu.triggerNmi();
  rig.step();
  EXPECT_EQ(rig.cpu.cycles, 7);
  EXPECT_TRUE(rig.cpu.tookInterrupt);
  EXPECT_EQ(rig.cpu.PC, nmiHandler);
  EXPECT_EQ(rig.bus.clock, 7u);
}

// The IIc interrupt-mapping stack lives in Memory; the CPU calls its push at
// every entry and its pop at every RTI, after P and PC are pulled. Five
// nested BRKs make five pushes, then five pops.
TEST(InterruptMapping, NestedEntriesAndReturnsCallThroughInOrder) {
  CpuRig rig(nmos);
  rig.bus.poke(0xFFFE, {0x00, 0x50});
  // Handler: count the depth in $10; below 5 nest another BRK, then RTI.
  rig.bus.poke(0x5000, {0xE6, 0x10, 0xA5, 0x10, 0xC9, 0x05, 0xB0, 0x02, 0x00, 0xEA, 0x40});
  rig.load(0x0300, {0x00, 0xEA, 0xEA});
  std::string calls;
  for (int i = 0; i < 200 && rig.cpu.PC != 0x0302; ++i) {
    rig.bus.log.clear();
    const size_t before = rig.bus.interruptCalls.size();
    rig.cpu.step();
    if (rig.bus.interruptCalls.size() > before && rig.bus.interruptCalls.back() == 'R') {
      EXPECT_EQ(rig.bus.interruptCallsAt.back(), 4u) << "after the fetch and the three pulls";
    }
  }
  EXPECT_EQ(rig.cpu.PC, 0x0302);
  EXPECT_EQ(rig.bus.ram[0x0010], 5);
  EXPECT_EQ(rig.bus.interruptCalls, "EEEEERRRRR");
}

TEST(Resets, ResetKeepsRegistersAndLowersTheStackWithoutWriting) {
  for (const CpuKind kind : {nmos, cmos}) {
    InterruptRig rig(kind);
    rig.cpu.A = 1;
    rig.cpu.X = 2;
    rig.cpu.Y = 3;
    rig.cpu.SP = 0x01;
    rig.cpu.P = 0x28;
    rig.cpu.setIrqSource(4, true);
    rig.cpu.triggerNmi();
    rig.bus.log.clear();
    rig.cpu.reset();
    EXPECT_EQ(rig.cpu.SP, 0xFE);
    EXPECT_EQ(rig.cpu.A + rig.cpu.X + rig.cpu.Y, 6);
    EXPECT_EQ(rig.cpu.irqSources.load(), 1u << 4);
    EXPECT_EQ(rig.cpu.nmiPending, 0u);
    EXPECT_TRUE(rig.cpu.P & flagI);
    EXPECT_EQ(static_cast<bool>(rig.cpu.P & flagD), kind == nmos);
    EXPECT_EQ(rig.cpu.PC, 0x0400);
    for (const BusAccess& access : rig.bus.log) EXPECT_FALSE(access.write);
  }
}

TEST(Resets, PowerOnSetsTheStartValues) {
  InterruptRig rig;
  rig.cpu.A = rig.cpu.X = rig.cpu.Y = 9;
  rig.cpu.SP = 0x10;
  rig.cpu.P = 0xFF;
  rig.cpu.setIrqSource(1, true);
  rig.cpu.powerOn();
  EXPECT_EQ(rig.cpu.P, 0x24);
  EXPECT_EQ(rig.cpu.SP, 0xFF);
  EXPECT_EQ(rig.cpu.A | rig.cpu.X | rig.cpu.Y, 0);
  EXPECT_EQ(rig.cpu.PC, 0x0400);
  EXPECT_EQ(rig.cpu.irqSources.load(), 2u) << "the lines belong to the cards";
}

TEST(Construction, StartsFromTheResetVectorOrF800WithoutMemory) {
  CpuTestBus bus;
  bus.poke(0xFFFC, {0x34, 0x12});
  TestCpu cpu(&bus);
  EXPECT_EQ(cpu.PC, 0x1234);
  EXPECT_EQ(cpu.P, 0x24);
  EXPECT_EQ(cpu.kind, cmos);
  TestCpu detached(nullptr);
  EXPECT_EQ(detached.PC, 0xF800);
  EXPECT_EQ(detached.currentCycle(), 0u);
}

TEST(Run, BudgetsAndStops) {
  InterruptRig rig;
  EXPECT_EQ(rig.cpu.run(0), 0);
  EXPECT_EQ(rig.cpu.PC, 0x0300);
  rig.load(0x0300, {0xAD, 0x00, 0x20, 0xEA, 0xEA});  // LDA $2000 (4 cycles)
  EXPECT_EQ(rig.cpu.run(1), 4) << "one whole step";
  EXPECT_EQ(rig.cpu.run(3), 4) << "two NOPs overshoot by one";
  EXPECT_EQ(rig.cpu.PC, 0x0305);

  // A card taking the bus stops the run after the current step.
  rig.load(0x0300, {0x8D, 0xF0, 0xC0, 0xEA});
  rig.bus.onWrite = [&](u16, u8) { rig.cpu.stop(); };
  EXPECT_EQ(rig.cpu.run(1000), 4);
  EXPECT_FALSE(rig.cpu.running);
}

TEST(Run, HookCanRefuseTheFirstInstructionOrStopTheRun) {
  InterruptRig rig;
  RecordingHook refusing;
  refusing.stopBeforeCall = 0;
  rig.cpu.debugHook = &refusing;
  EXPECT_EQ(rig.cpu.run(100), 0);
  EXPECT_EQ(rig.cpu.PC, 0x0300);
  EXPECT_TRUE(refusing.events.empty());

  RecordingHook stopping;
  stopping.stopRunAfterFirst = true;
  rig.cpu.debugHook = &stopping;
  EXPECT_EQ(rig.cpu.run(100), 2);
  EXPECT_EQ(stopping.events, (std::vector<HookEvent>{{'A', 0x0300, 2, 0x0301}}));
}

TEST(Run, HookSeesHaltedStepsAsTwoCycleInstructions) {
  InterruptRig rig;
  rig.load(0x0300, {0x02});  // a jam
  RecordingHook hook;
  rig.cpu.debugHook = &hook;
  EXPECT_EQ(rig.cpu.run(5), 3 + 2);
  const std::vector<HookEvent> want = {{'A', 0x0300, 3, 0x0300}, {'A', 0x0300, 2, 0x0300}};
  EXPECT_EQ(hook.events, want);
}

}  // namespace
