// Booting the DOS 3.3 System Master from its WOZ image with the Disk II's
// logic state sequencer running: the real CPU and Memory with the fixture
// system ROM, from the slot 6 boot PROM until the boot code has loaded DOS
// and jumps into it ($1B03), run frame by frame and stopped there the way
// --until stops a capture run. The motor runs nearly the whole time, so this
// measures the sequencer catching up with every flux transition at the
// guest's register accesses. Reports emulated MHz and the ratio to a real
// Apple II (1,022,727 Hz), with the built-in sequencer and with the P6 PROM
// dump; the target is at least 100x.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "bench/BenchSupport.h"
#include "disk2/DiskIICard.h"

namespace {

constexpr u16 dosLoadedEntry = 0x1B03;
constexpr u64 bootBudget = 6'000'000;

// Stops the run before the instruction at one address, as --until does: the
// CPU asks it only there.
class StopBefore final : public M6502DebugHook {
 public:
  explicit StopBefore(u16 address) { filter[address] = 1; }
  bool beforeInstruction(u16) override { return true; }
  void afterInstruction(M6502&, u16, int) override {}
  void onInterrupt(M6502&, u16, int) override {}
  const u8* instructionFilter() const override { return filter.data(); }

 private:
  std::array<u8, 0x10000> filter{};
};

// One boot; returns the cycles it took, or 0 when it did not get there, and
// adds the host time of the run itself (setting up and mounting excluded).
u64 bootOnce(bool p6Prom, double& seconds) {
  bench::CpuOnMemory machine;
  Memory& memory = *machine.memory;
  M6502& cpu = *machine.cpu;
  if (memory.loadAppleIIRom(bench::fixtureIIPlusRom, false) != 1) return 0;
  auto card = std::make_unique<DiskIICard>(6);
  if (p6Prom &&
      !card->loadLssProm(QELP_TESTDATA_DIR "/roms/disk2/341-0028_P6_sequencer_16sector.bin", true)) {
    return 0;
  }
  const bool mounted = card->insertDisk(0, QELP_TESTDATA_DIR "/disks/woz/dos33master_1.woz");
  DiskIICard* disk2 = card.get();
  memory.slotBus.insertCard(6, std::move(card));
  cpu.powerOn();
  memory.slotBus.resetCards(false);
  disk2->homeHeads();
  cpu.PC = 0xC600;
  if (!mounted) return 0;
  StopBefore stop(dosLoadedEntry);
  cpu.debugHook = &stop;
  const auto start = std::chrono::steady_clock::now();
  while (memory.cycleCounter < bootBudget && cpu.PC != dosLoadedEntry) cpu.run(bench::frameCycles);
  seconds += bench::secondsSince(start);
  return cpu.PC == dosLoadedEntry ? memory.cycleCounter : 0;
}

void runBoot(benchmark::State& state, bool p6Prom) {
  u64 cycles = 0;
  double seconds = 0;
  for (auto _ : state) {
    const u64 boot = bootOnce(p6Prom, seconds);
    if (boot == 0) {
      state.SkipWithError("the DOS 3.3 WOZ did not boot (test material or fixture ROM missing?)");
      return;
    }
    cycles += boot;
  }
  bench::reportEmulatedSpeed(state, static_cast<double>(cycles), seconds);
}

void BM_WozBootBuiltInSequencer(benchmark::State& state) { runBoot(state, false); }
void BM_WozBootP6Prom(benchmark::State& state) { runBoot(state, true); }

// The built-in sequencer catching up over long spans: the card on its own,
// the motor on, a data register read every 3,000 cycles (as when a guest
// computes with the drive running), so each read crosses some 500 flux
// transitions. Reports emulated MHz.
void BM_WozReadsFarApart(benchmark::State& state) {
  constexpr int spacing = 3000;
  constexpr int readsPerIteration = 1000;
  DiskIICard card(6);
  if (!card.insertDisk(0, QELP_TESTDATA_DIR "/disks/woz/dos33master_1.woz")) {
    state.SkipWithError("the DOS 3.3 WOZ did not mount (test material missing?)");
    return;
  }
  card.ioRead(0x09);  // motor on
  card.ioRead(0x0E);  // Q7 off: reading
  unsigned sum = 0;
  double cycles = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < readsPerIteration; ++i) {
      card.tick(spacing);
      sum += card.ioRead(0x0C);
    }
    cycles += static_cast<double>(spacing) * readsPerIteration;
  }
  benchmark::DoNotOptimize(sum);
  bench::reportEmulatedSpeed(state, cycles, bench::secondsSince(start));
}

}  // namespace

BENCHMARK(BM_WozBootBuiltInSequencer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WozBootP6Prom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WozReadsFarApart)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
