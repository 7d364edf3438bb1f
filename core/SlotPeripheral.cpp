/*
 * Supplies the behaviour every card shares: default reads answer the bus's floating byte, and the
 * IRQ, tick-list and tick-due setters pass their news to the bus the card sits in, the first two
 * only on a change.
 */
#include "core/SlotPeripheral.h"

#include "core/SlotBus.h"

u8 SlotPeripheral::ioRead(u8 /*reg*/) { return floatingBus(); }

u8 SlotPeripheral::readSlotRom(u8 /*offset*/) { return floatingBus(); }

void SlotPeripheral::setIrq(bool level) {
  if (level == irqAsserted) return;
  irqAsserted = level;
  if (bus && slot >= 0 && bus->irqCallback) bus->irqCallback(slot, level);
}

void SlotPeripheral::setWantsTicks(bool wanted) {
  if (wanted == wantsTicks) return;
  wantsTicks = wanted;
  if (bus) bus->refreshTickList();
}

void SlotPeripheral::setTickDue(u64 cycle) {
  tickDueCycle = cycle;
  if (bus) bus->noteTickDue(cycle);
}

u8 SlotPeripheral::floatingBus() const { return bus ? bus->floatingBus() : 0xFF; }

void SlotPeripheral::detach() {
  // A raised IRQ is lowered through the bus here, while bus and slot are still known; both are
  // cleared below.
  if (irqAsserted && bus && slot >= 0 && bus->irqCallback) bus->irqCallback(slot, false);
  if (secondLineAsserted && bus && slot >= 0 && slot < SlotBus::slotCount) {
    bus->secondLineMask = static_cast<u8>(bus->secondLineMask & ~(1u << slot));
  }
  irqAsserted = false;
  bus = nullptr;
  slot = -1;
}
