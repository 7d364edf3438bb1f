#pragma once
// Crash-safety tests kill a child between a save's written temporary file
// and the rename that puts it in place. The rename follows the written file
// at once, so a kill sent when the folder reports that step mostly arrives
// after it (on an ASan build, all but a handful in a thousand). Instead the
// child stops itself (SIGSTOP) just before the rename, and the test kills it
// there, every time.
//
// The program that calls stopBeforeReplacing carries its own rename(),
// renameat() and renameat2(); they do what the C library's do until then.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string_view>

namespace qelp::test {

// From now on this process stops itself just before a rename whose target's
// last name `picks` accepts.
void stopBeforeReplacing(std::function<bool(std::string_view name)> picks);

// Waits until the child stopped itself; false when it ended instead, two
// minutes passed, or `givesUp` (when given) says it never will (the child
// is then left to the caller to kill and reap).
inline bool waitForStop(pid_t child, const std::function<bool()>& givesUp = {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline && !(givesUp && givesUp())) {
    int status = 0;
    const pid_t got = ::waitpid(child, &status, WUNTRACED | WNOHANG);
    if (got == child) return WIFSTOPPED(status);
    if (got < 0) return false;
    ::usleep(10'000);
  }
  return false;
}

}  // namespace qelp::test
