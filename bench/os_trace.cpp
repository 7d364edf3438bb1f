// Cost of the OS-call tracer on a CPU-bound capture run: a busy loop in RAM
// on the fixture II+ ROM, run in whole frames through the controller as
// qelp_headless runs them, without tracing and with the tracer's 6502-side
// kinds on (which keeps the debugger's hook on every instruction).
// Reported as emulated cycles per second and as a multiple of the real
// machine's clock (1,022,727 Hz).
//
//   Untraced       no trace option
//   TraceMli       --trace-mli
//   TraceAll6502   --trace-mli, --trace-sp, --trace-pascal and --trace-monitor

#include <benchmark/benchmark.h>

#include "bench/CaptureSupport.h"
#include "frontend/OsCallTraceSetup.h"

namespace {

void runTraced(benchmark::State& state, const qelp::OsCallTraceFlags& flags) {
  auto controller = bench::bootedMachine(state);
  if (!controller) return;
  bench::loadBusyLoop(*controller);
  qelp::applyOsCallTraceFlags(*controller, flags);
  bench::runFrames(state, *controller);
}

void BM_OsTraceUntraced(benchmark::State& state) { runTraced(state, {}); }
BENCHMARK(BM_OsTraceUntraced)->Unit(benchmark::kMillisecond);

void BM_OsTraceTraceMli(benchmark::State& state) {
  qelp::OsCallTraceFlags flags;
  flags.mli = 1;
  runTraced(state, flags);
}
BENCHMARK(BM_OsTraceTraceMli)->Unit(benchmark::kMillisecond);

void BM_OsTraceTraceAll6502(benchmark::State& state) {
  qelp::OsCallTraceFlags flags;
  flags.mli = 1;
  flags.smartPort = 1;
  flags.pascal = 1;
  flags.monitor = 1;
  runTraced(state, flags);
}
BENCHMARK(BM_OsTraceTraceAll6502)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
