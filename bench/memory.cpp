// Cost of a RAM read and write through Memory's fast path, next to a plain
// array access with the same address pattern. The fast path should stay
// within twice the plain access.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "core/Memory.h"

namespace {

constexpr int accessesPerIteration = 4096;
constexpr u16 stride = 0x1235;  // odd: walks every address below $C000 in a scattered order

u16 nextAddress(u16 addr) {
  const u32 next = addr + stride;
  return static_cast<u16>(next >= 0xC000 ? next - 0xC000 : next);
}

// Seconds per access, printed with an SI prefix ("0.9n" = 0.9 ns).
void reportPerAccess(benchmark::State& state) {
  state.counters["time_per_access"] = benchmark::Counter(
      accessesPerIteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PlainArrayRead(benchmark::State& state) {
  auto ram = std::make_unique<std::array<u8, 0x10000>>();
  for (u32 i = 0; i < 0x10000; ++i) (*ram)[i] = static_cast<u8>(i);
  u16 addr = 0;
  u32 sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < accessesPerIteration; ++i) {
      sum += (*ram)[addr];
      addr = nextAddress(addr);
    }
    benchmark::DoNotOptimize(sum);
  }
  reportPerAccess(state);
}

void BM_PlainArrayWrite(benchmark::State& state) {
  auto ram = std::make_unique<std::array<u8, 0x10000>>();
  u16 addr = 0;
  u8 value = 0;
  for (auto _ : state) {
    for (int i = 0; i < accessesPerIteration; ++i) {
      (*ram)[addr] = value++;
      addr = nextAddress(addr);
    }
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(ram->data());
  reportPerAccess(state);
}

void BM_MemoryFastRead(benchmark::State& state) {
  auto memory = std::make_unique<Memory>();
  memory->setIIeMode(state.range(0) != 0);
  u16 addr = 0;
  u32 sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < accessesPerIteration; ++i) {
      sum += memory->readFast(addr);
      addr = nextAddress(addr);
    }
    benchmark::DoNotOptimize(sum);
  }
  reportPerAccess(state);
}

void BM_MemoryFastWrite(benchmark::State& state) {
  auto memory = std::make_unique<Memory>();
  memory->setIIeMode(state.range(0) != 0);
  u16 addr = 0;
  u8 value = 0;
  for (auto _ : state) {
    for (int i = 0; i < accessesPerIteration; ++i) {
      memory->writeFast(addr, value++);
      addr = nextAddress(addr);
    }
    benchmark::ClobberMemory();
  }
  reportPerAccess(state);
}

}  // namespace

BENCHMARK(BM_PlainArrayRead);
BENCHMARK(BM_MemoryFastRead)->ArgName("iie")->Arg(0)->Arg(1);
BENCHMARK(BM_PlainArrayWrite);
BENCHMARK(BM_MemoryFastWrite)->ArgName("iie")->Arg(0)->Arg(1);

BENCHMARK_MAIN();
