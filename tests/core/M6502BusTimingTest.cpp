// The bus accesses of each addressing mode and the in-flight cycle each one
// falls on, per CPU kind: soft switches and cards see exactly these.

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

#include "CpuTestBus.h"
#include "support/TestNames.h"

namespace {

// "R1234@3" for a read at in-flight 3, "W1234=56@4" for a write.
std::string timeline(const std::vector<BusAccess>& accesses) {
  std::string text;
  for (const BusAccess& a : accesses) {
    char item[24];
    if (a.write) {
      std::snprintf(item, sizeof item, "W%04X=%02X@%d", a.addr, a.value, a.inFlight);
    } else {
      std::snprintf(item, sizeof item, "R%04X@%d", a.addr, a.inFlight);
    }
    text += (text.empty() ? "" : " ") + std::string(item);
  }
  return text;
}

struct TimingCase {
  const char* what;
  CpuKind kind;
  std::initializer_list<u8> code;  // placed at $0300
  u8 x, y;
  const char* accesses;
  int cycles;
};

constexpr CpuKind nmos = cpuKindNmos6502;
constexpr CpuKind cmos = cpuKind65C02;

void PrintTo(const TimingCase& c, std::ostream* os) {
  *os << (c.kind == cmos ? "65C02 " : "6502 ") << c.what;
}

// Memory for every case: pointers at $10 ($C0FF), $20 ($C0EF) and $31
// ($2000), a JMP pointer at $10FF with its two possible high bytes, the IRQ
// vector, $C030 = $05 and $C100 = $80.
void prepare(CpuTestBus& bus) {
  bus.poke(0x0010, {0xFF, 0xC0, 0x00});
  bus.poke(0x0020, {0xEF, 0xC0});
  bus.poke(0x0031, {0x00, 0x20});
  bus.poke(0x10FF, {0x34});
  bus.poke(0x1000, {0x12});
  bus.poke(0x1100, {0x56});
  bus.poke(0x1001, {0x00, 0x40});
  bus.poke(0xFFFE, {0x00, 0x50});
  bus.poke(0xC030, {0x05});
  bus.poke(0xC100, {0x80});
}

const TimingCase timingCases[] = {
    // Indexed reads: the NMOS reads the uncarried address on a crossing.
    {"LDA $C0FF,X crossing", nmos, {0xBD, 0xFF, 0xC0}, 1, 0, "R0300@0 R0301@1 R0302@2 RC000@3 RC100@4", 5},
    {"LDA $C0FF,X crossing", cmos, {0xBD, 0xFF, 0xC0}, 1, 0, "R0300@0 R0301@1 R0302@2 RC100@4", 5},
    {"LDA $C0EF,X", nmos, {0xBD, 0xEF, 0xC0}, 1, 0, "R0300@0 R0301@1 R0302@2 RC0F0@3", 4},
    {"LDA ($10),Y crossing", nmos, {0xB1, 0x10}, 0, 1, "R0300@0 R0301@1 R0010@1 R0011@1 RC000@4 RC100@5", 6},
    {"LDA ($10),Y crossing", cmos, {0xB1, 0x10}, 0, 1, "R0300@0 R0301@1 R0010@1 R0011@1 RC100@5", 6},
    {"LDA ($30,X)", nmos, {0xA1, 0x30}, 1, 0, "R0300@0 R0301@1 R0031@1 R0032@1 R2000@5", 6},
    {"LDA ($31)", cmos, {0xB2, 0x31}, 0, 0, "R0300@0 R0301@1 R0031@1 R0032@1 R2000@4", 5},
    // Indexed stores: the NMOS always reads first; the 65C02 reads the
    // target only when no page is crossed.
    {"STA $C0EF,X", nmos, {0x9D, 0xEF, 0xC0}, 1, 0, "R0300@0 R0301@1 R0302@1 RC0F0@3 WC0F0=00@4", 5},
    {"STA $C0FF,X crossing", nmos, {0x9D, 0xFF, 0xC0}, 1, 0, "R0300@0 R0301@1 R0302@1 RC000@3 WC100=00@4", 5},
    {"STA $C0EF,X", cmos, {0x9D, 0xEF, 0xC0}, 1, 0, "R0300@0 R0301@1 R0302@1 RC0F0@3 WC0F0=00@4", 5},
    {"STA $C0FF,X crossing", cmos, {0x9D, 0xFF, 0xC0}, 1, 0, "R0300@0 R0301@1 R0302@1 WC100=00@4", 5},
    {"STA ($20),Y", nmos, {0x91, 0x20}, 0, 1, "R0300@0 R0301@1 R0020@1 R0021@1 RC0F0@4 WC0F0=00@5", 6},
    {"STA ($20),Y", cmos, {0x91, 0x20}, 0, 1, "R0300@0 R0301@1 R0020@1 R0021@1 WC0F0=00@5", 6},
    // Read-modify-write: the NMOS writes the old value back, the 65C02
    // reads again.
    {"INC $C030", nmos, {0xEE, 0x30, 0xC0}, 0, 0, "R0300@0 R0301@1 R0302@2 RC030@3 WC030=05@4 WC030=06@5", 6},
    {"INC $C030", cmos, {0xEE, 0x30, 0xC0}, 0, 0, "R0300@0 R0301@1 R0302@2 RC030@3 RC030@4 WC030=06@5", 6},
    {"INC $C0FF,X crossing",
     nmos,
     {0xFE, 0xFF, 0xC0},
     1,
     0,
     "R0300@0 R0301@1 R0302@1 RC000@3 RC100@4 WC100=80@5 WC100=81@6",
     7},
    {"ASL $C0FF,X crossing",
     cmos,
     {0x1E, 0xFF, 0xC0},
     1,
     0,
     "R0300@0 R0301@1 R0302@1 RC100@4 RC100@5 WC100=00@6",
     7},
    {"ASL $C02F,X", cmos, {0x1E, 0x2F, 0xC0}, 1, 0, "R0300@0 R0301@1 R0302@1 RC030@3 RC030@4 WC030=0A@5", 6},
    // JMP ($10FF): the NMOS stays in the pointer's page.
    {"JMP ($10FF)", nmos, {0x6C, 0xFF, 0x10}, 0, 0, "R0300@0 R0301@1 R0302@2 R10FF@3 R1000@4", 5},
    {"JMP ($10FF)", cmos, {0x6C, 0xFF, 0x10}, 0, 0, "R0300@0 R0301@1 R0302@2 R10FF@4 R1100@5", 6},
    {"JMP ($1000,X)", cmos, {0x7C, 0x00, 0x10}, 1, 0, "R0300@0 R0301@1 R0302@1 R1001@1 R1002@1", 6},
    // Stack and subroutine accesses.
    {"JSR $1234", nmos, {0x20, 0x34, 0x12}, 0, 0, "R0300@0 R0301@1 W01FF=03@3 W01FE=02@4 R0302@5", 6},
    {"PHA", nmos, {0x48}, 0, 0, "R0300@0 W01FF=00@2", 3},
    {"PLA", nmos, {0x68}, 0, 0, "R0300@0 R0100@3", 4},
    {"PLX", cmos, {0xFA}, 0, 0, "R0300@0 R0100@2", 4},
    {"BRK", nmos, {0x00}, 0, 0, "R0300@0 W01FF=03@2 W01FE=02@3 W01FD=34@4 RFFFE@5 RFFFF@6", 7},
    // No-operations that touch the bus, and those that do not.
    {"NOP $C030 ($0C)", nmos, {0x0C, 0x30, 0xC0}, 0, 0, "R0300@0 R0301@1 R0302@2 RC030@3", 4},
    {"NOP $C0FF,X crossing", nmos, {0x1C, 0xFF, 0xC0}, 1, 0, "R0300@0 R0301@1 R0302@2 RC000@3 RC100@4", 5},
    {"NOP zp ($04)", nmos, {0x04, 0x30}, 0, 0, "R0300@0", 3},
    {"NOP #imm ($80)", nmos, {0x80, 0x30}, 0, 0, "R0300@0", 2},
    {"NOP abs 8 ($5C)", cmos, {0x5C, 0x30, 0xC0}, 0, 0, "R0300@0", 8},
    {"BBR0 $10 not taken", cmos, {0x0F, 0x10, 0x02}, 0, 0, "R0300@0 R0301@1 R0010@2 R0010@3 R0302@4", 5},
};

class BusTiming : public testing::TestWithParam<TimingCase> {};

TEST_P(BusTiming, AccessesFallOnTheirCycles) {
  const TimingCase& c = GetParam();
  CpuRig rig(c.kind);
  prepare(rig.bus);
  rig.cpu.X = c.x;
  rig.cpu.Y = c.y;
  rig.load(0x0300, c.code);
  const std::vector<BusAccess> accesses = rig.step();
  EXPECT_EQ(timeline(accesses), c.accesses);
  EXPECT_EQ(rig.cpu.cycles, c.cycles);
}

INSTANTIATE_TEST_SUITE_P(Modes, BusTiming, testing::ValuesIn(timingCases),
                         [](const testing::TestParamInfo<TimingCase>& info) {
                           return std::string(info.param.kind == cmos ? "Cmos_" : "Nmos_") +
                                  qelp::test::testNameFrom(info.param.what);
                         });

TEST(BusTiming, JumpTargetsFollowTheKind) {
  for (const CpuKind kind : {nmos, cmos}) {
    CpuRig rig(kind);
    prepare(rig.bus);
    rig.load(0x0300, {0x6C, 0xFF, 0x10});
    rig.step();
    EXPECT_EQ(rig.cpu.PC, kind == nmos ? 0x1234 : 0x5634);
  }
}

// Every access is stamped with the clock at the instruction's start plus its
// in-flight count; the clock moves once per step, after the instruction.
TEST(BusTiming, StampsAddTheClockAtTheInstructionStart) {
  CpuRig rig(nmos);
  rig.load(0x0300, {0xA9, 0x00, 0x8D, 0x30, 0xC0});  // LDA #0 ; STA $C030
  rig.bus.clock = 1000;
  rig.cpu.step();
  EXPECT_EQ(rig.bus.clock, 1002u);
  const std::vector<BusAccess> store = rig.step();
  ASSERT_EQ(store.size(), 4u);
  EXPECT_EQ(store[3].cycle, 1002u + 3);
  EXPECT_EQ(rig.bus.clock, 1006u);
  EXPECT_EQ(rig.cpu.currentCycle(), 1006u + 4);  // between steps: the clock plus the last step's total
}

}  // namespace
