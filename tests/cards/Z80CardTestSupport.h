#pragma once
// A II+ for the Z80 card tests: Memory with the fixture ROM, an NMOS 6502,
// and a run loop that does what the emulation controller does with a card
// that can hold the bus: its runCardCpu while cardCpuOwnsBus, else the 6502.

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "cards/Z80.h"
#include "core/M6502.h"
#include "core/Memory.h"
#include "support/TestPaths.h"

namespace z80cardtest {

constexpr double ntscClockHz = 1'022'727.0;

// Collects the trace lines a card hands its core's observer, and the PC of
// every instruction the core announces.
struct RecordingObserver final : qelp::Z80Observer {
  std::vector<std::string> lines;
  std::vector<u16> instructions;
  void onInstruction(Z80& core) override { instructions.push_back(core.pc); }
  void traceLine(const char* line) override { lines.emplace_back(line); }
};

struct Z80CardMachine {
  std::unique_ptr<Memory> memory = std::make_unique<Memory>();
  std::unique_ptr<M6502> cpu;
  bool romLoaded = false;

  Z80CardMachine() {
    const auto rom = qelp::test::binaryDir() / "tools/fixture-rom/fixture-iiplus-own.rom";
    romLoaded = memory->loadAppleIIRom(rom.c_str(), false) == 1;
    cpu = std::make_unique<M6502>(memory.get());
    memory->attachCpu(cpu.get());
    cpu->setKind(cpuKindNmos6502);
  }
  ~Z80CardMachine() { memory->attachCpu(nullptr); }
  Z80CardMachine(const Z80CardMachine&) = delete;
  Z80CardMachine& operator=(const Z80CardMachine&) = delete;

  // Puts the card into its slot, wired to this machine when it uses the
  // Apple's bus, powers the cards on and returns the card.
  template <class Card>
  Card* plug(int slot, std::unique_ptr<Card> card = std::make_unique<Card>()) {
    if constexpr (requires { card->memory; }) {
      card->memory = memory.get();
      card->cpu6502 = cpu.get();
    }
    Card* raw = card.get();
    memory->slotBus.insertCard(slot, std::move(card));
    memory->slotBus.resetCards(true);
    return raw;
  }

  void place(u16 address, std::initializer_list<u8> bytes) { place(address, std::vector<u8>(bytes)); }
  void place(u16 address, const std::vector<u8>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) memory->mainRam[static_cast<u16>(address + i)] = bytes[i];
  }

  u64 clock() const { return memory->cycleCount(); }

  // Runs at least `cycles` machine cycles.
  void run(u64 cycles) {
    const u64 end = clock() + cycles;
    while (clock() < end) {
      const int n = static_cast<int>(std::min<u64>(end - clock(), 4096));
      if (SlotPeripheral* owner = busOwner()) {
        if (owner->runCardCpu(n) <= 0) break;
      } else {
        cpu->run(n);
      }
    }
  }

  SlotPeripheral* busOwner() const {
    for (int slot = 0; slot < 8; ++slot) {
      SlotPeripheral* card = memory->slotBus.card(slot);
      if (card && card->cardCpuOwnsBus()) return card;
    }
    return nullptr;
  }
};

}  // namespace z80cardtest
