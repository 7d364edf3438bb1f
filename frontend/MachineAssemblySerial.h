#pragma once
// The serial side of machine assembly (interactive mode): the Super Serial
// Card in slot 2 with a firmware dump when one is found, its telnet listener,
// and the observer that also types every received byte on the guest keyboard.

#include <cstdio>

#include "frontend/HeadlessOptions.h"

class EmulationController;
class SuperSerialCard;

namespace qelp {

// Builds the card for slot 2: the first of roms/ssc_341-0065-a.bin,
// roms/341-0065-a.bin and roms/SSC.rom (data-folder search) that the card
// accepts as its ROM, else the built-in firmware; without a Z80 card the
// keyboard observer; the TCP transport listening on options.port. Then puts
// it into the slot. Null, with "SSC listener failed (port busy?)" printed,
// when the listener cannot be opened.
[[nodiscard]] SuperSerialCard* plugSuperSerial(const HeadlessOptions& options,
                                               EmulationController& controller, std::FILE* err);

}  // namespace qelp
