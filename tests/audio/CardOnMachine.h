#pragma once
// A Mockingboard in a slot of a machine's bus, following that machine's
// CPU: the card catches up lazily from the machine clock, as it does in the
// program.

#include <memory>

#include "audio/MockingboardCard.h"
#include "core/M6502.h"
#include "core/Memory.h"

namespace qelp::test {

struct CardOnMachine {
  Memory memory;
  M6502 cpu{&memory};
  MockingboardCard* card = nullptr;  // owned by the slot bus

  CardOnMachine(int slot, int kind) {
    memory.attachCpu(&cpu);
    auto made = std::make_unique<MockingboardCard>(slot, kind);
    card = made.get();
    card->setCpu(&cpu);
    memory.slotBus.insertCard(slot, std::move(made));
  }
  ~CardOnMachine() { memory.attachCpu(nullptr); }
  CardOnMachine(const CardOnMachine&) = delete;
  CardOnMachine& operator=(const CardOnMachine&) = delete;
};

}  // namespace qelp::test
