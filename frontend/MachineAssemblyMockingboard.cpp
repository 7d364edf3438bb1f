/*
 * Puts a Mockingboard into the controller's slot bus only when the slot is empty. The slot bus
 * takes ownership of the card, and the caller keeps only a raw pointer to it.
 */
#include "frontend/MachineAssemblyMockingboard.h"

#include <memory>
#include <string>

#include "audio/AudioOutput.h"
#include "audio/MockingboardCard.h"
#include "control/EmulationController.h"

namespace qelp {

namespace {

constexpr int noSpeech = 0;

}  // namespace

MockingboardCard* plugMockingboard(int slot, EmulationController& controller, std::FILE* err) {
  SlotBus& bus = controller.memory.slotBus;
  if (const SlotPeripheral* occupant = bus.card(slot)) {
    const std::string name(occupant->name());
    std::fprintf(err, "--mockingboard: slot %d holds the %s\n", slot, name.c_str());
    return nullptr;
  }
  auto card = std::make_unique<MockingboardCard>(slot, noSpeech);
  card->setCpu(&controller.cpu);
  const AudioOutput* output = controller.audioOutput();
  // Without an audio output the card is given a sample rate of 0.
  card->setSampleRate(output ? output->sampleRate() : 0);
  MockingboardCard* plugged = card.get();
  bus.insertCard(slot, std::move(card));
  return plugged;
}

}  // namespace qelp
