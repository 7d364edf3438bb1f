/*
 * Picks at most one Z80 card in a fixed order: SoftCard, then ALS, then SoftCard II. The first
 * nonzero slot option decides which card is built, but the card always goes into options.z80Slot
 * rather than into the slot that option names.
 */
#include "frontend/MachineAssemblyZ80.h"

#include <memory>

#include "cards/AlsCpmCard.h"
#include "cards/SoftCardIICard.h"
#include "cards/SoftCardZ80.h"
#include "control/EmulationController.h"

namespace qelp {

namespace {

// The two cards that take the Apple's bus reach its memory and stop its 6502.
template <class Card>
std::unique_ptr<SlotPeripheral> busSharingCard(EmulationController& controller) {
  auto card = std::make_unique<Card>();
  card->memory = &controller.memory;
  card->cpu6502 = &controller.cpu;
  return card;
}

}  // namespace

void plugZ80Card(const HeadlessOptions& options, EmulationController& controller) {
  std::unique_ptr<SlotPeripheral> card;
  if (options.softcardSlot != 0) {
    card = busSharingCard<SoftCardZ80>(controller);
  } else if (options.alsSlot != 0) {
    card = busSharingCard<AlsCpmCard>(controller);
  } else if (options.softcard2Slot != 0) {
    card = std::make_unique<SoftCardIICard>();
  }
  // When no option is set, `card` stays null and the slot bus is left untouched.
  if (card) controller.memory.slotBus.insertCard(options.z80Slot, std::move(card));
}

}  // namespace qelp
