// The debugger on a real CPU and Memory: breakpoint stops and resumes,
// ignore counts and interrupts, single steps, raster windows, conditions,
// watchpoints (read-modify-write included), run-to requests and the profile.

#include "control/Debugger.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ControllerTestSupport.h"

namespace {

using qelp::StopReason;
using qelp::test::loadProgram;
using qelp::test::makeController;

// LDX #0; loop: INX; JMP loop
const std::vector<u8> countingLoop = {0xA2, 0x00, 0xE8, 0x4C, 0x02, 0x03};
// Address of INX in countingLoop: LDX #0 takes $0300-$0301.
constexpr u16 loopInx = 0x0302;

// The bank that stops report for code and data in main RAM.
const BankId mainBank{BankId::main, 0, 0};

// A stop sets runState back to 0, so each frame must set it to 1 again or runFrame would not
// resume.
void runOneFrame(EmulationController& c) {
  c.setRunState(1);
  c.runFrame();
}

// For the tests that compare the debugger on its instruction filter with the
// debugger seeing every instruction (a history puts it there): arms that
// mode, runs `frames` frames with an NMI before each one in `nmiFrames`, and
// returns record() after each.
template <class Record>
auto recordFrames(EmulationController& c, bool everyInstruction, int frames,
                  std::initializer_list<int> nmiFrames, Record record) {
  // The history, even at depth 4, makes the debugger see every instruction and drops the
  // instruction filter. refreshDebuggerHooks must follow so the CPU picks up the change, and the
  // EXPECT checks that it did.
  qelp::Debugger& dbg = *c.debugger;
  if (everyInstruction) dbg.setHistory(true, 4);
  c.refreshDebuggerHooks();
  EXPECT_EQ(dbg.instructionFilter() == nullptr, everyInstruction);
  std::vector<decltype(record())> records;
  for (int frame = 0; frame < frames; ++frame) {
    // The NMI is raised before its frame, so it is taken at that frame's first instruction
    // boundary.
    if (std::find(nmiFrames.begin(), nmiFrames.end(), frame) != nmiFrames.end()) c.cpu.triggerNmi();
    runOneFrame(c);
    records.push_back(record());
  }
  return records;
}

// Each frame ends either at a stop or when its cycle budget is spent. A breakpoint stops before
// its instruction runs, and resuming runs that instruction exactly once.
TEST(Debugger, BreakpointStopsAndResumeRunsTheInstructionOnce) {
  auto c = makeController();
  ASSERT_TRUE(c);
  loadProgram(*c, 0x0300, countingLoop);
  c->debugger->addBreakpoint(loopInx);
  c->refreshDebuggerHooks();

  runOneFrame(*c);
  const qelp::StopRecord& stop = c->debugger->stopRecord();
  EXPECT_EQ(stop.reason, StopReason::breakpoint);
  EXPECT_EQ(stop.pc, loopInx);
  EXPECT_EQ(stop.pcBank, mainBank);
  EXPECT_EQ(c->runState.load(), 0) << "a stop pauses the machine";
  EXPECT_EQ(c->cpu.PC, loopInx);
  EXPECT_EQ(c->cpu.X, 0) << "the instruction at the breakpoint has not run";

  // An uncleared stop keeps the CPU from running at all.
  const u64 cycles = c->memory.cycleCounter;
  // While the stop is uncleared, cpu.run returns 0 cycles and the clock does not advance.
  EXPECT_EQ(c->cpu.run(10'000), 0);
  EXPECT_EQ(c->memory.cycleCounter, cycles);

  // Resuming clears the stop: INX runs once, JMP returns to it, and the next arrival stops again,
  // which makes 2 hits.
  runOneFrame(*c);
  EXPECT_EQ(c->debugger->stopRecord().reason, StopReason::breakpoint);
  EXPECT_EQ(c->cpu.PC, loopInx);
  EXPECT_EQ(c->cpu.X, 1) << "resuming ran INX once, then stopped at the next arrival";
  EXPECT_EQ(c->debugger->breakpointRecord(loopInx).hits, 2u);
}

// With only breakpoints armed the CPU asks the debugger at their addresses
// alone; with anything that watches every instruction (here the history) it
// asks at each one. Both must stop at the same instructions and cycles and
// count the same hits, an NMI in the middle included.
TEST(Debugger, BreakpointsStopAlikeWhetherOrNotEveryInstructionIsSeen) {
  // Defaulted == compares every field, so the filtered mode and the every-instruction mode must
  // agree exactly, cycles included.
  struct Stop {
    i32 reason;
    u16 pc;
    u64 cycle;
    u8 x;
    u64 plainHits;
    u64 bankedHits;
    bool operator==(const Stop&) const = default;
  };
  auto stopsWith = [](bool everyInstruction) {
    auto c = makeController();
    // CLI; loop: INX; NOP; JMP loop
    loadProgram(*c, 0x0300, {0x58, 0xE8, 0xEA, 0x4C, 0x01, 0x03});
    qelp::Debugger& dbg = *c->debugger;
    dbg.addBreakpoint(0x0302);
    // An ignore count of 2 makes the third arrival at the NOP stop, after INX has run three times,
    // so X = 3.
    dbg.breakpointRecord(0x0302).ignoreCount = 2;
    dbg.addBankedBreakpoint(0x0303, mainBank);
    dbg.breakpointRecord(0x0303, mainBank).ignoreCount = 4;
    // Adding and removing a banked breakpoint at an address that already has a plain one must
    // leave the plain one armed.
    dbg.addBankedBreakpoint(0x0302, mainBank);  // gone again: the plain one keeps the address
    dbg.removeBankedBreakpoint(0x0302, mainBank);
    // Eight frames, with an NMI before frame 3. The test ROM's handler counts NMIs at $10, checked
    // below.
    const std::vector<Stop> stops = recordFrames(*c, everyInstruction, 8, {3}, [&] {
      const qelp::StopRecord& stop = dbg.stopRecord();
      return Stop{stop.reason,
                  stop.pc,
                  c->memory.cycleCounter,
                  c->cpu.X,
                  dbg.breakpointRecord(0x0302).hits,
                  dbg.breakpointRecord(0x0303, mainBank).hits};
    });
    EXPECT_EQ(c->memory.peek(qelp::test::nmiCount), 1);
    return stops;
  };
  const std::vector<Stop> filtered = stopsWith(false);
  const std::vector<Stop> everyOne = stopsWith(true);
  EXPECT_EQ(filtered, everyOne);
  ASSERT_EQ(filtered.size(), 8u);
  EXPECT_EQ(filtered[0].pc, 0x0302) << "the third arrival at $0302 stops first";
  EXPECT_EQ(filtered[0].x, 3);
  EXPECT_EQ(filtered[0].reason, StopReason::breakpoint);
}

// Watchpoints need no instruction boundaries: the CPU runs on, and only the
// watched pages take the slow path. The stops must be the ones the debugger
// makes when it sees every instruction: the same instructions (an interrupt
// entry's pushes and vector read stop at the address interrupted), values,
// cycles and hit counts (a read-modify-write's two writes are one hit).
TEST(Debugger, WatchpointsStopAlikeWhetherOrNotEveryInstructionIsSeen) {
  // Both runs must agree on every stop's address, value and clock, and on each hit count.
  struct Stop {
    i32 reason;
    u16 pc, dataAddress;
    u8 value;
    u64 cycle;
    u64 hits2000, hits2001;
    bool operator==(const Stop&) const = default;
  };
  auto stopsWith = [](bool everyInstruction) {
    auto c = makeController();
    // CLI; loop: INX; STX $2000; INC $2001; LDA $2002; JMP loop
    loadProgram(*c, 0x0300,
                {0x58, 0xE8, 0x8E, 0x00, 0x20, 0xEE, 0x01, 0x20, 0xAD, 0x02, 0x20, 0x4C, 0x01, 0x03});
    qelp::Debugger& dbg = *c->debugger;
    // Kind 2 watches writes and kind 1 reads, as the stops asserted below show. INC's two writes
    // to $2001 must count as a single hit against its ignore count.
    dbg.addWatchpoint(0x2000, 2);
    dbg.watchpointRecord(0x2000).ignoreCount = 2;
    dbg.addWatchpoint(0x2001, 2);
    dbg.watchpointRecord(0x2001).ignoreCount = 3;
    dbg.addWatchpoint(0x2002, 1);
    dbg.watchpointRecord(0x2002).ignoreCount = 5;
    // Write watches over the whole stack page catch the NMI entry's pushes.
    for (u16 address = 0x0100; address <= 0x01FF; ++address) dbg.addWatchpoint(address, 2);
    // The NMI entry's vector read is also watched, so it must stop at the interrupted address as
    // well.
    dbg.addWatchpoint(0xFFFA, 1);  // the NMI vector
    // Sixteen frames, with NMIs before frames 4 and 11.
    const std::vector<Stop> stops = recordFrames(*c, everyInstruction, 16, {4, 11}, [&] {
      const qelp::StopRecord& stop = dbg.stopRecord();
      return Stop{stop.reason,
                  stop.pc,
                  stop.dataAddress,
                  stop.value,
                  c->memory.cycleCounter,
                  dbg.watchpointRecord(0x2000).hits,
                  dbg.watchpointRecord(0x2001).hits};
    });
    EXPECT_EQ(c->memory.peek(qelp::test::nmiCount), 2);
    return stops;
  };
  const std::vector<Stop> filtered = stopsWith(false);
  const std::vector<Stop> everyOne = stopsWith(true);
  EXPECT_EQ(filtered, everyOne);
  ASSERT_EQ(filtered.size(), 16u);
  EXPECT_EQ(filtered[0].reason, StopReason::writeWatch);
  // stop.pc is the instruction that made the access, here STX at $0302.
  EXPECT_EQ(filtered[0].pc, 0x0302) << "the third write to $2000 stops first";
  const auto pushStop = std::find_if(filtered.begin(), filtered.end(),
                                     [](const Stop& s) { return (s.dataAddress >> 8) == 0x01; });
  ASSERT_NE(pushStop, filtered.end()) << "the NMI's pushes stop";
  // $0301-$030B spans the loop's instructions, so the push stop is reported at the program address
  // the NMI interrupted, not in the handler.
  EXPECT_TRUE(pushStop->pc >= 0x0301 && pushStop->pc <= 0x030B) << "at the address interrupted";
}

TEST(Debugger, IgnoreCountSkipsTheFirstHits) {
  // Each arrival before the stop runs INX once, so the stop comes on arrival ignore + 1 with X
  // equal to ignore.
  for (u32 ignore : {0u, 1u, 2u}) {
    auto c = makeController();
    loadProgram(*c, 0x0300, countingLoop);
    c->debugger->addBreakpoint(loopInx);
    c->debugger->breakpointRecord(loopInx).ignoreCount = ignore;
    c->refreshDebuggerHooks();
    runOneFrame(*c);
    EXPECT_EQ(c->debugger->stopRecord().reason, StopReason::breakpoint) << ignore;
    EXPECT_EQ(c->cpu.X, ignore) << "stops on arrival " << ignore + 1;
    runOneFrame(*c);
    // Once the ignore count is used up, the very next arrival stops.
    EXPECT_EQ(c->cpu.X, ignore + 1) << "and on every later arrival";
  }
}

TEST(Debugger, InterruptAtTheArrivalTakesTheHitBack) {
  auto c = makeController();
  // CLI; loop: NOP; JMP loop
  loadProgram(*c, 0x0300, {0x58, 0xEA, 0x4C, 0x01, 0x03});
  qelp::Debugger& dbg = *c->debugger;
  dbg.addBreakpoint(0x0301);
  dbg.breakpointRecord(0x0301).ignoreCount = 1;
  c->refreshDebuggerHooks();

  // Runs CLI alone, leaving PC at the breakpoint with IRQs enabled.
  ASSERT_GT(c->cpu.run(1), 0);  // CLI
  ASSERT_EQ(c->cpu.PC, 0x0301);
  // With the IRQ line held, the next boundary enters the handler instead of running the NOP.
  c->cpu.setIrqSource(0, true);
  ASSERT_GT(c->cpu.run(1), 0);  // the arrival counts a hit, then the IRQ replaces the NOP
  c->cpu.setIrqSource(0, false);
  EXPECT_EQ(c->cpu.PC, qelp::test::irqHandler);
  // The NOP never ran, so counting that arrival would use up the ignore count for nothing.
  EXPECT_EQ(dbg.breakpointRecord(0x0301).hits, 0u) << "the hit was taken back";

  while (c->cpu.PC != 0x0301) ASSERT_GT(c->cpu.run(1), 0);  // handler and RTI
  EXPECT_EQ(c->memory.peek(qelp::test::irqCount), 1);
  // With ignore count 1 this first real hit does not stop.
  ASSERT_GT(c->cpu.run(1), 0) << "the arrival after RTI is again a first hit";
  EXPECT_EQ(dbg.breakpointRecord(0x0301).hits, 1u);
  EXPECT_EQ(dbg.stopRecord().reason, StopReason::none);

  ASSERT_GT(c->cpu.run(1), 0);  // JMP
  // After JMP, the second real arrival passes the ignore count. run returns 0 because nothing
  // executed.
  EXPECT_EQ(c->cpu.run(1), 0) << "the second real arrival stops";
  EXPECT_EQ(dbg.stopRecord().reason, StopReason::breakpoint);
}

// The first frame stops at INX with X = 0.
TEST(Debugger, PassOnceSurvivesAnInterruptInPlaceOfItsInstruction) {
  auto c = makeController();
  loadProgram(*c, 0x0300, countingLoop);
  c->debugger->addBreakpoint(loopInx);
  c->refreshDebuggerHooks();
  runOneFrame(*c);
  ASSERT_EQ(c->cpu.X, 0);

  // With an NMI pending at the resume, the handler runs in place of INX. The one-time pass must
  // still be there when RTI returns to $0302.
  c->cpu.triggerNmi();
  runOneFrame(*c);
  EXPECT_EQ(c->memory.peek(qelp::test::nmiCount), 1) << "the NMI was taken at the resume";
  EXPECT_EQ(c->debugger->stopRecord().reason, StopReason::breakpoint);
  EXPECT_EQ(c->cpu.X, 1) << "after the handler INX ran without stopping, then the next arrival stopped";
  // The pass is used up by INX, so no entry is left behind.
  EXPECT_TRUE(c->debugger->passOnceEntries().empty());
}

TEST(Debugger, ManualStepsCountHitsButNeverStop) {
  auto c = makeController();
  loadProgram(*c, 0x0300, countingLoop);
  c->debugger->addBreakpoint(loopInx);
  c->refreshDebuggerHooks();

  // requestSteps(1) makes runFrame execute one instruction and then pause.
  c->requestSteps(1);
  c->runFrame();  // LDX
  ASSERT_EQ(c->cpu.PC, loopInx);
  c->requestSteps(1);
  c->runFrame();  // INX, stepped onto the breakpoint
  EXPECT_EQ(c->cpu.X, 1);
  // Stepping onto and through a breakpoint counts its hit but never stops.
  EXPECT_EQ(c->debugger->stopRecord().reason, StopReason::none);
  EXPECT_EQ(c->debugger->breakpointRecord(loopInx).hits, 1u);
  EXPECT_EQ(c->runState.load(), 0) << "stepping falls back to paused";

  // Stop at the breakpoint, then step from it: the stop is cleared and the
  // step counts no second hit.
  runOneFrame(*c);
  ASSERT_EQ(c->debugger->stopRecord().reason, StopReason::breakpoint);
  const u64 hits = c->debugger->breakpointRecord(loopInx).hits;
  // Stepping from a stop clears it and runs INX to $0303, without counting the arrival a second
  // time.
  c->requestSteps(1);
  c->runFrame();
  EXPECT_EQ(c->debugger->stopRecord().reason, StopReason::none);
  EXPECT_EQ(c->cpu.PC, 0x0303);
  EXPECT_EQ(c->debugger->breakpointRecord(loopInx).hits, hits);
}

TEST(Debugger, RasterWindowMayWrapAroundTheFrame) {
  auto c = makeController();
  qelp::Debugger& dbg = *c->debugger;
  dbg.addBreakpoint(0x0400);
  qelp::BreakpointRecord& rec = dbg.breakpointRecord(0x0400);
  rec.windowOn = true;
  rec.firstLine = 200;
  // firstLine > lastLine and firstColumn > lastColumn make both ranges wrap. Lines run 200..261
  // then 0..50, and columns run 60..64 then 0..5.
  rec.lastLine = 50;
  rec.firstColumn = 60;
  rec.lastColumn = 5;
  struct Case {
    u64 line, column;
    bool stops;
  };
  const Case cases[] = {{0, 0, true},    {50, 64, true}, {51, 0, false}, {120, 2, false}, {199, 63, false},
                        {200, 61, true}, {261, 5, true}, {10, 6, false}, {10, 59, false}};
  for (const Case& k : cases) {
    // 17030 = 262 lines × 65 cycles, so three whole frames are added and the position within the
    // frame is line × 65 + column.
    c->memory.cycleCounter = 17030 * 3 + k.line * 65 + k.column;
    EXPECT_EQ(dbg.beforeInstruction(0x0400), k.stops) << "line " << k.line << " column " << k.column;
    // Cleared so each case starts without a previous stop.
    dbg.clearStop();
  }
}

TEST(Debugger, RegisterConditionNeedsTheConditionCpu) {
  auto c = makeController();
  loadProgram(*c, 0x0300, countingLoop);
  c->debugger->addBreakpoint(loopInx);
  c->debugger->setBreakpointCondition(loopInx, {}, qelp::BreakCondition{1, 0, 5, 0xFF});  // X = 5
  c->refreshDebuggerHooks();
  runOneFrame(*c);
  // Restarting at $0300 runs LDX #0 again. With conditionCpu set, the arrival at INX stops while X
  // is already 5, before INX runs.
  EXPECT_EQ(c->debugger->stopRecord().reason, StopReason::none) << "without registers a condition is false";

  c->cpu.PC = 0x0300;
  c->debugger->conditionCpu = &c->cpu;
  runOneFrame(*c);
  EXPECT_EQ(c->debugger->stopRecord().reason, StopReason::breakpoint);
  EXPECT_EQ(c->cpu.X, 5);
}

TEST(Debugger, ReadModifyWriteStopsOnceWithTheSecondValue) {
  // INC $2000; loop: JMP loop
  const std::vector<u8> program = {0xEE, 0x00, 0x20, 0x4C, 0x03, 0x03};
  auto c = makeController();
  loadProgram(*c, 0x0300, program);
  c->memory.mainRam[0x2000] = 0x41;
  // Kind 2 is the write watch that INC triggers.
  c->debugger->addWatchpoint(0x2000, 2);
  c->refreshDebuggerHooks();
  runOneFrame(*c);
  const qelp::StopRecord& stop = c->debugger->stopRecord();
  EXPECT_EQ(stop.reason, StopReason::writeWatch);
  EXPECT_EQ(stop.pc, 0x0300);
  EXPECT_EQ(stop.dataAddress, 0x2000);
  EXPECT_EQ(stop.dataBank, mainBank);
  // The stop keeps the second write's value and is raised once the instruction has finished.
  EXPECT_EQ(stop.value, 0x42) << "the NMOS part writes the old value, then the new one";
  EXPECT_EQ(c->cpu.PC, 0x0303) << "the CPU finished the instruction";
  EXPECT_EQ(c->debugger->watchpointRecord(0x2000).hits, 1u) << "one instruction, one hit";

  // Only the first write satisfies the value condition: the stop is withdrawn.
  auto d = makeController();
  loadProgram(*d, 0x0300, program);
  d->memory.mainRam[0x2000] = 0x41;
  d->debugger->addWatchpoint(0x2000, 2);
  qelp::BreakpointRecord& rec = d->debugger->watchpointRecord(0x2000);
  rec.valueConditionOn = true;
  // The operand matches only the old value that INC writes first. The second write, 0x42, no
  // longer matches, so the provisional stop is dropped.
  rec.valueOp = 0;
  rec.valueOperand = 0x41;
  d->refreshDebuggerHooks();
  runOneFrame(*d);
  EXPECT_EQ(d->debugger->stopRecord().reason, StopReason::none);
  // Run state 1 shows the machine was never paused.
  EXPECT_EQ(d->runState.load(), 1);
  EXPECT_EQ(d->memory.peek(0x2000), 0x42);
}

TEST(Debugger, ReadAndWriteWatchesOnOneAddress) {
  // LDA $2000; STA $2001; STA $2000; loop: JMP loop
  auto c = makeController();
  loadProgram(*c, 0x0300, {0xAD, 0x00, 0x20, 0x8D, 0x01, 0x20, 0x8D, 0x00, 0x20, 0x4C, 0x09, 0x03});
  c->memory.mainRam[0x2000] = 0x99;
  // Kind 3 watches reads and writes in a single record, which the list shows as one entry.
  c->debugger->addWatchpoint(0x2000, 3);
  c->refreshDebuggerHooks();
  ASSERT_EQ(c->debugger->listWatchpoints().size(), 1u);

  struct Expect {
    i32 reason;
    u16 pc, pcAfter;
  };
  // The LDA is at $0300, STA $2001 at $0303, STA $2000 at $0306 and JMP at $0309. STA $2001 is not
  // watched. The second frame resumes after the read stop and stops at the write, with A still
  // holding the 0x99 it loaded.
  for (const Expect& e :
       {Expect{StopReason::readWatch, 0x0300, 0x0303}, Expect{StopReason::writeWatch, 0x0306, 0x0309}}) {
    runOneFrame(*c);
    const qelp::StopRecord& stop = c->debugger->stopRecord();
    EXPECT_EQ(stop.reason, e.reason);
    EXPECT_EQ(stop.pc, e.pc) << "the instruction that made the access";
    EXPECT_EQ(stop.value, 0x99);
    EXPECT_EQ(c->cpu.PC, e.pcAfter) << "which has run to its end";
  }
}

TEST(Debugger, WatchedAccessOfACardCpu) {
  auto c = makeController();
  qelp::test::ScriptedCard* card = qelp::test::insertScripted(*c, 4);
  card->ownsBus = true;
  int steps = 0;
  // Each card step advances the clock by 4 cycles, and the third one writes, so the stop falls at
  // cycle 3 × 4 = 12.
  card->cardStep = [&](int cycles) {
    EXPECT_EQ(cycles, 1) << "with watches the card runs one instruction at a time";
    c->memory.advanceCycles(4);
    if (++steps == 3) c->memory.writeFast(0x2000, 0x77);
    return 4;
  };
  c->debugger->addWatchpoint(0x2000, 2);
  c->refreshDebuggerHooks();
  runOneFrame(*c);
  const qelp::StopRecord& stop = c->debugger->stopRecord();
  EXPECT_EQ(stop.reason, StopReason::writeWatch);
  EXPECT_TRUE(stop.fromCardCpu);
  EXPECT_EQ(stop.value, 0x77);
  EXPECT_EQ(stop.cycle, 12u) << "the machine clock, without a 6502 instruction in flight";
  EXPECT_EQ(steps, 3) << "the slice ended at the stop";
  EXPECT_EQ(c->runState.load(), 0);
}

TEST(Debugger, RunToAddressHonoursItsBank) {
  struct Case {
    BankId bank;
    bool stops;
  };
  // An empty bank matches any bank, and the main bank matches too. The aux bank never fires,
  // because the loop runs in main RAM.
  for (const Case& k : {Case{{}, true}, Case{mainBank, true}, Case{{BankId::aux, 0, 0}, false}}) {
    auto c = makeController();
    loadProgram(*c, 0x0300, countingLoop);
    c->debugger->armRunToAddress(0x0303, k.bank);
    c->refreshDebuggerHooks();
    runOneFrame(*c);
    const qelp::StopRecord& stop = c->debugger->stopRecord();
    EXPECT_EQ(stop.reason, k.stops ? StopReason::runToAddress : StopReason::none) << bankName(k.bank);
    if (k.stops) {
      EXPECT_EQ(c->cpu.PC, 0x0303);
      EXPECT_FALSE(c->debugger->runToArmed()) << "a request fires once";
    }
  }
}

// The loop's longest instruction takes 3 cycles, so the first boundary at or after 1000 is at most
// 1002.
TEST(Debugger, RunToCycleFiresAtTheFirstBoundaryAtOrAfterIt) {
  auto c = makeController();
  loadProgram(*c, 0x0300, countingLoop);
  c->debugger->armRunToCycle(1000);
  c->refreshDebuggerHooks();
  runOneFrame(*c);
  const qelp::StopRecord& stop = c->debugger->stopRecord();
  EXPECT_EQ(stop.reason, StopReason::runToCycle);
  EXPECT_GE(stop.cycle, 1000u);
  EXPECT_LT(stop.cycle, 1003u) << "INX takes 2 cycles and JMP 3";
  EXPECT_EQ(stop.cycle, c->memory.cycleCounter);

  // Between two instructions of a card's CPU.
  auto d = makeController();
  qelp::test::ScriptedCard* card = qelp::test::insertScripted(*d, 4);
  card->ownsBus = true;
  // A card instruction takes 3 cycles, so boundaries fall on multiples of 3: 999 is too early and
  // 1002 is the first at or after 1000.
  card->cardStep = [&](int) {
    d->memory.advanceCycles(3);
    return 3;
  };
  d->debugger->armRunToCycle(1000);
  d->refreshDebuggerHooks();
  runOneFrame(*d);
  EXPECT_EQ(d->debugger->stopRecord().reason, StopReason::runToCycle);
  EXPECT_TRUE(d->debugger->stopRecord().fromCardCpu);
  EXPECT_EQ(d->memory.cycleCounter, 1002u);
}

TEST(Debugger, RunToReturnLeavesTheCurrentSubroutine) {
  auto c = makeController();
  // 0300 JSR $0310; 0303 INX; 0304 JMP $0304; 0310 JSR $0320; 0313 RTS; 0320 RTS
  loadProgram(*c, 0x0310, {0x20, 0x20, 0x03, 0x60});
  loadProgram(*c, 0x0320, {0x60});
  loadProgram(*c, 0x0300, {0x20, 0x10, 0x03, 0xE8, 0x4C, 0x04, 0x03});
  qelp::Debugger& dbg = *c->debugger;
  dbg.addBreakpoint(0x0310);
  c->refreshDebuggerHooks();
  runOneFrame(*c);
  ASSERT_EQ(c->cpu.PC, 0x0310);

  dbg.removeBreakpoint(0x0310);
  // Armed while inside the subroutine entered at $0310. The inner JSR/RTS pair returns to $0313,
  // which is still inside it and must not stop. The RTS at $0313 leaves it and stops at $0303.
  dbg.armRunToReturn(c->cpu, c->memory);
  c->refreshDebuggerHooks();
  runOneFrame(*c);
  EXPECT_EQ(dbg.stopRecord().reason, StopReason::runToReturn);
  EXPECT_EQ(c->cpu.PC, 0x0303) << "the inner call's return did not end the frame";
  // INX at $0303 has not run yet, so X is still 0.
  EXPECT_EQ(c->cpu.X, 0);
}

// ---- profile ----

struct Profiled {
  std::unique_ptr<EmulationController> c = makeController();
  qelp::Debugger& dbg = *c->debugger;

  // One instruction at pc as the run loop reports it.
  void execute(u16 pc, int cycles) {
    // Mirrors the run loop's order: ask before the instruction, advance the clock, then report it
    // after. No breakpoint is armed, so asking must never stop.
    ASSERT_FALSE(dbg.beforeInstruction(pc));
    c->memory.cycleCounter += static_cast<u64>(cycles);
    dbg.afterInstruction(c->cpu, pc, cycles);
  }
  // Simulates an interrupt entry: the handler address, the stack pointer after the pushes, and 7
  // cycles reported against the interrupted address $0300.
  void interrupt(u16 handler, u8 sp) {
    c->cpu.PC = handler;
    c->cpu.SP = sp;
    c->memory.cycleCounter += 7;
    dbg.onInterrupt(c->cpu, 0x0300, 7);
  }
};

// Totals are $0310: 2 × 3 = 6, main $0300: 3 × 2 = 6, $0320: 10, and aux $0300: 2 × 3 = 6. The
// 10-cycle entry leads. The ties at 6 are ordered by address, then main before aux.
TEST(DebuggerProfile, EntriesByCyclesThenAddressThenBank) {
  Profiled p;
  // IIe mode is needed for the RAM-read switch below to take effect.
  p.c->memory.setIIeMode(true);
  p.dbg.setProfiling(true);
  for (int i = 0; i < 2; ++i) p.execute(0x0310, 3);
  for (int i = 0; i < 3; ++i) p.execute(0x0300, 2);
  p.execute(0x0320, 10);
  p.c->memory.iieSwitches |= Memory::swRamRd;  // the same address in auxiliary RAM
  for (int i = 0; i < 2; ++i) p.execute(0x0300, 3);
  p.c->memory.iieSwitches = 0;
  // The interrupt adds no fifth entry, since no instruction is reported at $0500.
  p.interrupt(0x0500, 0xF0);  // reached only through an interrupt vector

  const auto entries = p.dbg.profileEntries(~0ull);
  ASSERT_EQ(entries.size(), 4u);
  const std::pair<u16, u8> order[] = {
      {0x0320, BankId::main}, {0x0300, BankId::main}, {0x0300, BankId::aux}, {0x0310, BankId::main}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].address, order[i].first) << i;
    EXPECT_EQ(entries[i].bank.kind, order[i].second) << i;
  }
  EXPECT_EQ(entries[1].visits, 3u);
  EXPECT_EQ(entries[1].cycles, 6u);
  // A limit returns that many entries from the top of the order; a limit of 0 returns none.
  EXPECT_EQ(p.dbg.profileEntries(2).size(), 2u);
  EXPECT_TRUE(p.dbg.profileEntries(0).empty());

  p.dbg.setProfiling(false);
  p.execute(0x0320, 10);
  // After switching off, the front entry still has its 10 cycles; the extra execution was not
  // added.
  EXPECT_EQ(p.dbg.profileEntries(~0ull).front().cycles, 10u) << "switching off keeps, but stops counting";
  p.dbg.resetProfile();
  EXPECT_TRUE(p.dbg.profileEntries(~0ull).empty());
}

// The history alone makes the debugger active, yet it does not collect a profile.
TEST(DebuggerProfile, HistoryKeepsTheNewestInstructions) {
  Profiled p;
  p.dbg.setHistory(true, 2);
  EXPECT_TRUE(p.dbg.isActive());
  for (u16 pc : {0x0300, 0x0301, 0x0302}) {
    // X is set to the low byte of each pc before execute, so the recorded registers show which
    // call they came from.
    p.c->cpu.X = static_cast<u8>(pc);
    p.execute(pc, 2);
  }
  const auto history = p.dbg.historyEntries();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].pc, 0x0301);
  EXPECT_EQ(history[1].pc, 0x0302);
  EXPECT_EQ(history[1].x, 0x02) << "registers after the instruction";
  EXPECT_TRUE(p.dbg.profileEntries(~0ull).empty()) << "history alone does not profile";
}

