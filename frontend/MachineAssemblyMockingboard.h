#pragma once
// The Mockingboard of machine assembly (--mockingboard <slot>): built without
// its speech chip, following the machine's CPU, told the audio output's
// rate and put into its slot, unless a card already holds the slot.

#include <cstdio>

class EmulationController;
class MockingboardCard;

namespace qelp {

// The card in its slot (owned by the slot bus), or null with the message
// printed when the slot is taken.
[[nodiscard]] MockingboardCard* plugMockingboard(int slot, EmulationController& controller, std::FILE* err);

}  // namespace qelp
