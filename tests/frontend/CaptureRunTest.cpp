// A capture run's loop as the machine's sound devices see it: a --cycles
// budget that ends inside a frame cuts that frame short, which is no change
// of speed, so the speaker, the cassette and both drive-noise devices keep
// the clocks of a whole frame, and a tape written in that frame keeps its
// pitch.

#include "frontend/CaptureRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "control/EmulationController.h"
#include "control/MachineDevices.h"
#include "control/SymbolTable.h"
#include "frontend/HeadlessOptions.h"
#include "frontend/MachineAssembly.h"
#include "support/TestPaths.h"

namespace {

using namespace qelp;

// Flips the cassette output every 258 cycles, for ever: BIT $C020 (4),
// LDX #50 (2), DEX / BNE 50 times (249), JMP (3).
constexpr u16 loopAddress = 0x0300;
const std::vector<u8> tapeLoop = {0x2C, 0x20, 0xC0, 0xA2, 0x32, 0xCA, 0xD0, 0xFD, 0x4C, 0x00, 0x03};
constexpr double cyclesPerFlip = 258.0;

TEST(CaptureRun, ALastFrameCutShortByTheCycleBudgetKeepsTheSoundClocks) {
  struct Case {
    const char* name;
    bool pal;
    int speed;
    int frameCycles;
    double clockHz;  // the clocks of a whole frame
  };
  const Case cases[] = {
      {"NTSC", false, 1, EmulationController::frameCyclesNtsc, EmulationController::nominalClockNtscHz},
      {"PAL", true, 1, EmulationController::frameCyclesPal, EmulationController::nominalClockPalHz},
      {"--speed 2", false, 2, 2 * EmulationController::frameCyclesNtsc,
       2 * EmulationController::nominalClockNtscHz},
  };
  const std::string rom = (test::binaryDir() / "tools/fixture-rom/fixture-iiplus-own.rom").string();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto owned = std::make_unique<MachineDevices>(true);
    MachineDevices& devices = *owned;
    auto controller = std::make_unique<EmulationController>(true, std::move(owned));
    ASSERT_NE(controller->memory.loadAppleIIRom(rom.c_str(), false), 0);
    controller->cpu.powerOn();
    std::copy(tapeLoop.begin(), tapeLoop.end(), controller->memory.mainRam.begin() + loopAddress);
    controller->cpu.PC = loopAddress;
    controller->setRunState(1);
    // As with a host device open: the tape's runs are made.
    CassetteDevice& cassette = devices.cassette();
    cassette.outputLive = true;

    HeadlessOptions options;
    options.pal = k.pal;
    options.speed = k.speed;
    options.cycles = 2 * k.frameCycles + 5000;  // the third frame is cut to 5,000 cycles
    options.budgeted = true;
    SymbolTable symbols;
    AssembledMachine machine;
    CaptureRun run(options, symbols, *controller, machine);
    (void)run.run();

    EXPECT_DOUBLE_EQ(devices.speaker()->clockHz.load(), k.clockHz);
    EXPECT_DOUBLE_EQ(cassette.clockHz.load(), k.clockHz);
    for (int i : {0, 1})
      EXPECT_DOUBLE_EQ(devices.driveNoise(i).clockHz.load(), k.clockHz) << "drive noise " << i;

    // Every flip, the last frame's too, is a run of 258 cycles' worth of samples.
    const double samplesPerFlip = cyclesPerFlip * cassette.sampleRate.load() / k.clockHz;
    cassette.collectRuns();
    std::lock_guard lock(cassette.runsMutex);
    ASSERT_GT(cassette.runs.size(), 100u);
    for (size_t i = 0; i < cassette.runs.size(); ++i)
      ASSERT_LE(cassette.runs[i].samples, std::ceil(samplesPerFlip))
          << "run " << i << " of " << cassette.runs.size();
  }
}

}  // namespace
