#include "frontend/StopSignals.h"

#include <atomic>
#include <csignal>

namespace qelp {

namespace {

std::atomic<int> receivedSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set from a signal handler");

}  // namespace

void onStopSignal(int signal) {
  int none = 0;
  receivedSignal.compare_exchange_strong(none, signal);
}

void catchStopSignals() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, onStopSignal);
}

int stopSignal() { return receivedSignal.load(); }

const char* stopSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace qelp
