// EmulationController: the media autosave pass. Mounted media save
// themselves in the background; the controller only supplies the heartbeat
// (once per worker iteration, paused or not, and once per captured frame)
// and the machine mutex, so a medium is never read while the CPU changes it.

#include "control/EmulationController.h"

void EmulationController::driveMediaAutosave() {
  std::lock_guard<std::mutex> lock(machineMutex);
  scheduleBlockWriteBacks();
  // While a rewound position is shown nothing from it may be saved.
  if (rewindTarget.load() == -1) pollAutosavedMedia();
}

void EmulationController::scheduleBlockWriteBacks() {
  for (int slot = 1; slot < SlotBus::slotCount; ++slot) {
    SlotPeripheral* card = memory.slotBus.card(slot);
    if (!card) continue;
    for (qelp::Block512Backing* backing : card->blockBackings()) {
      if (backing) mediaSaves->commitBlockBacking(*backing);
    }
  }
}

void EmulationController::pollAutosavedMedia() {
  if (devices) {
    for (qelp::AutosavedMedium* medium : devices->media()) {
      if (medium) mediaSaves->pollAutosave(*medium);
    }
  }
  for (int slot = 1; slot < SlotBus::slotCount; ++slot) {
    SlotPeripheral* card = memory.slotBus.card(slot);
    if (!card) continue;
    for (qelp::AutosavedMedium* medium : card->mediaList()) {
      if (medium) mediaSaves->pollAutosave(*medium);
    }
  }
}
