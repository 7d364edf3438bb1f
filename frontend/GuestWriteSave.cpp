#include "frontend/GuestWriteSave.h"

#include "control/EmulationController.h"
#include "disk2/DiskIICard.h"
#include "services/TextEscape.h"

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
    // A name that no longer holds the mounted file keeps nothing of ours.
    const char* left =
        disk.nameHoldsMountedFile()
            ? "the image keeps its last saved contents"
            : "that name no longer holds the image that was mounted, and nothing was written there";
    std::fprintf(err, "ERROR: the guest's writes to %s were not saved; %s\n",
                 escapeOutsideText(disk.path).c_str(), left);
    // Reported once: the card's own save as it goes away would only fail
    // again (and write another recovery copy).
    disk.writeBackEnabled = false;
    allSaved = false;
  }
  return allSaved;
}

}  // namespace qelp
