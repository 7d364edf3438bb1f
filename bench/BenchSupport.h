#pragma once
// What the benchmark programs share: the real machine's clock, the frame
// slice, the fixture ROM, a CPU on Memory, and the speed counters.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "core/M6502.h"
#include "core/Memory.h"

namespace bench {

inline constexpr double appleIIHz = 1'022'727.0;
inline constexpr int frameCycles = 17'030;  // one NTSC frame, as the machine runs it
inline constexpr const char* fixtureIIPlusRom = QELP_BINARY_DIR "/tools/fixture-rom/fixture-iiplus-own.rom";

// Host seconds since `start`.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The counters emulated_MHz and x_apple_ii for `cycles` run in `seconds`.
inline void reportEmulatedSpeed(benchmark::State& state, double cycles, double seconds) {
  const double hz = seconds > 0 ? cycles / seconds : 0.0;
  state.counters["emulated_MHz"] = hz / 1e6;
  state.counters["x_apple_ii"] = hz / appleIIHz;
}

// An NMOS 6502 on a fresh Memory, detached again when it goes.
struct CpuOnMemory {
  std::unique_ptr<Memory> memory = std::make_unique<Memory>();
  std::unique_ptr<M6502> cpu = std::make_unique<M6502>(memory.get());

  CpuOnMemory() {
    memory->attachCpu(cpu.get());
    cpu->setKind(cpuKindNmos6502);
  }
  ~CpuOnMemory() { memory->attachCpu(nullptr); }
  CpuOnMemory(const CpuOnMemory&) = delete;
  CpuOnMemory& operator=(const CpuOnMemory&) = delete;
};

}  // namespace bench
