// A whole 800K disk read through the IWM, the drive router and a Sony drive
// the way a disk driver reads it: asynchronous mode, 2-us cells, the data
// register polled every 7 cycles, one revolution and an eighth per track
// side, stepping by strobes. Two media: the 800K volume of the test
// material's block image (its tracks encoded by the drive), and the
// captured IIgs system disk (its flux read directly). Reports the emulated
// cycles against the real machine's clock (x_apple_ii); the target is at
// least 100x.

#include <benchmark/benchmark.h>

#include <chrono>

#include "BenchSupport.h"
#include "storage35/CaptureTestFiles.h"
#include "storage35/IwmTestReader.h"

namespace {

void readWholeDisk(benchmark::State& state, const char* relative, bool capture) {
  qelp::test::Disk35Rig rig;
  std::string error;
  const std::string path = std::string(QELP_TESTDATA_DIR "/disks/") + relative;
  const bool mounted = capture ? qelp::test::mountCaptureFile(rig.image, path, error)
                               : qelp::test::mountBlockImageFile(rig.image, path, error);
  if (!mounted) {
    state.SkipWithError(("test material not found: " + path).c_str());
    return;
  }
  qelp::test::IwmTestReader reader(rig.iwm, &rig.mux);
  reader.start();
  double cycles = 0;
  double seconds = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const u64 first = reader.cycle;
    const auto start = std::chrono::steady_clock::now();
    for (int track = 0; track < 80; ++track) {
      for (int side = 0; side < 2; ++side) {
        reader.seek(track);
        rig.mux.setHeadSelect(side != 0);
        const u64 revolution = static_cast<u64>(rig.drive.revolutionPeriod(track, side));
        bytes += reader.readBytes(revolution + revolution / 8).size();
      }
    }
    seconds += bench::secondsSince(start);
    cycles += static_cast<double>(reader.cycle - first);
    reader.seek(0);
  }
  benchmark::DoNotOptimize(bytes);
  bench::reportEmulatedSpeed(state, cycles, seconds);
}

void BM_Iwm35ReadBlockImage(benchmark::State& state) { readWholeDisk(state, "525/P8_SRC.2mg", false); }
void BM_Iwm35ReadCapture(benchmark::State& state) { readWholeDisk(state, "woz/iigs-system-35.woz", true); }

BENCHMARK(BM_Iwm35ReadBlockImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Iwm35ReadCapture)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
