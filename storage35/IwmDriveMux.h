#pragma once
// The IIc Plus drive router between the machine's IWM and up to three Sony
// 3.5-inch drives. It follows the IWM's drive-enable output and two switches
// of the memory-expansion chip, and attaches the chosen drive to the IWM:
//
//   enable line 1: drive1 when the internal-drive switch is on
//   enable line 2: drive0 when 3.5-select is on, else drive2 when the
//                  internal-drive switch is on
//   otherwise:     nothing
//
// The routed drive gets the IWM's phase lines (with the IWM's cycle), its
// drive-select switch and the head-select line (SEL). Runs on the emulation
// thread under the machine mutex, inside IWM callbacks or memory-profile
// accesses.

#include "core/Storage35Devices.h"
#include "services/Types.h"

class Iwm;
class Sony35Drive;

class IwmDriveMux final : public IwmDriveRouter {
 public:
  // ---- attachments (not owned) ----
  Iwm* iwm = nullptr;
  Sony35Drive* drive0 = nullptr;
  Sony35Drive* drive1 = nullptr;
  Sony35Drive* drive2 = nullptr;

  // ---- lines and switches ----
  u8 enableLine = 0;           // last drive-enable value seen from the IWM (0 none, 1, 2)
  bool internalDrive = false;  // internal-drive switch
  bool select35 = false;       // 3.5-select switch
  bool headSelect = false;     // SEL
  // `routed` (in IwmDriveRouter): a routing rule matched
  Sony35Drive* routedDrive = nullptr;  // the routed drive, or none

  IwmDriveMux() = default;
  IwmDriveMux(const IwmDriveMux&) = delete;
  IwmDriveMux& operator=(const IwmDriveMux&) = delete;

  // Keeps the IWM and installs its callbacks.
  void attach(Iwm* machineIwm);
  void setDrives(Sony35Drive* first, Sony35Drive* second, Sony35Drive* third);
  // Cold boot and hard reset (after the IWM's own reset).
  void powerReset();
  // Ctrl-Reset: the switches clear and the IWM lets its drive go.
  void softReset();

  // ---- IwmDriveRouter overrides ----
  void setInternalDrive(bool on) override;
  void set35Select(bool on) override;
  void setHeadSelect(bool on) override;
  // Appends drive n's "SONY" record; nothing when it is absent.
  void saveDriveState(int drive, std::vector<u8>& out) override;

 private:
  void route();
  bool iwmDriveSelect() const;
};
