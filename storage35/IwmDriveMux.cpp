/*
 * Connects the IWM's callbacks to whichever Sony drive the current enable line and switches
 * select. Enable changes, drive changes and switch setters each re-run route(), which picks the
 * drive, attaches it to the IWM or detaches it, and pushes drive-select and head-select to it.
 * Phase changes reach only the routed drive. attach must come before routing can reach the IWM.
 */
#include "storage35/IwmDriveMux.h"

#include "storage35/Iwm.h"
#include "storage35/Sony35Drive.h"

void IwmDriveMux::attach(Iwm* machineIwm) {
  iwm = machineIwm;
  if (!iwm) return;
  // Drive-select is re-read from the IWM switches on every phase change, so the drive latches with
  // the current value.
  iwm->onPhases = [this](u8 phases) {
    if (!routedDrive) return;
    routedDrive->setDriveSelect(iwmDriveSelect());
    routedDrive->latch(phases, iwm->currentCycle);
  };
  iwm->onEnable = [this](u8 line) {
    // A repeated enable value neither re-routes nor detaches and reattaches the drive.
    if (line == enableLine) return;
    enableLine = line;
    route();
  };
  iwm->onBusLine = [](bool) {};
}

void IwmDriveMux::setDrives(Sony35Drive* first, Sony35Drive* second, Sony35Drive* third) {
  drive0 = first;
  drive1 = second;
  drive2 = third;
  route();
}

bool IwmDriveMux::iwmDriveSelect() const { return iwm && (iwm->switches & Iwm::switchDriveSelect) != 0; }

void IwmDriveMux::route() {
  Sony35Drive* chosen = nullptr;
  bool matched = false;
  if (enableLine == 1 && internalDrive) {
    matched = true;
    chosen = drive1;
  } else if (enableLine == 2 && select35) {
    matched = true;
    chosen = drive0;
  } else if (enableLine == 2 && internalDrive) {
    matched = true;
    chosen = drive2;
  }
  routed = matched;
  routedDrive = matched ? chosen : nullptr;
  if (iwm) {
    if (routed && routedDrive) {
      iwm->attachSony(routedDrive);
    } else {
      iwm->detachDrive();
    }
  }
  if (routedDrive) {
    routedDrive->setDriveSelect(iwmDriveSelect());
    routedDrive->setHeadSelect(headSelect);
  }
}

void IwmDriveMux::setInternalDrive(bool on) {
  if (on == internalDrive) return;
  internalDrive = on;
  route();
}

void IwmDriveMux::set35Select(bool on) {
  if (on == select35) return;
  select35 = on;
  route();
}

void IwmDriveMux::setHeadSelect(bool on) {
  headSelect = on;
  if (routedDrive) routedDrive->setHeadSelect(on);
}

void IwmDriveMux::powerReset() {
  enableLine = 0;
  internalDrive = select35 = headSelect = false;
  routed = false;
  routedDrive = nullptr;
  // The routing state is cleared without calling route(), so the IWM is not told to detach here.
  for (Sony35Drive* drive : {drive0, drive1, drive2}) {
    if (drive) drive->powerReset();
  }
}

void IwmDriveMux::softReset() {
  internalDrive = select35 = headSelect = false;
  // Taking the IWM's present enable line makes its next onEnable re-route only on a real change.
  // Until then, only a switch setter re-attaches a drive.
  enableLine = iwm ? iwm->enableLine : 0;
  routed = false;
  routedDrive = nullptr;
  if (iwm) iwm->detachDrive();
}

void IwmDriveMux::saveDriveState(int drive, std::vector<u8>& out) {
  // Indices other than 0, 1 and 2, or an absent drive, append nothing.
  Sony35Drive* chosen = drive == 0 ? drive0 : drive == 1 ? drive1 : drive == 2 ? drive2 : nullptr;
  if (chosen) chosen->saveState(out);
}
