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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "disk2/DiskIICard.h"
#include "platform/HostFolders.h"
#include "platform/PlatformInfo.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<u8>;

constexpr u16 passesCompleted = 0x0901;
constexpr u16 lastTrackRead = 0x0902;

const fs::path sourceRoot = fs::path(__FILE__).parent_path().parent_path();

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The disk reader as a 256-byte boot sector, or empty when the cc65 tools fail.
Bytes assembleDiskReader(const fs::path& work) {
  const fs::path fixtures = sourceRoot / "tests/disk2/fixtures";
  const std::string command = "ca65 -o '" + (work / "reader.o").string() + "' '" +
                              (fixtures / "disk-reader.s").string() + "' && ld65 -C '" +
                              (fixtures / "slot_page.cfg").string() + "' -o '" +
                              (work / "reader.bin").string() + "' '" + (work / "reader.o").string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  return readFile(work / "reader.bin");
}

// A 16-sector DOS-order disk whose sectors carry the reader's track marks.
bool writeDisk(const fs::path& path, const Bytes& reader) {
  Bytes image(143360);
  for (size_t sector = 0; sector < 35 * 16; ++sector) {
    for (size_t i = 0; i < 256; ++i)
      image[sector * 256 + i] = static_cast<u8>(i == 0 ? sector / 16 + 1 : sector + i);
  }
  std::copy(reader.begin(), reader.end(), image.begin());
  image[0xFD] = 1;   // read passes forever
  image[0xFE] = 35;  // tracks per pass
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return static_cast<bool>(out);
}

void BM_DiskReadAllTracks(benchmark::State& state) {
  const fs::path work =
      qelp::platform::tempFolder() / ("qelp-bench-disk-" + std::to_string(qelp::platform::processId()));
  fs::create_directories(work);
  const Bytes reader = assembleDiskReader(work);
  const fs::path disk = work / "reader.dsk";
  if (reader.size() != 256 || !writeDisk(disk, reader)) {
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
