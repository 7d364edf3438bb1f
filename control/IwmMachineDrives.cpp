/*
 * Builds and wires the IIc-class disk hardware. The constructor binds each drive to its own medium
 * and hands the router the IWM and the first drive. attach points Memory, its profile and every
 * drive at the shared objects, and detach clears the same pointers in reverse. The reset methods
 * reach the IWM and the router in a fixed order, and autosavedMedia exposes the media in drive
 * order.
 */
#include "control/IwmMachineDrives.h"

#include "core/Memory.h"
#include "core/MemoryProfile.h"

namespace qelp {

IwmMachineDrives::IwmMachineDrives() : iwm(std::make_unique<Iwm>()) {
  for (int i = 0; i < driveCount; ++i)
    drives[static_cast<size_t>(i)].attachImage(&media[static_cast<size_t>(i)]);
  router.attach(iwm.get());
  // Only drive 0 is routed; the second and third router slots stay null.
  router.setDrives(&drives[0], nullptr, nullptr);
}

void IwmMachineDrives::attach(Memory& machine, Disk35WriteBackSink& writeBacks) {
  memory = &machine;
  for (Sony35Drive& drive : drives) drive.writeBackSink = &writeBacks;
  machine.attachIwm(iwm.get());
  machine.driveMux = &router;
  if (machine.profile) machine.profile->attachDriveMux(&router);
}

void IwmMachineDrives::detach(Memory& machine) {
  for (Sony35Drive& drive : drives) drive.writeBackSink = nullptr;
  if (machine.profile) machine.profile->attachDriveMux(nullptr);
  machine.driveMux = nullptr;
  machine.attachIwm(nullptr);
  memory = nullptr;
}

void IwmMachineDrives::setSoundSink(FloppySoundSink* sink) {
  for (Sony35Drive& drive : drives) drive.sound = sink;
}

void IwmMachineDrives::setClockHz(double nominalHz) {
  for (Sony35Drive& drive : drives) drive.setClockHz(nominalHz);
}

void IwmMachineDrives::powerReset() {
  // The IWM's cycle count is brought up to the machine's counter before its reset. Before attach
  // there is no Memory, and the count is left as it was.
  if (memory) iwm->currentCycle = memory->cycleCounter;
  iwm->reset();
  router.powerReset();
}

void IwmMachineDrives::softReset() { router.softReset(); }

std::vector<AutosavedMedium*> IwmMachineDrives::autosavedMedia() {
  std::vector<AutosavedMedium*> out;
  for (Disk35Image& medium : media) out.push_back(&medium);
  return out;
}

}  // namespace qelp
