// The CPU running the project's fixture system ROMs over Memory: the Monitor
// stub boots to its key wait, and the block move at $D39A (ours and, when the
// test material is there, Applesoft's own) moves blocks.

#include <gtest/gtest.h>

#include <filesystem>

#include "MemoryTestSupport.h"
#include "core/M6502.h"
#include "support/TestPaths.h"

using qelp::test::makeMemory;

namespace {

constexpr u16 keyWait = 0xFD1B;

std::filesystem::path fixtureRom(const std::string& name) {
  return qelp::test::binaryDir() / "tools/fixture-rom" / name;
}

struct Machine {
  std::unique_ptr<Memory> memory;
  std::unique_ptr<M6502> cpu;

  Machine(const std::string& rom, bool iie, CpuKind kind) {
    memory = makeMemory(iie);
    EXPECT_EQ(memory->loadAppleIIRom(fixtureRom(rom).c_str(), false), 1) << rom;
    cpu = std::make_unique<M6502>(memory.get());
    memory->attachCpu(cpu.get());
    cpu->plain65C02 = true;
    cpu->setKind(kind);
    cpu->powerOn();
  }
  ~Machine() { memory->attachCpu(nullptr); }

  // Steps until the PC reaches `pc`; false when the budget runs out first.
  bool runTo(u16 pc, u64 budget) {
    const u64 end = memory->cycleCounter + budget;
    while (memory->cycleCounter < end) {
      if (cpu->PC == pc) return true;
      cpu->step();
    }
    return cpu->PC == pc;
  }

  std::string textRow(int row) const {
    std::string text;
    const u16 base = static_cast<u16>(0x0400 + (row % 8) * 0x80 + (row / 8) * 0x28);
    for (int column = 0; column < 40; ++column) text += static_cast<char>(memory->peek(base + column) & 0x7F);
    return text;
  }
};

struct RomCase {
  const char* file;
  bool iie;
  CpuKind kind;
};

TEST(MachineBoot, FixtureRomsBootToTheKeyWait) {
  const RomCase cases[] = {
      {"fixture-iiplus-own.rom", false, cpuKindNmos6502},
      {"fixture-iie-unenhanced.rom", true, cpuKindNmos6502},
      {"fixture-iie-enhanced.rom", true, cpuKind65C02},
  };
  for (const RomCase& c : cases) {
    ASSERT_TRUE(std::filesystem::exists(fixtureRom(c.file))) << fixtureRom(c.file);
    Machine machine(c.file, c.iie, c.kind);
    EXPECT_TRUE(machine.runTo(keyWait, 2'000'000))
        << c.file << " stopped at $" << std::hex << machine.cpu->PC;
    bool printed = false;
    for (int row = 0; row < 24; ++row) {
      const std::string text = machine.textRow(row);
      printed = printed || text.find_first_not_of(' ') != std::string::npos;
    }
    EXPECT_TRUE(printed) << c.file << ": the banner is on the text screen";
    EXPECT_GT(machine.memory->cycleCounter, 0u);
  }
}

TEST(MachineBoot, ApplesoftRunsFromTheFixtureRom) {
  QELP_REQUIRE_TESTDATA("roms/applesoft/applesoft.bin");
  ASSERT_TRUE(std::filesystem::exists(fixtureRom("fixture-iiplus-applesoft.rom")));
  Machine machine("fixture-iiplus-applesoft.rom", false, cpuKindNmos6502);
  EXPECT_TRUE(machine.runTo(keyWait, 2'000'000));
}

// Calls BLTU2 at $D39A from a stub at $0300 to move $4000-$41FF up to
// $4080-$427F (overlapping), the way cc65 start-up code uses it.
void expectBlockMove(Machine& machine) {
  Memory& m = *machine.memory;
  ASSERT_TRUE(machine.runTo(keyWait, 2'000'000));
  for (u16 i = 0; i < 0x200; ++i) m.writeFast(static_cast<u16>(0x4000 + i), static_cast<u8>(i * 5 + 1));
  const u8 stub[] = {0x20, 0x9A, 0xD3, 0x4C, 0x03, 0x03};  // JSR $D39A; JMP *
  for (u16 i = 0; i < sizeof stub; ++i) m.writeFast(static_cast<u16>(0x0300 + i), stub[i]);
  auto setWord = [&m](u16 at, u16 value) {
    m.writeFast(at, static_cast<u8>(value));
    m.writeFast(static_cast<u16>(at + 1), static_cast<u8>(value >> 8));
  };
  setWord(0x9B, 0x4000);  // LOWTR: first source byte
  setWord(0x96, 0x4200);  // HIGHTR: one past the last source byte
  setWord(0x94, 0x4280);  // HIGHDS: one past the last destination byte
  machine.cpu->PC = 0x0300;
  ASSERT_TRUE(machine.runTo(0x0303, 200'000)) << "the move returned";
  for (u16 i = 0; i < 0x200; ++i) {
    ASSERT_EQ(m.peek(static_cast<u16>(0x4080 + i)), static_cast<u8>(i * 5 + 1)) << "offset " << i;
  }
  EXPECT_EQ(m.peek(0x4000), 1) << "bytes below the destination keep the source";
}

TEST(MachineBoot, BlockMoveAtD39AOfTheOwnFixture) {
  Machine machine("fixture-iiplus-own.rom", false, cpuKindNmos6502);
  expectBlockMove(machine);
}

TEST(MachineBoot, BlockMoveAtD39AOfApplesoft) {
  QELP_REQUIRE_TESTDATA("roms/applesoft/applesoft.bin");
  Machine machine("fixture-iiplus-applesoft.rom", false, cpuKindNmos6502);
  expectBlockMove(machine);
}

}  // namespace
