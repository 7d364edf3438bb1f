#include "frontend/GuestWriteSave.h"

#include "control/EmulationController.h"
#include "disk2/DiskIICard.h"

namespace qelp {

bool saveGuestWrites(EmulationController& controller, DiskIICard* card, std::FILE* err) {
  if (!card) return true;
  const MachineLock lock = controller.lockMachine();
  if (card->flushAll()) return true;
  bool allSaved = true;
  for (DiskImage& disk : card->drives) {
    const MediaStatus status = disk.status();
    // Still holding changes that it was allowed to save.
    if (!status.dirty || status.state == "disabled") continue;
    std::fprintf(err,
                 "ERROR: the guest's writes to %s were not saved; the image keeps its last saved contents\n",
                 disk.path.c_str());
    // Reported once: the card's own save as it goes away would only fail
    // again (and write another recovery copy).
    disk.writeBackEnabled = false;
    allSaved = false;
  }
  return allSaved;
}

}  // namespace qelp
