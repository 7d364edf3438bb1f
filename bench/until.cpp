// What a stop condition costs a CPU-bound capture run while the CPU is not
// near it: the busy loop of bench_capture run frame by frame with no stop
// armed, with --until at an address it never reaches (a plain breakpoint,
// as qelp_headless arms it), and with a breakpoint in a named bank set
// through the debugger. The target is those two within 1.10x of the first.
// Last, read and write watchpoints on a page the loop never touches: only
// that page takes the slow path.

#include <benchmark/benchmark.h>

#include "bench/CaptureSupport.h"
#include "control/Debugger.h"

namespace {

void BM_UntilNoStop(benchmark::State& state) {
  auto controller = bench::bootedMachine(state);
  if (!controller) return;
  bench::loadBusyLoop(*controller);
  bench::runFrames(state, *controller);
}
BENCHMARK(BM_UntilNoStop)->Unit(benchmark::kMillisecond);

void BM_UntilUnreachedAddress(benchmark::State& state) {
  auto controller = bench::bootedMachine(state);
  if (!controller) return;
  bench::loadBusyLoop(*controller);
  controller->debugger->addBreakpoint(bench::busyLoopNeverReached);
  controller->refreshDebuggerHooks();
  bench::runFrames(state, *controller);
  if (controller->debugger->stopRecord().reason != qelp::StopReason::none) state.SkipWithError("stopped");
}
BENCHMARK(BM_UntilUnreachedAddress)->Unit(benchmark::kMillisecond);

void BM_UntilDebuggerBreakpoint(benchmark::State& state) {
  auto controller = bench::bootedMachine(state);
  if (!controller) return;
  bench::loadBusyLoop(*controller);
  controller->debugger->addBankedBreakpoint(bench::busyLoopNeverReached, BankId{BankId::main, 0, 0});
  controller->refreshDebuggerHooks();
  bench::runFrames(state, *controller);
  if (controller->debugger->stopRecord().reason != qelp::StopReason::none) state.SkipWithError("stopped");
}
BENCHMARK(BM_UntilDebuggerBreakpoint)->Unit(benchmark::kMillisecond);

void BM_UntilWatchpointsElsewhere(benchmark::State& state) {
  auto controller = bench::bootedMachine(state);
  if (!controller) return;
  bench::loadBusyLoop(*controller);
  controller->debugger->addWatchpoint(0x2000, 3);
  controller->refreshDebuggerHooks();
  bench::runFrames(state, *controller);
  if (controller->debugger->stopRecord().reason != qelp::StopReason::none) state.SkipWithError("stopped");
}
BENCHMARK(BM_UntilWatchpointsElsewhere)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
