// Instruction results the vectors and the functional tests do not pin down
// for this machine: decimal flags per kind, the stack image of BRK and PHP,
// branch timing, the plain 65C02's one-cycle no-operations, jams, WAI and
// STP, and the opcode rows against what the handlers do.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "CpuTestBus.h"
#include "support/TestNames.h"

namespace {

constexpr CpuKind nmos = cpuKindNmos6502;
constexpr CpuKind cmos = cpuKind65C02;
constexpr u8 flagC = 0x01, flagZ = 0x02, flagI = 0x04, flagD = 0x08, flagV = 0x40, flagN = 0x80;

struct ArithmeticCase {
  const char* what;
  CpuKind kind;
  std::initializer_list<u8> code;
  u8 a, x, p;
  u8 wantA;
  u8 wantFlags;  // N V Z C as in P
  int cycles;
};

void PrintTo(const ArithmeticCase& c, std::ostream* os) {
  *os << (c.kind == cmos ? "65C02 " : "6502 ") << c.what;
}

const ArithmeticCase arithmeticCases[] = {
    // Decimal ADC: the NMOS takes N and Z from the binary sum; the 65C02
    // from the result, with one more cycle.
    {"ADC #$01 decimal", nmos, {0x69, 0x01}, 0x99, 0, 0x28, 0x00, flagN | flagC, 2},
    {"ADC #$01 decimal", cmos, {0x69, 0x01}, 0x99, 0, 0x28, 0x00, flagZ | flagC, 3},
    {"SBC #$01 decimal", nmos, {0xE9, 0x01}, 0x00, 0, 0x29, 0x99, flagN, 2},
    {"SBC #$01 decimal", cmos, {0xE9, 0x01}, 0x00, 0, 0x29, 0x99, flagN, 3},
    {"ADC #$50 binary", cmos, {0x69, 0x50}, 0x50, 0, 0x20, 0xA0, flagN | flagV, 2},
    // ANE and LXA use the constant $EE.
    {"LXA #$FF", nmos, {0xAB, 0xFF}, 0x00, 0xFF, 0x20, 0xEE, flagN, 2},
    {"ANE #$FF", nmos, {0x8B, 0xFF}, 0x00, 0xFF, 0x20, 0xEE, flagN, 2},
    // BIT #imm on the 65C02 changes only Z.
    {"BIT #$C0", cmos, {0x89, 0xC0}, 0x01, 0, 0x20, 0x01, flagZ, 2},
};

class Arithmetic : public testing::TestWithParam<ArithmeticCase> {};

TEST_P(Arithmetic, ResultFlagsAndCycles) {
  const ArithmeticCase& c = GetParam();
  CpuRig rig(c.kind);
  rig.cpu.A = c.a;
  rig.cpu.X = c.x;
  rig.cpu.P = c.p;
  rig.load(0x0300, c.code);
  rig.step();
  EXPECT_EQ(rig.cpu.A, c.wantA);
  EXPECT_EQ(rig.cpu.P & (flagN | flagV | flagZ | flagC), c.wantFlags);
  EXPECT_EQ(rig.cpu.cycles, c.cycles);
}

INSTANTIATE_TEST_SUITE_P(Cases, Arithmetic, testing::ValuesIn(arithmeticCases),
                         [](const testing::TestParamInfo<ArithmeticCase>& info) {
                           return std::string(info.param.kind == cmos ? "Cmos_" : "Nmos_") +
                                  qelp::test::testNameFrom(info.param.what);
                         });

TEST(LxaOnTheNmos, LoadsXToo) {
  CpuRig rig(nmos);
  rig.cpu.X = 0xFF;
  rig.load(0x0300, {0xAB, 0xFF});
  rig.step();
  EXPECT_EQ(rig.cpu.X, 0xEE);
}

// BRK pushes the address of the opcode + 2 and P with B and bit 5 set, then
// calls the interrupt-mapping push before it reads the vector.
TEST(Brk, PushesReturnAddressAndFlagsPerKind) {
  for (const CpuKind kind : {nmos, cmos}) {
    CpuRig rig(kind);
    rig.bus.poke(0xFFFE, {0x00, 0x50});
    rig.cpu.P = 0x28 | flagC;  // D set
    rig.load(0x0300, {0x00, 0xEA});
    rig.step();
    EXPECT_EQ(rig.cpu.PC, 0x5000);
    EXPECT_EQ(rig.bus.ram[0x01FF], 0x03);
    EXPECT_EQ(rig.bus.ram[0x01FE], 0x02);
    EXPECT_EQ(rig.bus.ram[0x01FD], 0x28 | 0x30 | flagC);
    EXPECT_EQ(rig.cpu.SP, 0xFC);
    EXPECT_TRUE(rig.cpu.P & flagI);
    EXPECT_EQ(static_cast<bool>(rig.cpu.P & flagD), kind == nmos) << "the 65C02 clears D";
    EXPECT_EQ(rig.bus.interruptCalls, "E");
    EXPECT_EQ(rig.bus.interruptCallsAt, std::vector<size_t>{4}) << "after the fetch and three pushes";
  }
}

TEST(StatusRegister, PlpAndRtiForceBreakAndBit5) {
  CpuRig rig(nmos);
  rig.bus.poke(0x01FD, {0x00, 0x10, 0x20});  // PLP's $00, later RTI's P; PC low, PC high
  rig.cpu.SP = 0xFC;
  rig.load(0x0300, {0x28, 0x08, 0x40});  // PLP ; PHP ; RTI
  rig.step();
  EXPECT_EQ(rig.cpu.P, 0x30);
  rig.step();
  EXPECT_EQ(rig.bus.ram[0x01FD], 0x30) << "PHP after PLP of $00";
  rig.bus.ram[0x01FD] = 0x00;
  rig.cpu.SP = 0xFC;
  rig.step();
  EXPECT_EQ(rig.cpu.P, 0x30);
  EXPECT_EQ(rig.cpu.PC, 0x2010);
  EXPECT_EQ(rig.bus.interruptCalls, "R");
}

struct BranchCase {
  const char* what;
  CpuKind kind;
  u16 at;
  u8 opcode, offset, p;
  u16 wantPc;
  int cycles;
};

void PrintTo(const BranchCase& c, std::ostream* os) { *os << c.what; }

const BranchCase branchCases[] = {
    {"taken into the next page", nmos, 0x10FD, 0xD0, 0x01, 0x20, 0x1100, 4},
    {"not taken", nmos, 0x10FD, 0xD0, 0x01, 0x22, 0x10FF, 2},
    {"taken in the page", nmos, 0x0300, 0xD0, 0x10, 0x20, 0x0312, 3},
    {"taken back into the page before", nmos, 0x0300, 0xD0, 0xF0, 0x20, 0x02F2, 4},
    {"taken from $10FD by $FE lands on itself", nmos, 0x10FD, 0xF0, 0xFE, 0x22, 0x10FD, 3},
    {"BRA", cmos, 0x0300, 0x80, 0x10, 0x20, 0x0312, 3},
};

class Branches : public testing::TestWithParam<BranchCase> {};

TEST_P(Branches, TimingFollowsTheTargetPage) {
  const BranchCase& c = GetParam();
  CpuRig rig(c.kind);
  rig.cpu.P = c.p;
  rig.load(c.at, {c.opcode, c.offset});
  const std::vector<BusAccess> accesses = rig.step();
  EXPECT_EQ(rig.cpu.PC, c.wantPc);
  EXPECT_EQ(rig.cpu.cycles, c.cycles);
  EXPECT_EQ(accesses.size(), 2u) << "opcode and offset only";
}

INSTANTIATE_TEST_SUITE_P(Cases, Branches, testing::ValuesIn(branchCases),
                         [](const testing::TestParamInfo<BranchCase>& info) {
                           return qelp::test::testNameFrom(info.param.what);
                         });

// The enhanced //e's 65C02 has no bit instructions, WAI or STP: those
// opcodes are one-byte, one-cycle no-operations, like the other gaps.
TEST(Plain65C02, BitInstructionsWaiAndStpAreOneCycleNoOperations) {
  for (const u8 opcode : {0x07, 0x0F, 0x87, 0xFF, 0xCB, 0xDB, 0x03, 0xFB}) {
    CpuRig rig(cmos, /*plain=*/true);
    rig.bus.ram[0x0010] = 0xFF;
    rig.load(0x0300, {opcode, 0x10, 0x10});
    const std::vector<BusAccess> accesses = rig.step();
    EXPECT_EQ(rig.cpu.PC, 0x0301) << std::hex << int(opcode);
    EXPECT_EQ(rig.cpu.cycles, 1) << std::hex << int(opcode);
    EXPECT_EQ(accesses.size(), 1u) << std::hex << int(opcode);
    EXPECT_FALSE(rig.cpu.halted);
    EXPECT_EQ(rig.bus.ram[0x0010], 0xFF);
  }
}

TEST(Plain65C02, FullTableKeepsTheBitInstructions) {
  CpuRig rig(cmos);
  rig.bus.ram[0x0010] = 0xFF;
  rig.load(0x0300, {0x07, 0x10});  // RMB0 $10
  rig.step();
  EXPECT_EQ(rig.bus.ram[0x0010], 0xFE);
  EXPECT_EQ(rig.cpu.cycles, 5);
}

TEST(Kinds, ForceAndPlainFlagsChooseTheTable) {
  CpuRig rig(nmos);
  rig.cpu.plain65C02 = true;  // no effect on the NMOS table
  rig.cpu.installOpcodeTable(nmos);
  EXPECT_EQ(rig.cpu.opcodeSet(), OpcodeSet::nmos6502);

  rig.cpu.A = 0x12;
  rig.cpu.force65C02 = true;
  rig.cpu.setKind(nmos);
  EXPECT_EQ(rig.cpu.requestedKind, nmos);
  EXPECT_EQ(rig.cpu.kind, cmos);
  EXPECT_EQ(rig.cpu.opcodeSet(), OpcodeSet::plain65C02);
  EXPECT_EQ(rig.cpu.A, 0x12) << "a kind change keeps the registers";

  rig.cpu.force65C02 = false;
  rig.cpu.plain65C02 = false;
  rig.cpu.setKind(cmos);
  EXPECT_EQ(rig.cpu.opcodeSet(), OpcodeSet::full65C02);
}

// Every opcode of every set takes the cycles its row gives (no page
// crossing, branches aside) and, unless it moves PC itself, advances PC by
// its row's length.
TEST(OpcodeRows, HandlersAgreeWithTheRows) {
  for (const OpcodeSet set : {OpcodeSet::nmos6502, OpcodeSet::full65C02, OpcodeSet::plain65C02}) {
    for (int opcode = 0; opcode < 256; ++opcode) {
      const OpcodeRow& row = opcodeRow(set, static_cast<u8>(opcode));
      if (row.extra == CycleExtra::branch) continue;
      CpuRig rig(set == OpcodeSet::nmos6502 ? nmos : cmos, set == OpcodeSet::plain65C02);
      ASSERT_EQ(rig.cpu.opcodeSet(), set);
      rig.cpu.P = 0x20;
      rig.load(0x0300, {static_cast<u8>(opcode), 0x00, 0x00});
      rig.step();
      const std::string where = std::string(opName(row.op)) + " " + std::string(modeName(row.mode));
      EXPECT_EQ(rig.cpu.cycles, row.cycles) << where << " opcode " << opcode;
      const bool movesPc = row.op == Op::JMP || row.op == Op::JSR || row.op == Op::RTS || row.op == Op::RTI ||
                           row.op == Op::BRK || row.op == Op::JAM;
      if (!movesPc) {
        EXPECT_EQ(rig.cpu.PC, 0x0300 + row.length()) << where << " opcode " << opcode;
      }
    }
  }
}

// A jam halts the NMOS: PC stays on the opcode, then every step idles for
// two cycles with no bus access, whatever the interrupt lines do, until a
// reset or a power-on. The halt's cycle is the jam's end, not moved by the
// idling.
TEST(Jam, HaltsUntilResetOrPowerOn) {
  CpuRig rig(nmos);
  rig.bus.poke(0xFFFC, {0x00, 0x04});
  rig.cpu.P = 0x20;
  rig.load(0x0300, {0x02});
  const u64 jamStart = rig.bus.clock;
  rig.step();
  EXPECT_EQ(rig.cpu.cycles, 3);
  EXPECT_EQ(rig.cpu.PC, 0x0300);
  EXPECT_TRUE(rig.cpu.halted);
  EXPECT_FALSE(rig.cpu.waiting);
  EXPECT_EQ(rig.cpu.haltCycle, jamStart + 3);

  rig.cpu.setIrqSource(3, true);
  rig.cpu.triggerNmi();
  const u64 clock = rig.bus.clock;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(rig.step().empty());
    EXPECT_EQ(rig.cpu.cycles, 2);
    EXPECT_EQ(rig.cpu.PC, 0x0300);
  }
  EXPECT_EQ(rig.bus.clock, clock + 6);
  EXPECT_EQ(rig.cpu.haltCycle, jamStart + 3);

