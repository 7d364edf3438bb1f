// The CPU alone on the flat bus: Klaus Dormann's 6502 functional test run
// over and over (its success trap is patched so that it falls through to its
// own restart), a CPU-bound mix of every documented instruction and mode.
// Reports emulated MHz and the ratio to a real Apple II (1,022,727 Hz).

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench/BenchSupport.h"
#include "core/M6502Flat.h"

namespace {

bool loadFunctionalTest(FlatBus& bus) {
  std::ifstream in(QELP_TESTDATA_DIR "/cpu/klaus/6502_functional_test.bin", std::ios::binary);
  const std::vector<u8> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (image.size() != bus.ram.size()) return false;
  bus.load(0, image);
  // The success trap at $3469 is JMP $3469; the next instruction restarts
  // the test at $0400.
  bus.ram[0x3469] = bus.ram[0x346A] = bus.ram[0x346B] = 0xEA;
  return true;
}

void runCpu(benchmark::State& state, CpuKind kind) {
  FlatBus bus;
  if (!loadFunctionalTest(bus)) {
    state.SkipWithError("cpu/klaus/6502_functional_test.bin not found");
    return;
  }
  FlatM6502 cpu(&bus);
  cpu.setKind(kind);
  cpu.PC = 0x0400;
  i64 cycles = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) cycles += cpu.run(bench::frameCycles);
  bench::reportEmulatedSpeed(state, static_cast<double>(cycles), bench::secondsSince(start));
}

void BM_CpuNmos6502(benchmark::State& state) { runCpu(state, cpuKindNmos6502); }
// The documented instructions run the same on the 65C02 table (decimal
// results aside), so the same program measures the 65C02 dispatch.
void BM_Cpu65C02(benchmark::State& state) { runCpu(state, cpuKind65C02); }

}  // namespace

BENCHMARK(BM_CpuNmos6502);
BENCHMARK(BM_Cpu65C02);
BENCHMARK_MAIN();
