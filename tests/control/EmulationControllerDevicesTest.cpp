// The devices the controller holds itself: the No-Slot Clock it wires into
// Memory, and the CPU-socket accelerators, which scale the cycles a frame
// runs once a board is installed.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ControllerTestSupport.h"
#include "support/TestPaths.h"

namespace {

TEST(EmulationControllerDevices, TheClockIsWiredAndTheBoardsFollowTheVideoStandard) {
  auto c = qelp::test::makeController();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->noSlotClock);
  EXPECT_EQ(c->memory.noSlotClock, c->noSlotClock.get());
  EXPECT_EQ(c->memory.readPages[0xF8], nullptr) << "the clock sees the Monitor ROM through the slow path";
  EXPECT_EQ(c->memory.accelerator, nullptr) << "no board is installed";

  c->setVideoStandard(1);
  EXPECT_EQ(c->zipChip.clock, EmulationController::nominalClockPalHz);
  EXPECT_EQ(c->fastChip.clock, EmulationController::nominalClockPalHz);
  EXPECT_EQ(c->secondZipChip.clock, EmulationController::nominalClockPalHz);
  c->setVideoStandard(0);
  EXPECT_EQ(c->zipChip.clock, EmulationController::nominalClockNtscHz);
}

// A //e guest unlocks a Zip Chip installed by the test: the controller runs
// 4 MHz / 1,022,727 Hz times the cycles of a frame until the guest touches
// slot 6's I/O, then 1 MHz frames for the 52 ms window, then fast again.
TEST(EmulationControllerDevices, AZipChipRunsMoreCyclesPerFrameUntilSlowIo) {
  const auto rom = qelp::test::binaryDir() / "tools/fixture-rom/fixture-iie-enhanced.rom";
  std::ifstream file(qelp::test::binaryDir() / "tests/control/zip-guest.bin", std::ios::binary);
  ASSERT_TRUE(file);
  const std::vector<u8> guest((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  auto c = std::make_unique<EmulationController>(true);
  c->memory.setIIeMode(true);
  ASSERT_EQ(c->memory.loadAppleIIRom(rom.c_str(), false), 1) << c->memory.lastRomError;
  c->cpu.setKind(cpuKind65C02);
  c->cpu.powerOn();
  c->setVideoStandard(0);
  c->setFrameCycleBudget(EmulationController::frameCyclesNtsc);
  c->memory.accelerator = &c->zipChip;
  c->memory.resetSwitches(false);  // the board's power-on state
  qelp::test::loadProgram(*c, 0x0800, guest);
  c->memory.mainRam[0x0301] = 0;  // the touch counter, before the guest clears it itself
  c->setRunState(1);

  const double fastFrame = EmulationController::frameCyclesNtsc * 4000000.0 / 1022727.0;  // 66,606.2
  const double slowFrame = EmulationController::frameCyclesNtsc;
  auto near = [](u64 cycles, double expected) {
    return std::abs(static_cast<double>(cycles) - expected) < 8;
  };
  int fastBefore = 0, slowAfter = 0, fastAgain = 0;
  for (int frame = 0; frame < 20; ++frame) {
    const bool touchedBefore = c->memory.mainRam[0x0301] != 0;
    const u64 start = c->memory.cycleCounter;
    c->runFrame();
    const u64 ran = c->memory.cycleCounter - start;
    if (!touchedBefore && c->memory.mainRam[0x0301] == 0) {
      EXPECT_TRUE(near(ran, fastFrame)) << "frame " << frame << " ran " << ran;
      ++fastBefore;
    } else if (touchedBefore && near(ran, slowFrame)) {
      EXPECT_EQ(fastAgain, 0) << "the window ends once";
      ++slowAfter;
    } else if (touchedBefore && near(ran, fastFrame)) {
      ++fastAgain;
    }
  }
  EXPECT_EQ(c->memory.mainRam[0x0300], 0xE4) << "the slot mask read from $C05C";
  EXPECT_GE(fastBefore, 3);
  EXPECT_GE(slowAfter, 2) << "53,181 cycles at 1 MHz span whole frames";
  EXPECT_GE(fastAgain, 1);
  c->memory.accelerator = nullptr;
}

}  // namespace
