// The cost of sound in a capture run, on the project's fixture II+ ROM: a
// guest in RAM touches $C030 every 511 cycles (a 1,000.7 Hz tone), frame
// after frame through the emulation controller, as qelp_headless runs it.
// Reported as emulated cycles per second and as a multiple of the real
// machine's clock (1,022,727 Hz).
//
//   ToneWithoutSpeaker   the machine's devices with a host device (SDL's
//                        dummy driver unless SDL_AUDIODRIVER says
//                        otherwise), no speaker attached: the flips go nowhere
//   ToneToHostDevice     the same with the speaker attached: every flip is
//                        stamped, the device's thread renders them
//   ToneWithoutDevices   no sound devices at all, no device thread
//   ToneToWav            --wav: the speaker rendered after every frame into
//                        a WAV recording, as the capture run's audio pump does
//
// The cost of stamping is ToneToHostDevice against ToneWithoutSpeaker
// (the same threads, only the speaker differs); run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true on
// a busy host.

#include <benchmark/benchmark.h>

#include "audio/SpeakerDevice.h"
#include "bench/CaptureSupport.h"
#include "control/MachineDevices.h"

namespace {

using bench::bootedMachine;
using bench::machineWithHostDevice;
using bench::runFrames;

constexpr u16 toneStart = 0x0300;

// $0300: BIT $C030 (4); LDY #96; DEY; BNE *-1; NOP (483); then a constant-time
// 16-bit count-down of $06/$07 (24) and BNE $0300: 511 cycles a flip. The
// count starts at 0 and wraps, so the tone never ends.
void loadTone(EmulationController& controller) {
  const u8 program[] = {0x2C, 0x30, 0xC0, 0xA0, 0x60, 0x88, 0xD0, 0xFD, 0xEA, 0xA5,
                        0x06, 0x38, 0xE9, 0x01, 0x85, 0x06, 0xA5, 0x07, 0xE9, 0x00,
                        0x85, 0x07, 0x05, 0x06, 0xD0, 0xE6, 0x4C, 0x00, 0x03};
  for (size_t i = 0; i < sizeof program; ++i) controller.memory.mainRam[toneStart + i] = program[i];
  controller.cpu.PC = toneStart;
}

void BM_ToneWithoutSpeaker(benchmark::State& state) {
  auto controller = machineWithHostDevice(state);
  if (!controller) return;
  controller->memory.speaker = nullptr;
  loadTone(*controller);
  runFrames(state, *controller);
  controller->memory.speaker = controller->speaker();
}
BENCHMARK(BM_ToneWithoutSpeaker)->Unit(benchmark::kMillisecond);

void BM_ToneToHostDevice(benchmark::State& state) {
  auto controller = machineWithHostDevice(state);
  if (!controller) return;
  loadTone(*controller);
  runFrames(state, *controller);
}
BENCHMARK(BM_ToneToHostDevice)->Unit(benchmark::kMillisecond);

void BM_ToneWithoutDevices(benchmark::State& state) {
  auto controller = bootedMachine(state);
  if (!controller) return;
  loadTone(*controller);
  runFrames(state, *controller);
}
BENCHMARK(BM_ToneWithoutDevices)->Unit(benchmark::kMillisecond);

void BM_ToneToWav(benchmark::State& state) {
  auto controller = bootedMachine(state, std::make_unique<qelp::MachineDevices>(true));
  if (!controller) return;
  controller->audioOutput()->addSource(controller->speaker());
  loadTone(*controller);
  bench::runFramesIntoWav(state, *controller);
}
BENCHMARK(BM_ToneToWav)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::runWithDummyAudio(argc, argv); }
