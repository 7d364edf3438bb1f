// The 3.5-inch GCR codec over a whole 800K disk: every one of its 160 track
// sides encoded from the blocks, framed into disk bytes and decoded back,
// as the Sony drive does when it shows a block image and reads it back.
// Reports the host time and the ratio to the real drive's time for the same
// tracks (x_real_drive): one revolution per track side, 2 us a cell, about
// 20 s for the disk. The target is at least 200x.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "storage35/Disk35Image.h"
#include "storage35/Gcr35Codec.h"

namespace {

constexpr double secondsPerCell = 2e-6;

// The 800K volume of the test material, or pattern blocks when it is absent.
std::vector<u8> volumeBlocks() {
  std::ifstream in(QELP_TESTDATA_DIR "/disks/525/P8_SRC.2mg", std::ios::binary);
  std::vector<u8> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (file.size() == 64 + 1600 * 512) return std::vector<u8>(file.begin() + 64, file.end());
  std::vector<u8> blocks(1600 * 512);
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<u8>(i * 31 + (i >> 9));
  return blocks;
}

void BM_Gcr35WholeDisk(benchmark::State& state) {
  qelp::Disk35Image disk;
  qelp::Disk35Image::LoadedDisk loaded;
  loaded.blocks = volumeBlocks();
  if (!disk.mount(std::move(loaded))) {
    state.SkipWithError("mount refused");
    return;
  }
  std::vector<u8> cells;
  double hostSeconds = 0;
  double driveSeconds = 0;
  int sectors = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned cylinder = 0; cylinder < 80; ++cylinder) {
      for (unsigned side = 0; side < 2; ++side) {
        disk.encodeTrack(cylinder, side, cells);
        const std::vector<u8> bytes = qelp::Gcr35Codec::packCells(cells);
        sectors += qelp::Gcr35Codec::decodeSectors(
            bytes, static_cast<int>(cylinder),
            [](int, int, int, const u8* data) { benchmark::DoNotOptimize(data); });
        driveSeconds += static_cast<double>(cells.size()) * secondsPerCell;
      }
    }
    hostSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (sectors != 1600 * static_cast<int>(state.iterations())) state.SkipWithError("sectors lost");
  state.counters["x_real_drive"] = hostSeconds > 0 ? driveSeconds / hostSeconds : 0.0;
  state.counters["ms_per_disk"] = 1000.0 * hostSeconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Gcr35WholeDisk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
