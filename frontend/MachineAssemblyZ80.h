#pragma once
// The Z80 card of machine assembly (--softcard, --als or --softcard2 <slot>):
// at most one, built into options.z80Slot. The SoftCard and the ALS card run
// on the Apple's bus, so they get the controller's Memory and 6502 before
// they go into their slot; the SoftCard II needs neither.

#include "frontend/HeadlessOptions.h"

class EmulationController;

namespace qelp {

// Builds the card the options ask for and puts it into its slot; does
// nothing without one.
void plugZ80Card(const HeadlessOptions& options, EmulationController& controller);

}  // namespace qelp
