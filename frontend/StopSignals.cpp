#include "frontend/StopSignals.h"

#include <csignal>

#include "platform/StopRequest.h"

namespace qelp {

static_assert(closedPipeExitCode == 128 + SIGPIPE);

void onStopSignal(int signal) { platform::requestStop(signal); }

void catchStopSignals() {
  // The request wakes the writer's waits through a pipe, so it does not
  // matter that glibc's signal() restarts the calls a signal interrupts, nor
  // which thread takes the signal.
  platform::prepareStopRequests();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, onStopSignal);
}

void catchClosedPipes() {
  platform::prepareStopRequests();
  std::signal(SIGPIPE, onStopSignal);
}

int stopSignal() { return platform::stopRequested(); }

const char* stopSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGPIPE:
      return "SIGPIPE";
    default:
      return "a signal";
  }
}

}  // namespace qelp
