// A disk-bound run: the fixture system ROM boots a Disk II card in slot 6,
// and the boot sector reads all 35 tracks, every sector, with its own reader
// in RAM as a disk operating system does, over and over
// (tests/disk2/fixtures/disk-reader.s, assembled with ca65 when the benchmark
// starts). Every instruction ticks the card, and the guest spends its time
// polling the data latch through the I/O path.
// Reports emulated MHz and the ratio to a real Apple II (1,022,727 Hz); the
// target is at least 100x.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/DiskReaderSupport.h"
#include "disk2/DiskIICard.h"
#include "platform/HostFolders.h"
#include "platform/PlatformInfo.h"

namespace {

namespace fs = std::filesystem;

constexpr u16 passesCompleted = 0x0901;
constexpr u16 lastTrackRead = 0x0902;

void BM_DiskReadAllTracks(benchmark::State& state) {
  const fs::path work =
      qelp::platform::tempFolder() / ("qelp-bench-disk-" + std::to_string(qelp::platform::processId()));
  fs::create_directories(work);
  fs::path disk;
  if (!bench::writeDiskReaderDisk(work, disk)) {
    fs::remove_all(work);
    state.SkipWithError("could not build the disk-reader disk (ca65/ld65)");
    return;
  }

  bench::CpuOnMemory machine;
  Memory& memory = *machine.memory;
  M6502& cpu = *machine.cpu;
  if (memory.loadAppleIIRom(bench::fixtureIIPlusRom, false) != 1) {
    fs::remove_all(work);
    state.SkipWithError("fixture ROM not built (target qelp_fixture_roms)");
    return;
  }
  auto card = std::make_unique<DiskIICard>(6);
  DiskIICard* diskCard = card.get();
  const bool inserted = card->insertDisk(0, disk.string());
  memory.slotBus.insertCard(6, std::move(card));
  fs::remove_all(work);  // the image lives in memory from here on
  if (!inserted) {
    state.SkipWithError("insertDisk failed");
    return;
  }
  cpu.powerOn();
  memory.slotBus.resetCards(false);
  diskCard->homeHeads();

  i64 cycles = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) cycles += cpu.run(bench::frameCycles);
  bench::reportEmulatedSpeed(state, static_cast<double>(cycles), bench::secondsSince(start));
  state.counters["disk_passes"] = memory.peek(passesCompleted);
  state.counters["tracks_read"] =
      static_cast<double>(memory.peek(passesCompleted) * 35 + memory.peek(lastTrackRead));
}

}  // namespace

// Long enough for several passes over the whole disk (one pass is about 15
// million emulated cycles).
BENCHMARK(BM_DiskReadAllTracks)->Iterations(6'000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
