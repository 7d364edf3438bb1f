// Drives an IWM and a routed Sony drive through the moments that print
// trace lines or log once per process, so that a test can run it with
// QELP_TRACE_IWM_SENSE and QELP_LOG=debug set and read its standard error:
// status reads with no drive and with the drive, a strobe, the motor off and
// on, two unfed writes and two long idle gaps.

#include "storage35/Iwm.h"
#include "storage35/IwmDriveMux.h"
#include "storage35/Sony35Drive.h"

int main() {
  Iwm iwm;
  Sony35Drive drive;
  IwmDriveMux mux;
  mux.attach(&iwm);
  mux.setDrives(&drive, nullptr, nullptr);
  mux.set35Select(true);

  const auto read = [&](u64 cycle, u8 reg) {
    iwm.currentCycle = cycle;
    iwm.advanceTo(cycle);
    return iwm.read(reg);
  };
  const auto write = [&](u64 cycle, u8 reg, u8 value) {
    iwm.currentCycle = cycle;
    iwm.advanceTo(cycle);
    iwm.write(reg, value);
  };

  read(5, 13);  // status, no drive
  write(5, 15, Iwm::modeAsync | Iwm::modeHandshake);
  read(5, 14);
  read(5, 12);
  read(20, 9);   // motor on
  read(30, 11);  // drive 2: the router attaches the drive
  read(40, 13);  // status from the drive
  read(40, 12);
  read(50, 7);  // strobe of command 0
  read(50, 6);
  read(60, 8);  // motor off, timing out
  read(70, 9);  // and on again
  for (const u64 start : {100u, 320u}) {
    read(start, 13);
    write(start, 15, 0xFF);  // one byte, never followed
    read(start + 200, 12);
    read(start + 210, 14);
  }
  read(900'530, 12);  // long gaps with the motor on
  read(1'800'530, 12);
  return 0;
}
