// Speed of a CPU-bound capture run: whole frames through the emulation
// controller, as qelp_headless runs them, on the project's fixture II+ ROM.
// Reported as emulated cycles per second and as a multiple of the real machine's clock
// (1,022,727 Hz).
//
//   IdleAtKeyWait  the ROM's key-wait loop: a $C000 read (I/O slow path) in
//                  every iteration
//   IIeIdleAtKeyWait  the same on the enhanced //e fixture ROM, whose
//                  Monitor's $F800-$FFFF the No-Slot Clock does not watch
//   BusyLoop       a program in RAM: loads, adds, stores and branches, all on
//                  the fast paths
//   ...WithClockCard  the same with the clock card in slot 4, as qelp_headless
//                  builds the machine by default

#include <benchmark/benchmark.h>

#include "bench/CaptureSupport.h"
#include "cards/ClockCard.h"

namespace {

using bench::bootedMachine;
using bench::loadBusyLoop;
using bench::runFrames;

void BM_CaptureIdleAtKeyWait(benchmark::State& state) {
  auto controller = bootedMachine(state);
  if (!controller) return;
  runFrames(state, *controller);
}
BENCHMARK(BM_CaptureIdleAtKeyWait)->Unit(benchmark::kMillisecond);

void BM_CaptureIIeIdleAtKeyWait(benchmark::State& state) {
  auto controller = bootedMachine(state, nullptr, bench::BenchMachine::enhancedIIe);
  if (!controller) return;
  runFrames(state, *controller);
}
BENCHMARK(BM_CaptureIIeIdleAtKeyWait)->Unit(benchmark::kMillisecond);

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
