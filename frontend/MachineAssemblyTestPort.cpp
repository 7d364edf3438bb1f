/*
 * Puts a test port card into a free slot, then sets machine.testPort to a closure that reads the
 * card's fields through a raw pointer. Each call to the closure therefore gives the card's current
 * status, for as long as the slot bus keeps the card.
 */
#include "frontend/MachineAssemblyTestPort.h"

#include <memory>
#include <string>

#include "cards/TestPortCard.h"
#include "core/SlotBus.h"

namespace qelp {

bool plugTestPort(int slot, SlotBus& bus, AssembledMachine& machine, std::FILE* err) {
  if (const SlotPeripheral* occupant = bus.card(slot)) {
    const std::string name(occupant->name());
    std::fprintf(err, "--test-port: slot %d holds the %s\n", slot, name.c_str());
    return false;
  }
  std::unique_ptr<TestPortCard> card = makeTestPortCard(slot);
  card->setLineSink(testPortLineToStdout);
  // The pointer is taken before the move, because `card` is empty once the bus owns the card.
  const TestPortCard* port = card.get();  // not owned: the slot bus keeps it for the machine's life
  bus.insertCard(slot, std::move(card));
  machine.testPort = [port] {
    return TestPortStatus{port->finished, port->exitStatus, port->assertsPassed, port->finishCycle};
  };
  return true;
}

}  // namespace qelp
