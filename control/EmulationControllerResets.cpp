// EmulationController: the three machine resets, called with the machine
// mutex held (input journal playback applies them inside a slice).
//
//                 RAM      cards       no-slot devices       CPU       history
//   coldBoot      pattern  power-on    power-on              powerOn   emptied
//   hardReset     kept     warm+hard   power reset           powerOn   kept
//   softReset     kept     warm        drive router only     RESET     kept

#include "control/EmulationController.h"
#include "services/Logger.h"

namespace {

// Every reset starts by dropping the IIc's interrupt-time slot-5 ROM mapping.
void clearIIcInterruptMapping(Memory& memory) {
  memory.iicSlot5RomEnabled = 0;
  memory.iicC5Latch = 0;
  memory.iicBankedIrqDepth = 0;
  memory.updateFastPaths();
}

}  // namespace

void EmulationController::coldBoot() {
  clearIIcInterruptMapping(memory);
  memory.fillPowerOnPattern();
  memory.resetSwitches(false);
  memory.slotBus.resetCards(true);
  if (devices) devices->coldBoot();
  debugger->reset(false);
  refreshDebuggerHooks();
  pushRewindBoundary(memory.cycleCounter + 1);
  cpu.powerOn();
  rewindHistory.clear();
  rewindTarget = -1;
  logDebug("Emul", "Cold boot (RAM wiped)");
}

void EmulationController::hardReset() {
  clearIIcInterruptMapping(memory);
  memory.reset();
  memory.slotBus.resetCards(false);
  if (devices) devices->hardReset();
  for (int slot = 0; slot < SlotBus::slotCount; ++slot) {
    if (SlotPeripheral* card = memory.slotBus.card(slot)) card->hardReset();
  }
  debugger->reset(false);
  refreshDebuggerHooks();
  pushRewindBoundary(memory.cycleCounter + 1);
  cpu.powerOn();
  logDebug("Emul", "Hard reset");
}

void EmulationController::softReset() {
  clearIIcInterruptMapping(memory);
  memory.reset();
  memory.slotBus.resetCards(false);
  if (devices) devices->softReset();
  debugger->reset(false);
  refreshDebuggerHooks();
  pushRewindBoundary(memory.cycleCounter + 1);
  cpu.reset();
  logInfo("Emul", "Soft reset (Ctrl-Reset)");
}
