// The Mockingboard's cost in a capture run, as emulated cycles per second
// and multiples of the real machine:
//
//   BusyLoop                  the CPU-bound program in RAM, no card
//   BusyLoopWithIdleMockingboard  the same with a Mockingboard in slot 4
//                             whose timers run without an enabled interrupt:
//                             it catches up lazily, off the tick list
//   WavCaptureOfATune         a --wav capture as qelp_headless runs it: a
//                             guest drives all six channels, noise and
//                             envelopes from a 60 Hz timer interrupt while it
//                             clicks the speaker; every frame the audio pump
//                             renders the speaker and the Mockingboard into
//                             the WAV recorder

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/AudioOutput.h"
#include "audio/MockingboardCard.h"
#include "audio/SpeakerDevice.h"
#include "bench/CaptureSupport.h"
#include "control/MachineDevices.h"
#include "frontend/MachineAssemblyMockingboard.h"

namespace {

using bench::bootedMachine;
using bench::loadBusyLoop;
using bench::runFrames;

constexpr int cardSlot = 4;
constexpr u16 cardPage = 0xC000 + cardSlot * 0x100;
constexpr u16 songAddress = 0x6000;

void BM_BusyLoop(benchmark::State& state) {
  auto controller = bootedMachine(state);
  if (!controller) return;
  loadBusyLoop(*controller);
  runFrames(state, *controller);
}
BENCHMARK(BM_BusyLoop)->Unit(benchmark::kMillisecond);

void BM_BusyLoopWithIdleMockingboard(benchmark::State& state) {
  auto controller = bootedMachine(state);
  if (!controller) return;
  MockingboardCard* card = qelp::plugMockingboard(cardSlot, *controller, stderr);
  controller->setVideoStandard(0);
  Memory& memory = controller->memory;
  // Free-running T1 and a running T2 on both VIAs, no interrupt enabled.
  for (const u16 via : {cardPage, static_cast<u16>(cardPage + 0x80)}) {
    memory.writeSlow(via + 11, 0x40);
    memory.writeSlow(via + 4, 0x00);
    memory.writeSlow(via + 5, 0x10);
    memory.writeSlow(via + 8, 0x00);
    memory.writeSlow(via + 9, 0x20);
  }
  if (card->wantsTicks) state.SkipWithError("the idle card is on the tick list");
  loadBusyLoop(*controller);
  runFrames(state, *controller);
}
BENCHMARK(BM_BusyLoopWithIdleMockingboard)->Unit(benchmark::kMillisecond);

void BM_WavCaptureOfATune(benchmark::State& state) {
  auto controller = bootedMachine(state, std::make_unique<qelp::MachineDevices>(true));
  if (!controller) return;
  std::ifstream file(QELP_BENCH_MOCKINGBOARD_SONG, std::ios::binary);
  const std::vector<char> song((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (song.empty()) {
    state.SkipWithError("cannot read " QELP_BENCH_MOCKINGBOARD_SONG);
    return;
  }
  MockingboardCard* card = qelp::plugMockingboard(cardSlot, *controller, stderr);
  controller->setVideoStandard(0);
  AudioOutput& output = *controller->audioOutput();
  output.addSource(controller->speaker());
  output.addSource(card->audioSource());
  for (size_t i = 0; i < song.size(); ++i)
    controller->memory.mainRam[songAddress + i] = static_cast<u8>(song[i]);
  controller->cpu.PC = songAddress;

  bench::runFramesIntoWav(state, *controller);
  state.counters["ay_writes"] = static_cast<double>(card->ay[0].writeCount + card->ay[1].writeCount);
  state.counters["speaker_clicks"] = static_cast<double>(controller->memory.speakerToggleCount.load());
}
BENCHMARK(BM_WavCaptureOfATune)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
