// Converting an A2R flux capture of a whole 5.25-inch disk to WOZ 2: 35
// tracks, each 2.25 revolutions (of 200 ms) of jittered flux with cells of
// 4, 8 and 12 µs, in an A2R 2 file (125 ns ticks, loop points) and an A2R 3
// file (62.5 ns ticks, index signals). Reports how many times faster than
// the flux lasts the conversion runs (x_flux_time); the target is 50.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "acquire/A2rFluxConverter.h"
#include "core/ByteStream.h"

namespace {

constexpr int tracks = 35;
constexpr double revolutions = 2.25;
constexpr u64 revolutionTicks = 1'600'000;  // 200 ms of 125 ns ticks
constexpr double fluxSeconds = tracks * revolutions * 0.2;

void appendChunk(std::vector<u8>& file, const char* id, const std::vector<u8>& data) {
  file.insert(file.end(), id, id + 4);
  appendU32LE(file, static_cast<u32>(data.size()));
  file.insert(file.end(), data.begin(), data.end());
}

void appendFlux(std::vector<u8>& out, u64 interval) {
  for (; interval >= 255; interval -= 255) out.push_back(255);
  out.push_back(static_cast<u8>(interval));
}

// One track's flux at `scale` file ticks per 125 ns: a revolution of
// random 4, 8 and 12 µs cells repeated, each transition jittered.
std::vector<u8> trackFlux(u32 seed, u64 scale) {
  std::vector<u64> revolution;
  u64 length = 0;
  while (length < revolutionTicks) {
    seed = seed * 1103515245u + 12345u;
    const u64 cell = 32 * (1 + (seed >> 16) % 3);
    revolution.push_back(cell);
    length += cell;
  }
  std::vector<u8> flux;
  u64 time = 0;
  u64 previous = 0;
  for (size_t i = 0; time < static_cast<u64>(revolutions * static_cast<double>(revolutionTicks)); ++i) {
    time += revolution[i % revolution.size()];
    seed = seed * 1103515245u + 12345u;
    const u64 jittered = time * scale + (seed >> 16) % (2 * scale + 1) - scale;
    appendFlux(flux, jittered - previous);
    previous = jittered;
  }
  return flux;
}

std::vector<u8> a2rFile(char version) {
  std::vector<u8> file = {'A', '2', 'R', static_cast<u8>(version), 0xFF, 0x0A, 0x0D, 0x0A};
  std::vector<u8> info(version == '2' ? 36 : 37, 0);
  info[33] = 1;  // 5.25-inch
  appendChunk(file, "INFO", info);
  std::vector<u8> captures;
  const u64 scale = version == '2' ? 1 : 2;
  if (version == '3') {
    captures = {1};
    appendU32LE(captures, 62'500);
    captures.resize(16, 0);
  }
  for (int track = 0; track < tracks; ++track) {
    const std::vector<u8> flux = trackFlux(static_cast<u32>(track) + 1, scale);
    if (version == '2') {
      captures.insert(captures.end(), {static_cast<u8>(track * 4), 1});
      appendU32LE(captures, static_cast<u32>(flux.size()));
      appendU32LE(captures, static_cast<u32>(revolutionTicks));
    } else {
      captures.insert(captures.end(), {'C', 1});
      appendU16LE(captures, static_cast<u16>(track * 4));
      captures.push_back(1);
      appendU32LE(captures, static_cast<u32>(revolutionTicks * scale));
      appendU32LE(captures, static_cast<u32>(flux.size()));
    }
    captures.insert(captures.end(), flux.begin(), flux.end());
  }
  captures.push_back(version == '2' ? 0xFF : 'X');
  appendChunk(file, version == '2' ? "STRM" : "RWCP", captures);
  return file;
}

void convert(benchmark::State& state, char version) {
  const std::vector<u8> a2r = a2rFile(version);
  std::vector<u8> woz;
  std::string description;
  std::string error;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!A2rFluxConverter::toWoz(a2r, woz, description, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(woz.data());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (description.find("35 looped where the flux repeats") == std::string::npos) {
    state.SkipWithError(("not every track looped: " + description).c_str());
    return;
  }
  state.counters["x_flux_time"] = fluxSeconds * static_cast<double>(state.iterations()) / seconds;
  state.counters["a2r_MB"] = static_cast<double>(a2r.size()) / 1e6;
}

void BM_A2r2ToWoz(benchmark::State& state) { convert(state, '2'); }
void BM_A2r3ToWoz(benchmark::State& state) { convert(state, '3'); }

}  // namespace

BENCHMARK(BM_A2r2ToWoz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_A2r3ToWoz)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
