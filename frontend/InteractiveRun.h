#pragma once
// An interactive run: the machine runs in real time on the controller's
// worker thread while the serial card in slot 2 serves a telnet client. A
// few emulated seconds in, the setup text ("PR#2", CR, "IN#2", CR unless
// --setup says otherwise) is pasted on the guest keyboard, so that the
// client becomes the guest's console; --type texts follow at their seconds.
// SIGINT, SIGTERM or SIGHUP ends the run with exit code 0 (1 when a debug
// trace could not be written).
//
// The main thread wakes every 100 ms and holds the machine mutex only to
// read the cycle counter; keyboard input goes through the keyboard's own lock.

#include <cstddef>

#include "frontend/HeadlessOptions.h"
#include "frontend/InputSubmission.h"
#include "services/Types.h"

class DiskIICard;
class EmulationController;

namespace qelp {

// The serial card's byte observer: each byte a telnet client sent also
// reaches the guest keyboard (upper-cased on a II or II+). Runs on the card's
// I/O thread.
void serialByteToKeyboard(EmulationController& controller, u8 byte, bool upperCase);

class InteractiveRun {
 public:
  // The machine is assembled and set running; the options are final.
  // `diskII` is the machine's Disk II, or null.
  InteractiveRun(HeadlessOptions& options, EmulationController& controller, const DiskIICard* diskII);

  // Opens the debug traces, runs until a stop signal (StopSignals.h), then
  // parks the worker, warns of --type texts whose second never came and
  // closes the traces; returns the exit code.
  [[nodiscard]] int run();

 private:
  HeadlessOptions& options;         // scheduled keys are marked typed here
  EmulationController& controller;  // not owned
  const DiskIICard* diskII;         // not owned; says why a Disk II trace stayed empty
};

}  // namespace qelp