TEST(DebuggerProfile, FrameRingKeepsTheLast256Frames) {
  Profiled p;
  // Frames 0..300 get 10 cycles each; the flag marks the cycles of even frames as interrupt time.
  // The call for frame 300 leaves it in progress, so 300 frames have finished and the ring of 256
  // keeps 44..299.
  for (u64 frame = 0; frame <= 300; ++frame) p.dbg.addFrameCycles(10, frame % 2 == 0, frame);
  const auto frames = p.dbg.finishedFrames();
  ASSERT_EQ(frames.size(), 256u);
  EXPECT_EQ(frames.front().frame, 44u);
  EXPECT_EQ(frames.back().frame, 299u);
  // Frame 299 is odd, so it has 0 interrupt cycles, while frame 298 has all 10.
  EXPECT_EQ(frames.back().interruptCycles, 0u);
  EXPECT_EQ(frames[frames.size() - 2].interruptCycles, 10u);
  ASSERT_NE(p.dbg.frameInProgress(), nullptr);
  EXPECT_EQ(p.dbg.frameInProgress()->frame, 300u);
}

TEST(DebuggerProfile, InterruptTimeLastsUntilTheHandlerReturns) {
  Profiled p;
  p.dbg.setProfiling(true);
  // SP $FC after the entry means the handler returns when SP climbs back to $FF.
  p.interrupt(0xF100, 0xFC);  // handler returns when SP is back at $FF
  p.execute(0xF100, 5);       // inside the handler
  p.c->cpu.SP = 0xFF;
  // The RTI that brings SP back to $FF is still counted as interrupt time; depth drops to 0 after
  // it.
  p.execute(0xF102, 6);  // RTI: still interrupt time
  EXPECT_EQ(p.dbg.interruptDepth(), 0);
  p.execute(0x0300, 2);  // back in the program
  const qelp::FrameStats* frame = p.dbg.frameInProgress();
  ASSERT_NE(frame, nullptr);
  // The frame holds 7 + 5 + 6 + 2 = 20 cycles, of which everything but the final 2 is interrupt
  // time: 18.
  EXPECT_EQ(frame->cycles, 20u);
  EXPECT_EQ(frame->interruptCycles, 18u);
  EXPECT_EQ(frame->interruptEntries, 1u);

  // Ten more entries, each 3 bytes lower on the stack. Depth stops at 8, but all 10 are counted,
  // giving 1 + 10 = 11 entries.
  for (int i = 0; i < 10; ++i) p.interrupt(0xF100, static_cast<u8>(0xF0 - 3 * i));
  EXPECT_EQ(p.dbg.interruptDepth(), 8) << "nesting beyond 8 levels is counted but not tracked";
  EXPECT_EQ(p.dbg.frameInProgress()->interruptEntries, 11u);
}

}  // namespace
