// Frames rendered per second: a hi-res screen and a mixed-mode screen (lo-res
// over four lines of 40-column text), each redrawn in full every frame
// because the guest changes every line between frames, plus the same hi-res
// screen unchanged (the line cache serves it). For scale, the cost of one
// frame of CPU-bound emulation: 17,030 cycles of a tight loop run by the CPU
// on Memory. Rendering a frame should cost less than emulating one.

#include <benchmark/benchmark.h>

#include <memory>

#include "bench/BenchSupport.h"
#include "video/VideoAddressing.h"
#include "video/VideoRenderer.h"

namespace {

constexpr u64 frameCycles = bench::frameCycles;

struct Screen {
  std::unique_ptr<Memory> memory = std::make_unique<Memory>();
  std::unique_ptr<VideoRenderer> renderer = std::make_unique<VideoRenderer>();
  u64 frame = 1000;

  explicit Screen(Memory::DisplayState state) {
    memory->displayState = memory->frameStartState = memory->finishedFrameStartState = state;
    for (u32 a = 0x0400; a < 0x0800; ++a) memory->mainRam[a] = static_cast<u8>(0xC1 + a % 26);
    for (u32 a = 0x2000; a < 0x4000; ++a) memory->mainRam[a] = static_cast<u8>(a * 37 + (a >> 7));
  }

  // The guest changes one byte of every hi-res line and every text row.
  void scribble() {
    for (int line = 0; line < 192; ++line) ++memory->mainRam[hiresLineAddress(line, false) + (frame % 40)];
    for (int row = 0; row < 24; ++row) ++memory->mainRam[textRowAddress(row, false) + (frame % 40)];
  }

  void renderNextFrame(bool change) {
    ++frame;
    memory->cycleCounter = frame * frameCycles + 100;
    if (change) scribble();
    renderer->render(*memory);
    benchmark::DoNotOptimize(renderer->pixels());
  }
};

void reportFrames(benchmark::State& state) {
  state.counters["frames_per_second"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

Memory::DisplayState hires() {
  Memory::DisplayState s;
  s.hires = 1;
  return s;
}

Memory::DisplayState mixedLoRes() {
  Memory::DisplayState s;
  s.mixed = 1;
  return s;
}

void BM_RenderHiresChanging(benchmark::State& state) {
  Screen screen(hires());
  for (auto _ : state) screen.renderNextFrame(true);
  reportFrames(state);
}

void BM_RenderHiresStill(benchmark::State& state) {
  Screen screen(hires());
  for (auto _ : state) screen.renderNextFrame(false);
  reportFrames(state);
}

void BM_RenderMixedChanging(benchmark::State& state) {
  Screen screen(mixedLoRes());
  for (auto _ : state) screen.renderNextFrame(true);
  reportFrames(state);
}

void BM_RenderMixedHiresChanging(benchmark::State& state) {
  Memory::DisplayState s = hires();
  s.mixed = 1;
  Screen screen(s);
  for (auto _ : state) screen.renderNextFrame(true);
  reportFrames(state);
}

// One frame of emulation: LDX #0 / loop: INX / STA $3000,X / ADC #1 / BNE loop / JMP $0800.
void BM_EmulateOneFrame(benchmark::State& state) {
  auto memory = std::make_unique<Memory>();
  const u8 program[] = {0xA2, 0x00, 0xE8, 0x9D, 0x00, 0x30, 0x69, 0x01, 0xD0, 0xF8, 0x4C, 0x00, 0x08};
  for (size_t i = 0; i < sizeof program; ++i) memory->mainRam[0x0800 + i] = program[i];
  M6502 cpu(memory.get());
  memory->attachCpu(&cpu);
  cpu.PC = 0x0800;
  for (auto _ : state) benchmark::DoNotOptimize(cpu.run(static_cast<int>(frameCycles)));
  reportFrames(state);
}

}  // namespace

BENCHMARK(BM_RenderHiresChanging);
BENCHMARK(BM_RenderHiresStill);
BENCHMARK(BM_RenderMixedChanging);
BENCHMARK(BM_RenderMixedHiresChanging);
BENCHMARK(BM_EmulateOneFrame);
BENCHMARK_MAIN();
