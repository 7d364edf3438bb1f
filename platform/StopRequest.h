#pragma once
// A request to stop, made by a signal handler and seen by every wait that
// could otherwise last for ever: a FIFO that nobody opens for reading, a
// pipe whose reader stopped reading. The handler only records the signal and
// wakes the waits through a pipe of its own; each wait then gives up with
// stopRequestedError() and its caller ends the run on its own terms.
//
// The front end installs the handlers and calls requestStop from them; the
// layers below never learn of signals beyond this request.

#include <system_error>

namespace qelp::platform {

// Makes the wake-up pipe; call before any handler can run (every wait also
// calls it, for requests made by other threads). Calling it again does
// nothing.
void prepareStopRequests();

// Records `signal` (the first one wins) and wakes every wait. Safe to call
// from a signal handler; does nothing but record when the pipe was never
// prepared.
void requestStop(int signal) noexcept;

// The signal of the first request, 0 while none has come.
[[nodiscard]] int stopRequested() noexcept;

// A descriptor that polls readable once a stop was requested, and stays so;
// -1 when prepareStopRequests was never called.
[[nodiscard]] int stopWakeDescriptor() noexcept;

// The error of a wait that gave up because a stop was requested; it
// compares equal to std::errc::interrupted.
[[nodiscard]] std::error_code stopRequestedError();

// Forgets a request (for tests that request stops of their own).
void clearStopRequest();

}  // namespace qelp::platform
