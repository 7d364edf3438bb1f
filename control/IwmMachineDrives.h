#pragma once
// The machine's IIc-class disk hardware as the controller owns it: the IWM,
// three Sony 3.5-inch drives, each with its own medium, and the IIc Plus
// drive router, which can route only the first drive (the others are never
// handed to it).
//
// Wiring: the IWM and the router are attached to Memory (the IIc-class
// profile drives them); each drive gets the controller's deferred write-back
// queue and, through setSoundSink, the second drive-noise device. Resets:
// cold boot and hard reset run the IWM's reset, then the router's power
// reset; Ctrl-Reset runs the router's soft reset alone.

#include <array>
#include <memory>
#include <vector>

#include "core/Disk35WriteBackSink.h"
#include "core/FloppySoundSink.h"
#include "storage35/Disk35Image.h"
#include "storage35/Iwm.h"
#include "storage35/IwmDriveMux.h"
#include "storage35/Sony35Drive.h"

class Memory;

namespace qelp {

class IwmMachineDrives final {
 public:
  static constexpr int driveCount = 3;

  std::array<Disk35Image, driveCount> media;  // one medium per drive, empty
  std::array<Sony35Drive, driveCount> drives;
  std::unique_ptr<Iwm> iwm;  // the flux buffer makes it large: allocated once
  IwmDriveMux router;
  Memory* memory = nullptr;  // not owned; set by attach

  IwmMachineDrives();
  IwmMachineDrives(const IwmMachineDrives&) = delete;
  IwmMachineDrives& operator=(const IwmMachineDrives&) = delete;

  // Points Memory at the IWM and the router, and the drives at the queue.
  void attach(Memory& machine, Disk35WriteBackSink& writeBacks);
  // Clears what attach set.
  void detach(Memory& machine);
  // The drives' noise sink (the second drive-noise device), or none.
  void setSoundSink(FloppySoundSink* sink);
  // The standard's nominal CPU clock: the drives' revolution periods.
  void setClockHz(double nominalHz);
  // Cold boot and hard reset: the IWM's reset, then the router's power reset.
  void powerReset();
  // Ctrl-Reset: the router's soft reset.
  void softReset();
  // The media in drive order, for the autosave pass.
  std::vector<AutosavedMedium*> autosavedMedia();
};

}  // namespace qelp
