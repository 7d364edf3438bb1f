#pragma once
// The test port side of machine assembly (--test-port <slot>): the card in
// its slot with its lines going to standard output, and the status the
// capture run reads after every frame.

#include <cstdio>

#include "frontend/MachineAssembly.h"

class SlotBus;

namespace qelp {

// Builds the test port card for the slot, sends its lines to
// testPortLineToStdout and puts it into the slot; machine.testPort then
// reports its state. False, with "--test-port: slot <n> holds the <card>"
// printed, when another card sits there already.
[[nodiscard]] bool plugTestPort(int slot, SlotBus& bus, AssembledMachine& machine, std::FILE* err);

}  // namespace qelp
