#pragma once
// What the capture-run benchmarks share: a booted II+ (or //e) on a fixture ROM run
// frame by frame through the emulation controller, as qelp_headless runs it,
// and a CPU-bound program in RAM.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "audio/AudioOutput.h"
#include "audio/WavRecorder.h"
#include "bench/BenchSupport.h"
#include "control/EmulationController.h"
#include "control/MachineDevices.h"
#include "frontend/AudioPump.h"

namespace bench {

// The enhanced //e fixture ROM: a 65C02 machine in //e mode.
inline constexpr const char* fixtureEnhancedIIeRom =
    QELP_BINARY_DIR "/tools/fixture-rom/fixture-iie-enhanced.rom";

// A booted machine at its first key wait, set running with the NTSC frame
// budget; null (with the benchmark marked skipped) when the fixture ROM is
// missing. Without devices the machine has no sound hardware (no speaker
// attached). Both kinds carry the No-Slot Clock, as the controller builds it.
enum class BenchMachine { iiPlus, enhancedIIe };

inline std::unique_ptr<EmulationController> bootedMachine(
    benchmark::State& state, std::unique_ptr<qelp::NoSlotDevices> devices = nullptr,
    BenchMachine kind = BenchMachine::iiPlus) {
  const bool noAudioDevice = !devices || !devices->audioOutput() || !devices->audioOutput()->deviceWanted();
  auto controller = std::make_unique<EmulationController>(noAudioDevice, std::move(devices));
  Memory& memory = controller->memory;
  const bool iie = kind == BenchMachine::enhancedIIe;
  const char* rom = iie ? fixtureEnhancedIIeRom : fixtureIIPlusRom;
  memory.setIIeMode(iie);
  if (memory.loadAppleIIRom(rom, false) == 0) {
    state.SkipWithError((std::string("cannot load ") + rom + " (build qelp_fixture_roms)").c_str());
    return nullptr;
  }
  if (!iie) controller->cpu.setKind(cpuKindNmos6502);
  controller->cpu.powerOn();
  memory.slotBus.resetCards(false);
  controller->setRunState(1);
  controller->setVideoStandard(0);
  controller->setFrameCycleBudget(EmulationController::frameCyclesNtsc);
  for (int frame = 0; frame < 10; ++frame) controller->runFrame();
  return controller;
}

// bootedMachine with the machine's devices on a host device; null (the
// benchmark skipped) when none opened.
inline std::unique_ptr<EmulationController> machineWithHostDevice(benchmark::State& state) {
  auto controller = bootedMachine(state, std::make_unique<qelp::MachineDevices>(false));
  if (controller && !controller->audioOutput()->deviceOpen()) {
    state.SkipWithError("no host audio device opened (SDL_AUDIODRIVER)");
    return nullptr;
  }
  return controller;
}

// main of a benchmark with a host device: it plays into SDL's dummy driver
// unless SDL_AUDIODRIVER says otherwise.
inline int runWithDummyAudio(int argc, char** argv) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The busy loop's first address and an address it never reaches.
inline constexpr u16 busyLoopStart = 0x0300;
inline constexpr u16 busyLoopNeverReached = 0x0340;

// $0300: CLC; LDA $10; ADC #$03; STA $10; LDA $11; ADC #$00; STA $11;
//        INX; BNE $0300; INY; JMP $0300
inline void loadBusyLoop(EmulationController& controller) {
  const u8 program[] = {0x18, 0xA5, 0x10, 0x69, 0x03, 0x85, 0x10, 0xA5, 0x11, 0x69,
                        0x00, 0x85, 0x11, 0xE8, 0xD0, 0xF0, 0xC8, 0x4C, 0x00, 0x03};
  for (size_t i = 0; i < sizeof program; ++i) controller.memory.mainRam[busyLoopStart + i] = program[i];
  controller.cpu.PC = busyLoopStart;
}

// Runs a frame per iteration and reports emulated cycles per second and
// the multiple of the real machine. `afterFrame`, when given, runs after
// each frame with the cycles run so far.
inline void runFrames(benchmark::State& state, EmulationController& controller,
                      const std::function<void(u64 cyclesSinceStart)>& afterFrame = {}) {
  const u64 start = controller.memory.cycleCounter;
  for (auto _ : state) {
    controller.runFrame();
    if (afterFrame) afterFrame(controller.memory.cycleCounter - start);
  }
  const double cycles = static_cast<double>(controller.memory.cycleCounter - start);
  // Both are rates per second of host time: "340M/s" emulated cycles, "330/s" real machines.
  state.counters["emulated_Hz"] = benchmark::Counter(cycles, benchmark::Counter::kIsRate);
  state.counters["x_real_machine"] = benchmark::Counter(cycles / appleIIHz, benchmark::Counter::kIsRate);
}

// runFrames while the audio output's mix goes into a WAV recording after
// every frame, as the capture run's audio pump feeds --wav; the recording is
// a temporary file, removed afterwards.
inline void runFramesIntoWav(benchmark::State& state, EmulationController& controller) {
  AudioOutput& output = *controller.audioOutput();
  const std::filesystem::path wav =
      std::filesystem::temp_directory_path() / ("qelp-bench-" + std::to_string(::getpid()) + ".wav");
  WavRecorder recorder;
  qelp::OutputError error;
  if (!recorder.begin(wav, output.sampleRate(), 2, error)) {
    state.SkipWithError(error.code.message().c_str());
    return;
  }
  qelp::AudioPump pump(recorder, output, appleIIHz, controller.memory.cycleCounter);
  runFrames(state, controller, [&pump](u64 cycles) { pump.advance(cycles); });
  recorder.discard();
}

}  // namespace bench
