// The cost of the cassette and the drive noise in a capture run, on the
// project's fixture II+ ROM, frame after frame through the emulation
// controller. Reported as emulated cycles per second and as a multiple of
// the real machine's clock (1,022,727 Hz).
//
//   BusyLoop                    a CPU-bound loop, no sound devices
//   BusyLoopWithIdleDevices     the same with the machine's devices on a host
//                               device (SDL's dummy driver unless
//                               SDL_AUDIODRIVER says otherwise): cassette,
//                               speaker and both drive-noise devices attached,
//                               mixed and idle
//   TapeWithoutCassette/N       a guest flipping $C020 every N cycles (256,
//                               512), the cassette detached: the flips go nowhere
//   TapeToHostDevice/N          the same writing a tape: every flip is
//                               recorded and queued as a run, the device's
//                               thread plays them
//   TapeToHostDeviceListFull/N  the same once the pulse list is full
//
// The idle devices' cost is BusyLoopWithIdleDevices against BusyLoop, the
// tape's TapeToHostDevice against TapeWithoutCassette at the same N; run
// with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true
// on a busy host.

#include <benchmark/benchmark.h>

#include "bench/CaptureSupport.h"

namespace {

using bench::bootedMachine;
using bench::machineWithHostDevice;
using bench::runFrames;

constexpr u16 tapeStart = 0x0300;

// $0300: BIT $C020 (4); LDY #n; DEY; BNE *-1 (5n - 1 + 2); a pad; JMP $0300 (3).
// 256 cycles: n = 49 with BIT $00 (3); 512 cycles: n = 100 with NOP NOP (4).
void loadTapeLoop(EmulationController& controller, int cyclesPerFlip) {
  const bool slow = cyclesPerFlip == 512;
  const u8 count = slow ? 100 : 49;
  const u8 pad[2] = {static_cast<u8>(slow ? 0xEA : 0x24), static_cast<u8>(slow ? 0xEA : 0x00)};
  const u8 program[] = {0x2C, 0x20, 0xC0, 0xA0, count, 0x88, 0xD0, 0xFD, pad[0], pad[1], 0x4C, 0x00, 0x03};
  for (size_t i = 0; i < sizeof program; ++i) controller.memory.mainRam[tapeStart + i] = program[i];
  controller.cpu.PC = tapeStart;
}

void BM_BusyLoop(benchmark::State& state) {
  auto controller = bootedMachine(state);
  if (!controller) return;
  bench::loadBusyLoop(*controller);
  runFrames(state, *controller);
}
BENCHMARK(BM_BusyLoop)->Unit(benchmark::kMillisecond);

void BM_BusyLoopWithIdleDevices(benchmark::State& state) {
  auto controller = machineWithHostDevice(state);
  if (!controller) return;
  bench::loadBusyLoop(*controller);
  runFrames(state, *controller);
}
BENCHMARK(BM_BusyLoopWithIdleDevices)->Unit(benchmark::kMillisecond);

void BM_TapeWithoutCassette(benchmark::State& state) {
  auto controller = machineWithHostDevice(state);
  if (!controller) return;
  CassettePort* cassette = controller->memory.cassette;
  controller->memory.attachCassette(nullptr);
  loadTapeLoop(*controller, static_cast<int>(state.range(0)));
  runFrames(state, *controller);
  controller->memory.attachCassette(cassette);
}
BENCHMARK(BM_TapeWithoutCassette)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_TapeToHostDevice(benchmark::State& state) {
  auto controller = machineWithHostDevice(state);
  if (!controller) return;
  loadTapeLoop(*controller, static_cast<int>(state.range(0)));
  runFrames(state, *controller);
}
BENCHMARK(BM_TapeToHostDevice)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

// The same once the recorded pulse list is full (1,048,576 intervals, over
// 4 minutes of tape): from then on a flip stores nothing new in memory.
void BM_TapeToHostDeviceListFull(benchmark::State& state) {
  auto controller = machineWithHostDevice(state);
  if (!controller) return;
  loadTapeLoop(*controller, static_cast<int>(state.range(0)));
  auto& cassette = dynamic_cast<qelp::MachineDevices&>(*controller->devices).cassette();
  while (!cassette.recordOverflow) controller->runFrame();
  runFrames(state, *controller);
}
BENCHMARK(BM_TapeToHostDeviceListFull)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::runWithDummyAudio(argc, argv); }
