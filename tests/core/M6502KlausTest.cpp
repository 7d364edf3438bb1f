// Klaus Dormann's functional tests and Bruce Clark's decimal-mode tests: real
// programs that exercise every documented instruction and trap on the first
// wrong result. Each is a jump-to-self at a known address on success.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <vector>

#include "CpuTestBus.h"
#include "core/M6502Flat.h"
#include "support/FileContents.h"
#include "support/TestPaths.h"

namespace {

std::vector<u8> readTestdata(const std::string& relative) {
  return qelp::test::readFileBytes(qelp::test::testdataDir() / relative);
}

struct TrapResult {
  u16 pc = 0;            // where the program stopped
  u64 cycles = 0;        // cycles run
  bool trapped = false;  // stopped on a jump or branch to itself
};

// Steps until the CPU stops moving (a jump-to-self trap), reaches stopAt, or
// runs out of budget.
template <class Cpu>
TrapResult runUntilTrap(Cpu& cpu, u64 cycleBudget, int stopAt = -1) {
  TrapResult result;
  while (result.cycles < cycleBudget) {
    if (cpu.PC == stopAt) break;
    const u16 before = cpu.PC;
    cpu.step();
    result.cycles += static_cast<u64>(cpu.cycles);
    if (cpu.PC == before) {
      result.trapped = true;
      break;
    }
  }
  result.pc = cpu.PC;
  return result;
}

struct FunctionalCase {
  const char* file;
  CpuKind kind;
  u16 successTrap;
};

void PrintTo(const FunctionalCase& c, std::ostream* os) { *os << c.file; }

class KlausFunctionalTest : public testing::TestWithParam<FunctionalCase> {};

TEST_P(KlausFunctionalTest, ReachesTheSuccessTrap) {
  const FunctionalCase& c = GetParam();
  const std::string path = std::string("cpu/klaus/") + c.file;
  QELP_REQUIRE_TESTDATA(path);
  const std::vector<u8> image = readTestdata(path);
  ASSERT_EQ(image.size(), 0x10000u);

  FlatBus bus;
  bus.load(0, image);
  FlatM6502 cpu(&bus);
  cpu.setKind(c.kind);  // the full 65C02 table: the extended test checks RMB/SMB/BBR/BBS
  cpu.PC = 0x0400;

  const TrapResult result = runUntilTrap(cpu, 200'000'000);
  EXPECT_TRUE(result.trapped) << "no trap after " << result.cycles << " cycles";
  EXPECT_EQ(result.pc, c.successTrap) << std::hex << "trapped at $" << result.pc;
}

// run() works on a copy of the registers; it must reach the same trap on
// the same cycle with the same memory as stepping one instruction at a time.
TEST_P(KlausFunctionalTest, RunReachesTheTrapAsStepDoes) {
  const FunctionalCase& c = GetParam();
  const std::string path = std::string("cpu/klaus/") + c.file;
  QELP_REQUIRE_TESTDATA(path);
  const std::vector<u8> image = readTestdata(path);
  ASSERT_EQ(image.size(), 0x10000u);

  auto stepBus = std::make_unique<FlatBus>();
  auto runBus = std::make_unique<FlatBus>();
  stepBus->load(0, image);
  runBus->load(0, image);
  FlatM6502 stepped(stepBus.get());
  FlatM6502 ran(runBus.get());
  for (FlatM6502* cpu : {&stepped, &ran}) {
    cpu->setKind(c.kind);
    cpu->PC = 0x0400;
  }
  const TrapResult result = runUntilTrap(stepped, 200'000'000);
  ASSERT_TRUE(result.trapped);
  u64 total = 0;
  while (total < result.cycles)
    total += static_cast<u64>(ran.run(static_cast<int>(std::min<u64>(result.cycles - total, 1'000'000))));
  EXPECT_EQ(total, result.cycles);
  EXPECT_EQ(runBus->clock, stepBus->clock);
  EXPECT_EQ(ran.PC, stepped.PC);
  EXPECT_EQ(ran.A, stepped.A);
  EXPECT_EQ(ran.X, stepped.X);
  EXPECT_EQ(ran.Y, stepped.Y);
  EXPECT_EQ(ran.P, stepped.P);
  EXPECT_EQ(ran.SP, stepped.SP);
  EXPECT_TRUE(runBus->ram == stepBus->ram) << "memory differs";
}

INSTANTIATE_TEST_SUITE_P(Klaus, KlausFunctionalTest,
                         testing::Values(FunctionalCase{"6502_functional_test.bin", cpuKindNmos6502, 0x3469},
                                         FunctionalCase{"65C02_extended_opcodes_test.bin", cpuKind65C02,
                                                        0x24F1}),
                         [](const testing::TestParamInfo<FunctionalCase>& info) {
                           return info.param.kind == cpuKind65C02 ? std::string("Extended65C02")
                                                                  : std::string("Nmos6502");
                         });

struct DecimalCase {
  const char* file;
  CpuKind kind;
};

void PrintTo(const DecimalCase& c, std::ostream* os) { *os << c.file; }

class DecimalModeTest : public testing::TestWithParam<DecimalCase> {};

// All 256 x 256 operand pairs, valid BCD or not, both carries, ADC and SBC.
TEST_P(DecimalModeTest, EveryOperandPairMatches) {
  const DecimalCase& c = GetParam();
  const std::string path = std::string("cpu/klaus/") + c.file;
  QELP_REQUIRE_TESTDATA(path);
  const std::vector<u8> image = readTestdata(path);

  FlatBus bus;
  bus.load(0x0200, image);
  FlatM6502 cpu(&bus);
  cpu.setKind(c.kind);
  cpu.PC = 0x0200;

  constexpr u16 done = 0x024B;
  const TrapResult result = runUntilTrap(cpu, 400'000'000, done);
  ASSERT_EQ(result.pc, done) << std::hex << "stopped at $" << result.pc;
  EXPECT_EQ(bus.ram[0x000B], 0) << "1 = an ADC result or flag differs, 2 = an SBC one";
}

INSTANTIATE_TEST_SUITE_P(Klaus, DecimalModeTest,
                         testing::Values(DecimalCase{"6502_decimal_test_nmos_AC.bin", cpuKindNmos6502},
                                         DecimalCase{"6502_decimal_test_65c02_all_flags.bin", cpuKind65C02}),
                         [](const testing::TestParamInfo<DecimalCase>& info) {
                           return info.param.kind == cpuKind65C02 ? std::string("Cmos65C02AllFlags")
                                                                  : std::string("Nmos6502");
                         });

// The interrupt test drives IRQ and NMI through a feedback register at $BFFC:
// bit 0 holds the IRQ line low while set, a rising bit 1 is an NMI edge.
TEST(KlausInterruptTest, ReachesTheSuccessTrap) {
  const std::string path = "cpu/klaus/6502_interrupt_test.bin";
  QELP_REQUIRE_TESTDATA(path);
  const std::vector<u8> image = readTestdata(path);
  ASSERT_EQ(image.size(), 0x10000u - 0x000A);

  CpuTestBus bus;
  bus.recording = false;
  std::copy(image.begin(), image.end(), bus.ram.begin() + 0x000A);
  TestCpu cpu(&bus);
  cpu.setKind(cpuKindNmos6502);
  cpu.PC = 0x0400;

  // The latch starts with the image's byte there, and the lines with it.
  constexpr u16 feedback = 0xBFFC;
  u8 lines = bus.ram[feedback];
  cpu.setIrqSource(0, lines & 0x01);
  bus.onWrite = [&](u16 addr, u8 value) {
    if (addr != feedback) return;
    cpu.setIrqSource(0, value & 0x01);
    if ((value & 0x02) && !(lines & 0x02)) cpu.triggerNmi();
    lines = value;
  };

  const TrapResult result = runUntilTrap(cpu, 50'000'000);
  EXPECT_TRUE(result.trapped);
  EXPECT_EQ(result.pc, 0x06F5) << std::hex << "trapped at $" << result.pc;
}

}  // namespace
