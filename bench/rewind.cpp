// The cost of rewind capture: a capture run through the emulation controller
// (whole frames, as qelp_headless runs them) on the fixture II+ ROM with a
// Disk II in slot 6 holding a writable 16-sector image, whose boot sector
// reads every track over and over (tests/disk2/fixtures/disk-reader.s,
// assembled with ca65 when the benchmark starts). With capture on, every
// frame writes a whole machine snapshot (about 400 KB with the drive's
// nibble data) and stores it as a delta. The target with capture on is at
// least 50x a real Apple II (1,022,727 Hz).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/DiskReaderSupport.h"
#include "control/EmulationController.h"
#include "disk2/DiskIICard.h"
#include "platform/HostFolders.h"
#include "platform/PlatformInfo.h"

namespace {

namespace fs = std::filesystem;

void captureWithDisk(benchmark::State& state, bool rewind) {
  const fs::path work =
      qelp::platform::tempFolder() / ("qelp-bench-rewind-" + std::to_string(qelp::platform::processId()));
  fs::create_directories(work);
  fs::path disk;
  if (!bench::writeDiskReaderDisk(work, disk)) {
    fs::remove_all(work);
    state.SkipWithError("could not build the disk-reader disk (ca65/ld65)");
    return;
  }
  {
    auto controller = std::make_unique<EmulationController>(true);
    Memory& memory = controller->memory;
    const bool romLoaded = memory.loadAppleIIRom(bench::fixtureIIPlusRom, false) == 1;
    auto card = std::make_unique<DiskIICard>(6);
    DiskIICard* diskCard = card.get();
    const bool inserted = card->insertDisk(0, disk.string());
    memory.slotBus.insertCard(6, std::move(card));
    if (!romLoaded || !inserted) {
      state.SkipWithError("fixture ROM not built (target qelp_fixture_roms) or insertDisk failed");
    } else {
      controller->cpu.setKind(cpuKindNmos6502);
      controller->cpu.powerOn();
      memory.slotBus.resetCards(false);
      diskCard->homeHeads();
      controller->setVideoStandard(0);
      controller->setFrameCycleBudget(EmulationController::frameCyclesNtsc);
      controller->setRunState(1);
      controller->setRewindCapture(rewind);
      for (int frame = 0; frame < 60; ++frame) controller->runFrame();  // booted and reading

      const u64 first = memory.cycleCounter;
      const auto start = std::chrono::steady_clock::now();
      for (auto _ : state) controller->runFrame();
      bench::reportEmulatedSpeed(state, static_cast<double>(memory.cycleCounter - first),
                                 bench::secondsSince(start));
      state.counters["snapshots"] = static_cast<double>(controller->rewindHistory.size());
      state.counters["history_MB"] = static_cast<double>(controller->rewindHistory.totalBytes) / 1e6;
    }
  }
  fs::remove_all(work);
}

void BM_CaptureWritableDiskRewindOff(benchmark::State& state) { captureWithDisk(state, false); }
void BM_CaptureWritableDiskRewindOn(benchmark::State& state) { captureWithDisk(state, true); }

}  // namespace

// 3,000 frames: 50 emulated seconds, past the history's 1,800 snapshots.
BENCHMARK(BM_CaptureWritableDiskRewindOff)->Iterations(3'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureWritableDiskRewindOn)->Iterations(3'000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
