// Building ProDOS data volumes as the ShrinkIt conversion does: a fresh
// volume, one top folder, a folder for every 100 files, and one-block files
// written one by one. Reports the host time per file (s_per_file). The
// OneFolder arms put every file in the top folder instead.
//
// The target: per file, 16,000 files on 65,535 blocks cost at most 8x what
// 1,000 files on 1,600 blocks cost. The CopyAndCheck arms do what a change
// costs when it copies the whole image for its undo and walks the whole
// volume first (reopening the image drops the kept proof), for comparison.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "acquire/ProdosVolume.h"

namespace {

enum class Way {
  editor,        // folders of 100 files
  oneFolder,     // every file in the top folder, as a hostile archive may ask
  copyAndCheck,  // folders of 100, each change copying the image and walking the volume
};

// One volume of `files` files on `blocks` blocks; false on any failure.
bool buildVolume(u32 files, u32 blocks, Way way, std::string& error) {
  ProdosVolume volume;
  if (!volume.open(ProdosVolume::format(blocks, "BENCH", error), error)) return false;
  const std::vector<u8> contents(512, 0xA5);
  auto change = [&](auto&& run) {
    if (way == Way::copyAndCheck) {
      const std::vector<u8> undo = volume.imageBytes();
      benchmark::DoNotOptimize(undo.data());
      if (!volume.open(volume.takeImage(), error)) return false;
    }
    return run();
  };
  if (!change([&] { return volume.makeDirectory("/BENCH/TOP", error); })) return false;
  char folder[32];
  char file[48];
  for (u32 i = 0; i < files; ++i) {
    if (way == Way::oneFolder) {
      std::snprintf(folder, sizeof folder, "/BENCH/TOP");
    } else {
      std::snprintf(folder, sizeof folder, "/BENCH/TOP/D%u", i / 100);
      if (i % 100 == 0 && !change([&] { return volume.makeDirectory(folder, error); })) return false;
    }
    std::snprintf(file, sizeof file, "%s/F%u", folder, i % 100);
    if (!change([&] { return volume.writeFile(file, 0x06, 0x2000, contents, error); })) return false;
  }
  benchmark::DoNotOptimize(volume.imageBytes().data());
  return true;
}

void runBuild(benchmark::State& state, Way way) {
  const auto files = static_cast<u32>(state.range(0));
  const auto blocks = static_cast<u32>(state.range(1));
  for (auto _ : state) {
    std::string error;
    if (!buildVolume(files, blocks, way, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.counters["s_per_file"] =
      benchmark::Counter(static_cast<double>(files),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ProdosVolumeFiles(benchmark::State& state) { runBuild(state, Way::editor); }
void BM_ProdosVolumeFilesOneFolder(benchmark::State& state) { runBuild(state, Way::oneFolder); }
void BM_ProdosVolumeFilesCopyAndCheck(benchmark::State& state) { runBuild(state, Way::copyAndCheck); }

BENCHMARK(BM_ProdosVolumeFiles)->Args({1000, 1600})->Args({16000, 65535})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProdosVolumeFilesOneFolder)
    ->Args({1000, 1600})
    ->Args({16000, 65535})
    ->Unit(benchmark::kMillisecond);
// Only the small arm of the old way: at 16,000 files on 65,535 blocks it
// copies 32 MB per file and runs for minutes.
BENCHMARK(BM_ProdosVolumeFilesCopyAndCheck)->Args({1000, 1600})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
