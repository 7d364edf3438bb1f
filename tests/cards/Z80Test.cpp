// The Z80 core's edges that the per-instruction vectors do not reach: reset,
// interrupts and NMI, HALT, the EI delay, prefix steps, the observer, the
// T-states of repeating and undefined instructions, the register block.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Z80TestBus.h"
#include "ZexMachine.h"
#include "cards/Z80.h"
#include "support/TestPaths.h"

namespace {

using Kind = Z80BusAccess::Kind;

// A core at reset on a recording bus with a program at $0000.
struct Rig {
  Z80TestBus bus;
  // Declared after `bus` so the bus already exists when the core is built with its address;
  // swapping the two members would hand the core a pointer to an unbuilt object.
  Z80 core{&bus};
  std::vector<int> steps;  // what each step returned

  // Without this link every logged access would carry only `stepBase`, which the rig leaves at 0,
  // instead of the T-state within its step.
  Rig() { bus.core = &core; }
  // Runs n steps, recording their T-states.
  void run(int n) {
    // `steps` is never cleared, so a check that calls `run` again appends to the same list.
    for (int k = 0; k < n; ++k) steps.push_back(core.step());
  }
  // Keeps the log's order, so one kind of access can be compared as an exact sequence.
  std::vector<Z80BusAccess> accesses(Kind kind) const {
    std::vector<Z80BusAccess> out;
    for (const Z80BusAccess& access : bus.log)
      if (access.kind == kind) out.push_back(access);
    return out;
  }
};

struct EdgeCase {
  const char* name;
  std::vector<u8> program;          // at $0000
  // A `setUp` may call `step` itself; those steps go into neither `steps` nor the log, because the
  // test clears the log after `setUp`.
  std::function<void(Rig&)> setUp;  // after reset, before the steps
  int steps;                        // how many steps to run
  std::function<void(Rig&)> check;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const EdgeCase& edge, std::ostream* out) { *out << edge.name; }

// Built once on first use; `ValuesIn` copies each case into the parameter list.
const std::vector<EdgeCase>& edgeCases() {
  static const std::vector<EdgeCase> cases = {
      {"ResetValuesAndFirstFetch",
       {0x00},
       [](Rig& rig) {
         Z80& core = rig.core;
         // Every register is set away from its reset value, and the interrupt line is raised,
         // before `reset`, so the check shows what `reset` overwrites and what it keeps.
         core.a = core.f = 0, core.sp = core.ix = core.iy = 0x1234, core.pc = 0x4000, core.wz = 0x77;
         core.i = core.r = 0x55, core.im = 2, core.iff1 = core.iff2 = core.halted = core.eiDelay = true;
         core.nmiPending = true, core.prefix = 1;
         core.setInt(true, 0x12);
         core.reset();
       },
       1,
       [](Rig& rig) {
         const Z80& core = rig.core;
         // The one step after reset fetches the NOP at $0000: 4 T-states, PC 1, R 1, and a single
         // logged read at T-state 0.
         EXPECT_EQ(rig.steps, (std::vector<int>{4}));
         EXPECT_EQ(core.af(), 0xFFFF);
         EXPECT_EQ(core.sp, 0xFFFF);
         EXPECT_EQ(core.ix, 0xFFFF);
         EXPECT_EQ(core.iy, 0xFFFF);
         EXPECT_EQ(core.pc, 0x0001);
         EXPECT_EQ(core.i, 0);
         EXPECT_EQ(core.r, 1);
         EXPECT_EQ(core.im, 0);
         EXPECT_FALSE(core.iff1 || core.iff2 || core.halted || core.nmiPending);
         EXPECT_TRUE(core.intLine) << "reset leaves the interrupt line alone";
         EXPECT_EQ(core.intBusByte, 0x12) << "and the acknowledge byte";
         EXPECT_EQ(rig.bus.log, (std::vector<Z80BusAccess>{{Kind::read, 0x0000, 0x00, 0}}));
       }},
      {"InterruptWaitsOneInstructionAfterEI",
       {0xFB, 0x00, 0x00},  // EI; NOP; NOP
       [](Rig& rig) {
         // The line is raised before EI runs, so the interrupt is deferred only by the EI delay.
         // IM 1 jumps to $0038, and SP $8000 puts the pushed return address at $7FFE/$7FFF.
         rig.core.im = 1;
         rig.core.sp = 0x8000;
         rig.core.setInt(true, 0xFF);
       },
       3,
       [](Rig& rig) {
         EXPECT_EQ(rig.steps, (std::vector<int>{4, 4, 13})) << "EI, the NOP after it, then the interrupt";
         EXPECT_EQ(rig.core.pc, 0x0038);
         // The return address is read little-endian from the stack. $0002 is the second NOP: the
         // interrupt came after the first NOP, not straight after EI.
         EXPECT_EQ(rig.bus.ram[0x7FFE] | rig.bus.ram[0x7FFF] << 8, 0x0002) << "returns after the NOP";
         EXPECT_FALSE(rig.core.iff1);
         EXPECT_FALSE(rig.core.iff2);
       }},
      {"IndexPrefixIsAStepOfItsOwn",
       {0xDD, 0x21, 0x34, 0x12},  // LD IX,$1234
       nullptr,
       2,
       [](Rig& rig) {
         // The DD fetch is a 4 T-state step of its own; LD IX,nn takes 10. R counts the two opcode
         // fetches.
         EXPECT_EQ(rig.steps, (std::vector<int>{4, 10}));
         EXPECT_EQ(rig.core.ix, 0x1234);
         EXPECT_EQ(rig.core.r, 2);
       }},
      {"InterruptDuringPrefixRunWaitsForTheInstruction",
       {0xDD, 0xFD, 0x21, 0x34, 0x12, 0x00},
       [](Rig& rig) {
         rig.core.im = 1;
         rig.core.sp = 0x8000;
         rig.core.iff1 = rig.core.iff2 = true;
         // DD runs before the line is raised. The next step is FD, another prefix: the interrupt
         // must wait until LD IY,nn finishes, and IX keeps its reset value $FFFF because FD
         // replaced DD.
         rig.core.step();  // DD
         rig.core.setInt(true, 0xFF);
       },
       3,
       [](Rig& rig) {
         EXPECT_EQ(rig.steps, (std::vector<int>{4, 10, 13})) << "FD, then LD IY,nn, then the interrupt";
         EXPECT_EQ(rig.core.iy, 0x1234);
         EXPECT_EQ(rig.core.ix, 0xFFFF);
         EXPECT_EQ(rig.bus.ram[0x7FFE] | rig.bus.ram[0x7FFF] << 8, 0x0005) << "returns after the instruction";
       }},
      {"IM0TakesTheAcknowledgeByteAsRst30",
       {0x00},
       [](Rig& rig) {
         // IM is 0 from reset, and $F7 on the bus is executed as RST $30: 13 T-states, with WZ
         // following the jump.
         rig.core.iff1 = true;
         rig.core.sp = 0x8000;
         rig.core.setInt(true, 0xF7);
       },
       1,
       [](Rig& rig) {
         EXPECT_EQ(rig.steps, (std::vector<int>{13}));
         EXPECT_EQ(rig.core.pc, 0x0030);
         EXPECT_EQ(rig.core.wz, 0x0030);
       }},
      {"IM0WithTheIdleBusIsRst38",
       {0x00},
       [](Rig& rig) {
         // $FF, the idle bus, is the RST $38 opcode.
         rig.core.iff1 = true;
         rig.core.sp = 0x8000;
         rig.core.setInt(true, 0xFF);
       },
       1,
       [](Rig& rig) { EXPECT_EQ(rig.core.pc, 0x0038); }},
      {"IM2ReadsTheVectorAtIAndTheAcknowledgeByte",
       {0x00},
       [](Rig& rig) {
         // The vector is fetched from I:byte = $1234, which holds $5678 little-endian. PC $4321 is
         // pushed first, low byte $21 at $7FFE.
         rig.core.iff1 = true;
         rig.core.im = 2;
         rig.core.i = 0x12;
         rig.core.sp = 0x8000;
         rig.core.pc = 0x4321;
         rig.bus.load(0x1234, {0x78, 0x56});
         rig.core.setInt(true, 0x34);
       },
       1,
       [](Rig& rig) {
         EXPECT_EQ(rig.steps, (std::vector<int>{19}));
         EXPECT_EQ(rig.core.pc, 0x5678);
         // The push (low byte first, from T-state 1), then the vector.
         EXPECT_EQ(rig.bus.log, (std::vector<Z80BusAccess>{{Kind::write, 0x7FFE, 0x21, 1},
                                                           {Kind::write, 0x7FFF, 0x43, 4},
                                                           {Kind::read, 0x1234, 0x78, 7},
                                                           {Kind::read, 0x1235, 0x56, 10}}));
       }},
      {"HaltIdlesWithoutFetching",
       {0xF3, 0x76},  // DI; HALT
       nullptr,
       5,
       [](Rig& rig) {
         // DI keeps interrupts off. Only the DI and HALT fetches reach the bus; the three halted
         // steps take 4 T-states each with no access, yet each still counts in R (5 in all).
         EXPECT_EQ(rig.steps, (std::vector<int>{4, 4, 4, 4, 4}));
         EXPECT_TRUE(rig.core.halted);
         EXPECT_EQ(rig.core.pc, 0x0002);
         EXPECT_EQ(rig.bus.log.size(), 2u) << "no access while halted";
         EXPECT_EQ(rig.core.r, 5) << "R counts the halted steps";
       }},
      {"NmiEndsHaltAt0066",
       {0x76},
       [](Rig& rig) {
         // HALT runs in setup, so the one recorded step is the NMI: 11 T-states, pushing $0001
         // with its two writes at T-states 1 and 4.
         rig.core.sp = 0x8000;
         rig.core.iff1 = rig.core.iff2 = true;
         rig.core.step();  // HALT
         rig.core.nmiPending = true;
       },
       1,
       [](Rig& rig) {
         EXPECT_EQ(rig.steps, (std::vector<int>{11}));
         EXPECT_EQ(rig.core.pc, 0x0066);
         EXPECT_EQ(rig.core.wz, 0x0066);
         EXPECT_FALSE(rig.core.halted);
         EXPECT_FALSE(rig.core.iff1);
         EXPECT_TRUE(rig.core.iff2) << "IFF2 keeps the state RETN restores";
         EXPECT_EQ(rig.bus.ram[0x7FFE] | rig.bus.ram[0x7FFF] << 8, 0x0001) << "returns past the HALT";
         const auto writes = rig.accesses(Kind::write);
         ASSERT_EQ(writes.size(), 2u);
         EXPECT_EQ(writes[0].tState, 1);
         EXPECT_EQ(writes[1].tState, 4);
       }},
      {"BitOnMemoryTakesBits5And3FromWZ",
       {0x3A, 0x00, 0x20, 0x21, 0xFF, 0x08, 0xCB, 0x46},  // LD A,($2000); LD HL,$08FF; BIT 0,(HL)
       nullptr,
       3,
       [](Rig& rig) {
         // LD A,($2000) leaves WZ = $2001. BIT 0,(HL) then takes bits 5 and 3 from W's $20 (bit 5
         // set, bit 3 clear). HL's high byte $08 would give the opposite, so the check tells WZ
         // from HL.
         EXPECT_EQ(rig.core.wz, 0x2001);
         EXPECT_EQ(rig.core.f & Z80::flagY, Z80::flagY);
         EXPECT_EQ(rig.core.f & Z80::flagX, 0);
       }},
      {"LdirRepeatsAt21AndEndsAt16",
       {0xED, 0xB0},
       [](Rig& rig) {
         // With BC = 3, the first two passes repeat at 21 T-states and the third, reaching BC = 0,
         // ends at 16 with PV clear.
         rig.core.setHL(0x1000);
         rig.core.setDE(0x2000);
         rig.core.setBC(3);
         rig.bus.load(0x1000, {0xA1, 0xB2, 0xC3});
       },
       3,
       [](Rig& rig) {
         EXPECT_EQ(rig.steps, (std::vector<int>{21, 21, 16}));
         EXPECT_EQ(rig.core.pc, 0x0002);
         EXPECT_EQ(rig.core.f & Z80::flagPV, 0);
         EXPECT_EQ(rig.bus.ram[0x2000], 0xA1);
         EXPECT_EQ(rig.bus.ram[0x2002], 0xC3);
       }},
      {"OutCZeroAndInWithAInTheHighByte",
       {0x01, 0x34, 0x12, 0xED, 0x71, 0x3E, 0x12, 0xDB,
        0xFE},  // LD BC,$1234; OUT (C),0; LD A,$12; IN A,($FE)
       [](Rig& rig) { rig.bus.inputs.push_back(0x5A); },
       4,
       [](Rig& rig) {
         // Port stamps are relative to their own step, since the rig never sets `stepBase`. OUT
         // (C),0 puts BC on the port lines. IN A,(n) puts A ($12) in the high byte, giving $12FE,
         // and reads the queued $5A.
         EXPECT_EQ(rig.accesses(Kind::out), (std::vector<Z80BusAccess>{{Kind::out, 0x1234, 0x00, 8}}));
         EXPECT_EQ(rig.accesses(Kind::in), (std::vector<Z80BusAccess>{{Kind::in, 0x12FE, 0x5A, 7}}));
         EXPECT_EQ(rig.core.a, 0x5A);
       }},
      {"IndexedCbCountsROnceAndCopiesIntoTheRegister",
       {0xDD, 0xCB, 0x05, 0x06, 0xDD, 0xCB, 0x05, 0x00},  // RLC (IX+5); RLC (IX+5),B
       [](Rig& rig) {
         // The first instruction is two steps: DD (4) then CB 05 06 (19). R rises by 2, so neither
         // the displacement nor the final opcode byte counts. RLC turns $81 into $03; the second
         // RLC turns $03 into $06, and the ,B form also copies it into B.
         rig.core.ix = 0x3000;
         rig.bus.ram[0x3005] = 0x81;
       },
       2,
       [](Rig& rig) {
         EXPECT_EQ(rig.steps, (std::vector<int>{4, 19}));
         EXPECT_EQ(rig.core.r, 2);
         rig.run(2);
         EXPECT_EQ(rig.bus.ram[0x3005], 0x06);
         EXPECT_EQ(rig.core.b, 0x06);
         EXPECT_EQ(rig.core.r, 4);
       }},
      {"LdARKeepsBit7AndCountsItsOwnFetches",
       {0x3E, 0x80, 0xED, 0x4F, 0xED, 0x5F},  // LD A,$80; LD R,A; LD A,R
       nullptr,
       3,
       [](Rig& rig) { EXPECT_EQ(rig.core.a, 0x82); }},
      {"UndefinedEDIsAnEightTStateNop",
       {0xED, 0x00, 0xED, 0x77, 0xED, 0xC0},
       nullptr,
       3,
       [](Rig& rig) {
         // Each undefined ED opcode is two fetches and 8 T-states. Three of them give PC 6, R 6
         // and six logged reads, with AF left at its reset $FFFF.
         EXPECT_EQ(rig.steps, (std::vector<int>{8, 8, 8}));
         EXPECT_EQ(rig.core.pc, 0x0006);
         EXPECT_EQ(rig.core.af(), 0xFFFF);
         EXPECT_EQ(rig.core.r, 6);
         EXPECT_EQ(rig.bus.log.size(), 6u) << "the opcode fetches only";
       }},
      {"IndexPrefixBeforeEDIsDropped",
       {0xDD, 0xED, 0x6A},  // DD ADC HL,HL: HL, not IX
       [](Rig& rig) {
         // F = 0 clears carry, so ADC HL,HL gives $0101 + $0101 = $0202. The DD step costs 4
         // T-states and leaves IX unchanged.
         rig.core.setHL(0x0101);
         rig.core.f = 0;
       },
       2,
       [](Rig& rig) {
         EXPECT_EQ(rig.steps, (std::vector<int>{4, 15}));
         EXPECT_EQ(rig.core.hl(), 0x0202);
         EXPECT_EQ(rig.core.ix, 0xFFFF);
       }},
  };
  return cases;
}

class Z80EdgeCases : public testing::TestWithParam<EdgeCase> {};

TEST_P(Z80EdgeCases, Behaves) {
  const EdgeCase& edge = GetParam();
  Rig rig;
  for (size_t n = 0; n < edge.program.size(); ++n) rig.bus.ram[n] = edge.program[n];
  if (edge.setUp) edge.setUp(rig);
  // Clearing here hides setup's loads and steps from the log, so checks see only the recorded
  // steps.
  rig.bus.log.clear();
  rig.run(edge.steps);
  edge.check(rig);
}

INSTANTIATE_TEST_SUITE_P(Table, Z80EdgeCases, testing::ValuesIn(edgeCases()),
                         [](const testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

// Counts the observer calls and remembers the PC each saw.
class CountingObserver final : public qelp::Z80Observer {
 public:
  std::vector<u16> pcs;
  void traceLine(const char*) override {}
  // Records the PC at which each call sees the core.
  void onInstruction(Z80& core) override { pcs.push_back(core.pc); }
};

TEST(Z80Observer, CalledOnceBeforeEachInstructionOnly) {
  Rig rig;
  // $0000 EI; $0001 LD IX,$1234 (DD 21); $0005 DD FD NOP... (prefix run);
  // $0008 HALT. Interrupt mode 1 goes to $0038: DI; HALT.
  rig.bus.load(0x0000, {0xFB, 0xDD, 0x21, 0x34, 0x12, 0xDD, 0xFD, 0x00, 0x76});
  rig.bus.load(0x0038, {0xF3, 0x76});
  CountingObserver observer;
  rig.core.observer = &observer;
  rig.core.im = 1;
  rig.core.sp = 0x8000;

  rig.run(7);  // EI, DD, LD IX, DD, FD, NOP, HALT
  rig.core.setInt(true, 0xFF);
  rig.run(4);  // the interrupt, DI, HALT, a halted step
  // The observer fires at the first byte of each instruction, prefix runs included: $0001 for DD
  // 21 and $0005 for DD FD NOP. It does not fire for the interrupt acknowledge or for a halted
  // step.
  EXPECT_EQ(observer.pcs, (std::vector<u16>{0x0000, 0x0001, 0x0005, 0x0008, 0x0038, 0x0039}));
  // The 13 is the IM 1 acknowledge taken from HALT; EI at $0000 had already set IFF1.
  EXPECT_EQ(rig.steps, (std::vector<int>{4, 4, 10, 4, 4, 4, 4, 13, 4, 4, 4}));
}

// The block's layout, worked out by hand from distinct register values.
TEST(Z80RegisterBlock, LayoutAndRoundTrip) {
  Z80TestBus bus;
  Z80 core(&bus);
  core.setAF(0x0102);
  core.setBC(0x0304);
  core.setDE(0x0506);
  core.setHL(0x0708);
  core.aAlt = 0x09, core.fAlt = 0x0A, core.bAlt = 0x0B, core.cAlt = 0x0C;
  core.dAlt = 0x0D, core.eAlt = 0x0E, core.hAlt = 0x0F, core.lAlt = 0x10;
  core.i = 0x11, core.r = 0x92, core.im = 2;
  core.iff1 = true, core.halted = true, core.nmiPending = true;
  core.setInt(true, 0xF7);
  core.prefix = 2;
  core.ix = 0x2122, core.iy = 0x2324, core.sp = 0x2526, core.pc = 0x2728, core.wz = 0x292A;
  core.tStates = 7;

  // The block is register pairs high byte first, then the alternates, I, R, IM, a byte carrying
  // the boolean states set above, the acknowledge byte and the prefix. IX, IY, SP, PC and WZ
  // follow low byte first. `tStates` is not included.
  const Z80::RegisterBlock block = core.saveRegisters();
  const Z80::RegisterBlock expected{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                                    0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x92, 0x02, 0x35, 0xF7, 0x02,
                                    0x22, 0x21, 0x24, 0x23, 0x26, 0x25, 0x28, 0x27, 0x2A, 0x29};
  EXPECT_EQ(block, expected);

  Z80 fresh(&bus);
  // Set apart from the original's 7, so the check can show `restoreRegisters` leaves the counter
  // alone.
  fresh.tStates = 3;
  fresh.restoreRegisters(block);
  EXPECT_EQ(fresh.saveRegisters(), block);
  EXPECT_EQ(fresh.tStates, 3) << "the step counters are not part of the block";
}

// A block from a damaged record (here every byte $FF: a prefix value that
// names no index register, IM 255) still steps: the prefix counts as none,
// the pending NMI is taken next.
TEST(Z80RegisterBlock, DamagedBlockStillSteps) {
  Z80TestBus bus;
  Z80 core(&bus);
  Z80::RegisterBlock block;
  block.fill(0xFF);
  core.restoreRegisters(block);
  // RAM is zero-filled, so the byte at PC $FFFF executes as a NOP.
  EXPECT_EQ(core.step(), 4);  // the NOP at $FFFF
  EXPECT_EQ(core.prefix, 0);
  // The NMI pending bit from the $FF block is taken: 11 T-states to $0066.
  EXPECT_EQ(core.step(), 11);
  EXPECT_EQ(core.pc, 0x0066);
}

// A restored core runs exactly as the original: from ZEXDOC's start for a
// million T-states, and again from a state deep in its first test group.
TEST(Z80RegisterBlock, RestoredCoreRunsZexdocAlike) {
  QELP_REQUIRE_TESTDATA("z80/zex/zexdoc.com");
  ZexMachine original;
  ASSERT_TRUE(original.load(qelp::test::testdataDir() / "z80/zex/zexdoc.com"));
  for (int round = 0; round < 2; ++round) {
    ZexMachine copy;
    // RAM, output and the T-state counter are copied directly; only the core goes through the
    // register block.
    copy.bus.ram = original.bus.ram;
    copy.output = original.output;
    copy.tStates = original.tStates;
    copy.core.restoreRegisters(original.core.saveRegisters());
    ASSERT_EQ(copy.core.saveRegisters(), original.core.saveRegisters());

    // The second round starts from where the first million T-states left both machines.
    original.run(1'000'000);
    copy.run(1'000'000);
    EXPECT_EQ(copy.core.saveRegisters(), original.core.saveRegisters()) << "round " << round;
    EXPECT_EQ(copy.tStates, original.tStates);
    EXPECT_TRUE(copy.bus.ram == original.bus.ram);
    EXPECT_EQ(copy.output, original.output);
  }
  // This shows the exerciser actually ran and printed, so the matching states are not two idle
  // machines.
  EXPECT_NE(original.output.find("instruction exerciser"), std::string::npos);
}

}  // namespace
