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

#include <memory>
#include <string>

#include "bench/BenchSupport.h"
#include "control/EmulationController.h"
#include "frontend/OsCallTraceSetup.h"

namespace {

// A booted II+ running a busy loop at $0300, with the NTSC frame budget.
std::unique_ptr<EmulationController> busyMachine(benchmark::State& state) {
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
  // $0300: CLC; LDA $10; ADC #$03; STA $10; LDA $11; ADC #$00; STA $11;
  //        INX; BNE $0300; INY; JMP $0300
  const u8 program[] = {0x18, 0xA5, 0x10, 0x69, 0x03, 0x85, 0x10, 0xA5, 0x11, 0x69,
                        0x00, 0x85, 0x11, 0xE8, 0xD0, 0xF0, 0xC8, 0x4C, 0x00, 0x03};
  for (size_t i = 0; i < sizeof program; ++i) memory.mainRam[0x0300 + i] = program[i];
  controller->cpu.PC = 0x0300;
  return controller;
}

void runTraced(benchmark::State& state, const qelp::OsCallTraceFlags& flags) {
  auto controller = busyMachine(state);
  if (!controller) return;
  qelp::applyOsCallTraceFlags(*controller, flags);
  const u64 start = controller->memory.cycleCounter;
  for (auto _ : state) controller->runFrame();
  const double cycles = static_cast<double>(controller->memory.cycleCounter - start);
  state.counters["emulated_Hz"] = benchmark::Counter(cycles, benchmark::Counter::kIsRate);
  state.counters["x_real_machine"] =
      benchmark::Counter(cycles / bench::appleIIHz, benchmark::Counter::kIsRate);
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
