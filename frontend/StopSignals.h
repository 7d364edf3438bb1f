#pragma once
// The signals that end a run: SIGINT (Ctrl-C), SIGTERM and SIGHUP (the
// terminal closed, an ssh session dropped). The handler only records the
// signal as a stop request (platform/StopRequest.h), which also ends any
// wait of an output for its FIFO's reader; each run notices it at its next
// frame or wake-up and ends on its own terms, so the guest's writes to its
// disks are still saved.

namespace qelp {

// Installs onStopSignal for the three signals, in both modes.
void catchStopSignals();

// The handler: records the first stop signal received and returns.
void onStopSignal(int signal);

// The first stop signal received, 0 while none has come.
[[nodiscard]] int stopSignal();

// "SIGINT", "SIGTERM" or "SIGHUP" ("a signal" for any other).
[[nodiscard]] const char* stopSignalName(int signal);

}  // namespace qelp
