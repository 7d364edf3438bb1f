// Block write-back and the host-folder pass.
//
// CommitOnCpuThread: the part of a write-back that the CPU thread pays, under
// the machine mutex: one Block512Backing::commit of 2,048 dirty blocks of a
// 32 MiB volume (the snapshot of the blocks into the request and the start
// of its task); the write itself runs on the task and is not timed. The
// target: under 1/1000 of the 1-s commit interval (counter
// share_of_interval below 0.001, the mean after two commits that warm up
// the buffers; longest_share is the slowest timed commit).
//
// FolderPass: decodeVolumeToFolder of a real volume (the 800K P8_SRC.2mg,
// and SYSTEM.DISK as the 3.5-inch medium reads it from its capture), into an
// empty folder (every file written) and again over the folder it left
// (nothing written), reported in host milliseconds per pass.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/BlockWriteBack.h"
#include "media/ProdosFolderDecoder.h"
#include "storage35/CaptureTestFiles.h"
#include "storage35/Disk35Image.h"

namespace fs = std::filesystem;

namespace {

constexpr u32 volumeBlocks = 65536;  // 32 MiB
constexpr u32 dirtyBlocks = 2048;
constexpr double commitIntervalSeconds = 1.0;

struct ScratchFolder {
  fs::path path = fs::temp_directory_path() / ("qelp-bench-writeback-" + std::to_string(::getpid()));
  ScratchFolder() { fs::create_directories(path); }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<u8> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void CommitOnCpuThread(benchmark::State& state) {
  ScratchFolder scratch;
  const fs::path image = scratch.path / "volume.hdv";
  std::vector<u8> volume(size_t{volumeBlocks} * 512, 0);
  std::ofstream(image, std::ios::binary)
      .write(reinterpret_cast<const char*>(volume.data()), static_cast<std::streamsize>(volume.size()));
  qelp::Block512Backing backing;
  backing.setVolume(std::move(volume));
  backing.dataLength = size_t{volumeBlocks} * 512;
  backing.imagePath = image.string();
  backing.mountIdentity = readFileIdentity(image.string(), false);
  backing.mounted = backing.persistent = backing.enabled = true;
  backing.executor = qelp::writeBackExecutor();

  std::vector<u8> block(512, 0);
  u8 fill = 0;
  // Two commits first: the process's first one also pays for mapping its
  // first block buffer and starting the first task.
  for (int warmUp = 0; warmUp < 2; ++warmUp) {
    std::fill(block.begin(), block.end(), ++fill);
    for (u32 i = 0; i < dirtyBlocks; ++i) backing.writeBlock(i * (volumeBlocks / dirtyBlocks), block.data());
    const auto operation = backing.commit(true);
    while (operation && !operation->isReady()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    backing.pollCommit();
  }
  double longest = 0;
  double total = 0;
  u64 commits = 0;
  for (auto _ : state) {
    std::fill(block.begin(), block.end(), ++fill);
    for (u32 i = 0; i < dirtyBlocks; ++i)
      backing.writeBlock(i * (volumeBlocks / dirtyBlocks) + fill % 7, block.data());
    const auto start = std::chrono::steady_clock::now();
    const auto operation = backing.commit(true);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    longest = std::max(longest, seconds);
    total += seconds;
    ++commits;
    if (!operation) {
      state.SkipWithError("the write-back did not start");
      break;
    }
    while (!operation->isReady()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!operation->result().ok) {
      state.SkipWithError(operation->result().message.c_str());
      break;
    }
    backing.pollCommit();
  }
  if (commits > 0)
    state.counters["share_of_interval"] = total / static_cast<double>(commits) / commitIntervalSeconds;
  state.counters["longest_share"] = longest / commitIntervalSeconds;
}

void runFolderPasses(benchmark::State& state, const std::vector<u8>& volume, bool again) {
  ScratchFolder scratch;
  const fs::path folder = scratch.path / "served";
  std::optional<i64> lastSync;
  u64 written = 0;
  u64 failed = 0;  // files with a resource fork, which stay out of the folder
  if (again)
    lastSync =
        qelp::decodeVolumeToFolder(volume, folder.string(), std::nullopt, nullptr, false, nullptr).syncTime;
  for (auto _ : state) {
    if (!again) {
      state.PauseTiming();
      fs::remove_all(folder);
      state.ResumeTiming();
    }
    const qelp::FolderDecodeResult result =
        qelp::decodeVolumeToFolder(volume, folder.string(), lastSync, nullptr, false, nullptr);
    if (!result.ok && result.failed == 0) {
      state.SkipWithError(result.message.c_str());
      break;
    }
    written = result.written;
    failed = result.failed;
  }
  state.counters["files_written"] = static_cast<double>(written);
  state.counters["files_not_written"] = static_cast<double>(failed);
}

std::vector<u8> p8Source() {
  const std::vector<u8> file = readAll(QELP_TESTDATA_DIR "/disks/525/P8_SRC.2mg");
  if (file.size() < 64) return {};
  return std::vector<u8>(file.begin() + 64, file.end());
}

void FolderPassP8Source(benchmark::State& state) {
  const std::vector<u8> volume = p8Source();
  if (volume.empty()) {
    state.SkipWithError("test material not found: disks/525/P8_SRC.2mg");
    return;
  }
  runFolderPasses(state, volume, state.range(0) != 0);
}

// SYSTEM.DISK's 1,600 blocks as the 3.5-inch medium reads them from the capture.
std::vector<u8> systemDisk() {
  qelp::Disk35Image disk;
  std::string error;
  if (!qelp::test::mountCaptureFile(disk, QELP_TESTDATA_DIR "/disks/woz/iigs-system-35.woz", error))
    return {};
  std::vector<u8> volume(size_t{disk.blockCount()} * 512);
  for (unsigned block = 0; block < disk.blockCount(); ++block) {
    if (!disk.readBlock(block, volume.data() + size_t{block} * 512)) return {};
  }
  return volume;
}

void FolderPassSystemDisk(benchmark::State& state) {
  static const std::vector<u8> volume = systemDisk();
  if (volume.empty()) {
    state.SkipWithError("test material not found: disks/woz/iigs-system-35.woz");
    return;
  }
  runFolderPasses(state, volume, state.range(0) != 0);
}

}  // namespace

BENCHMARK(CommitOnCpuThread)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);
BENCHMARK(FolderPassP8Source)->Arg(0)->Arg(1)->ArgName("again")->Unit(benchmark::kMillisecond);
BENCHMARK(FolderPassSystemDisk)->Arg(0)->Arg(1)->ArgName("again")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