  rig.cpu.reset();
  EXPECT_FALSE(rig.cpu.halted);
  EXPECT_EQ(rig.cpu.PC, 0x0400);
  rig.load(0x0300, {0x22});
  rig.step();
  ASSERT_TRUE(rig.cpu.halted);
  rig.cpu.powerOn();
  EXPECT_FALSE(rig.cpu.halted);
  EXPECT_EQ(rig.cpu.PC, 0x0400);
}

TEST(Stp, HaltsAfterTheOpcodeAndIgnoresInterrupts) {
  CpuRig rig(cmos);
  rig.load(0x0300, {0xDB});
  const u64 stpStart = rig.bus.clock;
  rig.step();
  EXPECT_EQ(rig.cpu.cycles, 3);
  EXPECT_EQ(rig.cpu.PC, 0x0301);
  EXPECT_TRUE(rig.cpu.halted);
  EXPECT_FALSE(rig.cpu.waiting);
  rig.cpu.triggerNmi();
  rig.step();
  EXPECT_EQ(rig.cpu.cycles, 2);
  EXPECT_EQ(rig.cpu.PC, 0x0301);
  EXPECT_EQ(rig.cpu.haltCycle, stpStart + 3);
}

struct WaiCase {
  const char* what;
  bool irqMasked;
  bool nmi;
  u16 wantPc;  // after the step that ends the wait
};

