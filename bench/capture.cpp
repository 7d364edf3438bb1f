// Speed of a CPU-bound capture run: whole frames through the emulation
// controller, as qelp_headless runs them, on the project's fixture II+ ROM.
// Reported as emulated cycles per second and as a multiple of the real machine's clock
// (1,022,727 Hz).
//
//   IdleAtKeyWait  the ROM's key-wait loop: a $C000 read (I/O slow path) in
//                  every iteration
//   BusyLoop       a program in RAM: loads, adds, stores and branches, all on
//                  the fast paths
//   ...WithClockCard  the same with the clock card in slot 4, as qelp_headless
//                  builds the machine by default

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/BenchSupport.h"
#include "cards/ClockCard.h"
#include "control/EmulationController.h"

namespace {

// A booted II+ at its first key wait, set running with the NTSC frame budget.
std::unique_ptr<EmulationController> bootedMachine(benchmark::State& state) {
  auto controller = std::make_unique<EmulationController>(true);
  Memory& memory = controller->memory;
  if (memory.loadAppleIIRom(bench::fixtureIIPlusRom, false) == 0) {
    state.SkipWithError(
        (std::string("cannot load ") + bench::fixtureIIPlusRom + " (build qelp_fixture_roms)").c_str());
    return nullptr;
  }
  controller->cpu.setKind(cpuKindNmos6502);
  controller->cpu.powerOn();
  memory.slotBus.resetCards(false);
  controller->setRunState(1);
  controller->setVideoStandard(0);
  controller->setFrameCycleBudget(EmulationController::frameCyclesNtsc);
  for (int frame = 0; frame < 10; ++frame) controller->runFrame();
  return controller;
}

void runFrames(benchmark::State& state, EmulationController& controller) {
  const u64 start = controller.memory.cycleCounter;
  for (auto _ : state) controller.runFrame();
  const double cycles = static_cast<double>(controller.memory.cycleCounter - start);
  // Both are rates per second of host time: "340M/s" emulated cycles, "330/s" real machines.
  state.counters["emulated_Hz"] = benchmark::Counter(cycles, benchmark::Counter::kIsRate);
  state.counters["x_real_machine"] =
      benchmark::Counter(cycles / bench::appleIIHz, benchmark::Counter::kIsRate);
}

void BM_CaptureIdleAtKeyWait(benchmark::State& state) {
  auto controller = bootedMachine(state);
  if (!controller) return;
  runFrames(state, *controller);
}
BENCHMARK(BM_CaptureIdleAtKeyWait)->Unit(benchmark::kMillisecond);

void loadBusyLoop(EmulationController& controller) {
  // $0300: CLC; LDA $10; ADC #$03; STA $10; LDA $11; ADC #$00; STA $11;
  //        INX; BNE $0300; INY; JMP $0300
  const u8 program[] = {0x18, 0xA5, 0x10, 0x69, 0x03, 0x85, 0x10, 0xA5, 0x11, 0x69,
                        0x00, 0x85, 0x11, 0xE8, 0xD0, 0xF0, 0xC8, 0x4C, 0x00, 0x03};
  for (size_t i = 0; i < sizeof program; ++i) controller.memory.mainRam[0x0300 + i] = program[i];
  controller.cpu.PC = 0x0300;
}

void BM_CaptureBusyLoop(benchmark::State& state) {
  auto controller = bootedMachine(state);
  if (!controller) return;
  loadBusyLoop(*controller);
  runFrames(state, *controller);
}
BENCHMARK(BM_CaptureBusyLoop)->Unit(benchmark::kMillisecond);

void plugClockCard(EmulationController& controller) {
  controller.memory.slotBus.insertCard(4, makeClockCard(4));
  controller.setVideoStandard(0);  // hands the card the machine's clocks
}

void BM_CaptureIdleAtKeyWaitWithClockCard(benchmark::State& state) {
  auto controller = bootedMachine(state);
  if (!controller) return;
  plugClockCard(*controller);
  runFrames(state, *controller);
}
BENCHMARK(BM_CaptureIdleAtKeyWaitWithClockCard)->Unit(benchmark::kMillisecond);

void BM_CaptureBusyLoopWithClockCard(benchmark::State& state) {
  auto controller = bootedMachine(state);
  if (!controller) return;
  plugClockCard(*controller);
  loadBusyLoop(*controller);
  runFrames(state, *controller);
}
BENCHMARK(BM_CaptureBusyLoopWithClockCard)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
