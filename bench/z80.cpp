// The Z80 core alone on a flat 64 KiB bus, running ZEXDOC (a CP/M program
// that exercises every instruction group and checksums the results: a
// CPU-bound mix of all of them). BDOS is a RET at $0005, so the program's
// text goes nowhere. Reports emulated T-states per second and the ratios to
// a 4 MHz Z80 and to the SoftCard's Z80 (2,045,454 Hz, two T-states per
// Apple cycle).
//
// Two paths: `step` through the virtual qelp::Z80Bus, the one every card
// takes, and `stepOn` with the final bus class, whose accesses inline.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench/BenchSupport.h"
#include "cards/Z80.h"
#include "cards/Z80Execution.h"
#include "cards/Z80FlatBus.h"

namespace {

constexpr double z80At4MHz = 4'000'000.0;
constexpr double softCardHz = 2'045'454.0;
constexpr int sliceTStates = 1'000'000;

class ZexdocOnFlatBus {
 public:
  qelp::Z80FlatBus bus;
  Z80 core{&bus};

  bool load() {
    std::ifstream in(QELP_TESTDATA_DIR "/z80/zex/zexdoc.com", std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (image.empty()) return false;
    restart();
    return true;
  }

  // Runs one slice; starts the program again should it ever end (it ends
  // with a jump to $0000, where a HALT waits).
  template <bool Inlined>
  i64 runSlice() {
    i64 run = 0;
    while (run < sliceTStates) {
      if constexpr (Inlined)
        run += core.stepOn(bus);
      else
        run += core.step();
    }
    if (core.halted) restart();
    return run;
  }

 private:
  void restart() {
    bus.ram.fill(0);
    bus.load(0x0100, image);
    bus.ram[0x0000] = 0x76;  // HALT: the program's warm boot
    bus.ram[0x0005] = 0xC9;  // RET: BDOS
    bus.ram[0x0006] = 0x00;  // top of memory $F000
    bus.ram[0x0007] = 0xF0;
    core.reset();
    core.pc = 0x0100;
  }

  std::vector<u8> image;
};

template <bool Inlined>
void runZexdoc(benchmark::State& state) {
  ZexdocOnFlatBus machine;
  if (!machine.load()) {
    state.SkipWithError("z80/zex/zexdoc.com not found");
    return;
  }
  i64 tStates = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) tStates += machine.template runSlice<Inlined>();
  const double seconds = bench::secondsSince(start);
  const double hz = seconds > 0 ? static_cast<double>(tStates) / seconds : 0.0;
  state.counters["tstates_per_s"] = hz;
  state.counters["x_z80_4MHz"] = hz / z80At4MHz;
  state.counters["x_softcard"] = hz / softCardHz;
}

void BM_Z80ZexdocVirtualBus(benchmark::State& state) { runZexdoc<false>(state); }
void BM_Z80ZexdocInlinedBus(benchmark::State& state) { runZexdoc<true>(state); }

}  // namespace

BENCHMARK(BM_Z80ZexdocVirtualBus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Z80ZexdocInlinedBus)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
