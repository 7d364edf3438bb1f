#pragma once
// The last save of the guest's writes before the program ends, with its
// failures reported: a run whose disk writes are lost must not look like a
// run that went well.

#include <cstdio>

class DiskIICard;
class EmulationController;

namespace qelp {

// Saves both drives of the Disk II card (when there is one) at once, under
// the machine lock, and prints one ERROR line naming each image whose save
// still fails (the card's warning above it gives the reason), with the name
// escaped as every printed name is. False when one did. Such an image is not tried again as the card goes
// away, so the failure is reported once.
[[nodiscard]] bool saveGuestWrites(EmulationController& controller, DiskIICard* card, std::FILE* err);

}  // namespace qelp
