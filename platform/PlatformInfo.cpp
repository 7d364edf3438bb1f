/*
 * Gives the running process's id, as getpid returns it, as an int.
 */
#include "platform/PlatformInfo.h"

#include <unistd.h>

namespace qelp::platform {

int processId() { return static_cast<int>(::getpid()); }

}  // namespace qelp::platform
