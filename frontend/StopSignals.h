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

// Makes a pipe whose reader has gone a stop like the signals above: the
// SIGPIPE that a line written into it raises is recorded as a stop request
// instead of ending the process, so no line written to standard output or
// error can cost the guest's writes. (The outputs' own writes never raise
// it: platform/FileHandle.h.) Installed before anything is written.
void catchClosedPipes();

// The exit code of a run a closed pipe stopped, in either mode: that of a
// writer ended by SIGPIPE.
inline constexpr int closedPipeExitCode = 141;

// The handler: records the first stop signal received and returns.
void onStopSignal(int signal);

// The first stop signal received, 0 while none has come.
[[nodiscard]] int stopSignal();

// "SIGINT", "SIGTERM", "SIGHUP" or "SIGPIPE" ("a signal" for any other).
[[nodiscard]] const char* stopSignalName(int signal);

}  // namespace qelp
