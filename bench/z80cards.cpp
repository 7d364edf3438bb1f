// Speed of the Z80 cards with their Z80 busy, whole frames through the
// emulation controller on the fixture II+ ROM, as qelp_headless runs them.
// The Z80 runs ZEXDOC (every instruction group, a CPU-bound mix); its text
// goes nowhere. Reported as emulated Apple cycles per second and as a
// multiple of the real machine (1,022,727 Hz); the Z80 clock of each card
// follows from it.
//
//   SoftCard    holds the bus; ZEXDOC in Apple memory through the SoftCard's
//               map (two T-states per Apple cycle)
//   AlsCard     holds the bus; ZEXDOC in card RAM (RAM mode), 6 MHz
//   SoftCardII  beside the 6502 (idle at the ROM's key wait); ZEXDOC in its
//               own RAM, 6 MHz, run from the card's tick

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/CaptureSupport.h"
#include "cards/AlsCpmCard.h"
#include "cards/SoftCardIICard.h"
#include "cards/SoftCardZ80.h"
#include "control/EmulationController.h"

namespace {

constexpr int cardSlot = 4;
constexpr u16 topOfMemory = 0xA000;  // Z80 address; the BDOS is a RET there

std::vector<u8> zexdoc() {
  std::ifstream in(QELP_TESTDATA_DIR "/z80/zex/zexdoc.com", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// CP/M's page zero for ZEXDOC in a 64 KiB Z80 view: a jump to the BDOS at 5
// (a RET) whose address is the top of memory.
template <class Poke>
bool placeZexdoc(benchmark::State& state, Poke poke) {
  const std::vector<u8> program = zexdoc();
  if (program.empty()) {
    state.SkipWithError("zexdoc.com not found in the test material");
    return false;
  }
  for (size_t i = 0; i < program.size(); ++i) poke(static_cast<u16>(0x0100 + i), program[i]);
  const u8 pageZero[] = {0x76, 0, 0, 0, 0, 0xC3, topOfMemory & 0xFF, topOfMemory >> 8};  // HALT at 0
  for (u16 i = 0; i < sizeof pageZero; ++i) poke(i, pageZero[i]);
  poke(topOfMemory, 0xC9);
  return true;
}

// A booted II+ at its first key wait with the card in slot 4, set running
// with the NTSC frame budget.
template <class Card>
std::unique_ptr<EmulationController> machineWith(benchmark::State& state, Card*& card) {
  auto controller = std::make_unique<EmulationController>(true);
  Memory& memory = controller->memory;
  if (memory.loadAppleIIRom(bench::fixtureIIPlusRom, false) == 0) {
    state.SkipWithError(
        (std::string("cannot load ") + bench::fixtureIIPlusRom + " (build qelp_fixture_roms)").c_str());
    return nullptr;
  }
  controller->cpu.setKind(cpuKindNmos6502);
  auto made = std::make_unique<Card>();
  if constexpr (requires { made->memory; }) {
    made->memory = &memory;
    made->cpu6502 = &controller->cpu;
  }
  card = made.get();
  memory.slotBus.insertCard(cardSlot, std::move(made));
  controller->cpu.powerOn();
  memory.slotBus.resetCards(true);
  controller->setRunState(1);
  controller->setVideoStandard(0);
  controller->setFrameCycleBudget(EmulationController::frameCyclesNtsc);
  for (int frame = 0; frame < 10; ++frame) controller->runFrame();
  return controller;
}

void BM_SoftCard(benchmark::State& state) {
  SoftCardZ80* card = nullptr;
  auto controller = machineWith(state, card);
  if (!controller) return;
  Memory& memory = controller->memory;
  // The SoftCard's Z80 sees Apple $1000 at $0000, and $B000 at its $A000.
  auto poke = [&memory](u16 z80, u8 value) {
    memory.mainRam[static_cast<u16>(z80 < 0xB000 ? z80 + 0x1000 : z80)] = value;
  };
  if (!placeZexdoc(state, poke)) return;
  card->writeSlotRom(0, 0);
  card->z80.pc = 0x0100;
  bench::runFrames(state, *controller);
}
BENCHMARK(BM_SoftCard)->Unit(benchmark::kMillisecond);

void BM_AlsCard(benchmark::State& state) {
  AlsCpmCard* card = nullptr;
  auto controller = machineWith(state, card);
  if (!controller) return;
  if (!placeZexdoc(state, [card](u16 z80, u8 value) { card->cardRam[z80] = value; })) return;
  card->writeSlotRom(0, 0);
  card->ramMode = true;
  card->z80.pc = 0x0100;
  bench::runFrames(state, *controller);
}
BENCHMARK(BM_AlsCard)->Unit(benchmark::kMillisecond);

void BM_SoftCardII(benchmark::State& state) {
  SoftCardIICard* card = nullptr;
  auto controller = machineWith(state, card);
  if (!controller) return;
  if (!placeZexdoc(state, [card](u16 z80, u8 value) { card->z80Ram[z80] = value; })) return;
  card->bootMode = false;
  card->z80.pc = 0x0100;
  bench::runFrames(state, *controller);
}
BENCHMARK(BM_SoftCardII)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
