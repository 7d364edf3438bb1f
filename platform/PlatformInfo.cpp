#include "platform/PlatformInfo.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace qelp::platform {

int processId() { return static_cast<int>(::getpid()); }

bool processIsRunning(int pid) {
  if (pid <= 0) return true;
  // Signal 0 only checks: EPERM means the process exists but is not ours.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace qelp::platform