void PrintTo(const WaiCase& c, std::ostream* os) { *os << c.what; }

class Wai : public testing::TestWithParam<WaiCase> {};

// WAI halts until an interrupt request; the request is then taken if
// allowed, else execution goes on after the WAI.
TEST_P(Wai, EndsAtTheNextRequest) {
  const WaiCase& c = GetParam();
  CpuRig rig(cmos);
  rig.bus.poke(0xFFFA, {0x00, 0x60, 0x00, 0x04, 0x00, 0x50});
  rig.bus.poke(0x5000, {0xEA});
  rig.bus.poke(0x6000, {0xEA});
  rig.cpu.P = c.irqMasked ? 0x24 : 0x20;
  rig.load(0x0300, {0xCB, 0xEA});
  rig.step();
  EXPECT_TRUE(rig.cpu.halted);
  EXPECT_TRUE(rig.cpu.waiting);
  EXPECT_EQ(rig.cpu.PC, 0x0301);
  rig.step();
  EXPECT_EQ(rig.cpu.cycles, 2) << "still waiting";

  if (c.nmi) {
    rig.cpu.triggerNmi();
  } else {
    rig.cpu.setIrqSource(8, true);
  }
  rig.step();
  EXPECT_FALSE(rig.cpu.halted);
  EXPECT_FALSE(rig.cpu.waiting);
  EXPECT_EQ(rig.cpu.PC, c.wantPc);
}

INSTANTIATE_TEST_SUITE_P(Cases, Wai,
                         testing::Values(WaiCase{"masked IRQ resumes after WAI", true, false, 0x0302},
                                         WaiCase{"IRQ is taken", false, false, 0x5001},
                                         WaiCase{"NMI is taken even when masked", true, true, 0x6001}),
                         [](const testing::TestParamInfo<WaiCase>& info) {
                           return qelp::test::testNameFrom(info.param.what);
                         });

}  // namespace
