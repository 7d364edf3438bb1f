#pragma once
// A forked child of a test that runs where no lock can be had
// (support/NoLocks.h), for the tests of what does without them.

#include <sys/wait.h>
#include <unistd.h>

#include "support/KilledChild.h"
#include "support/NoLocks.h"

namespace qelp::test {

// Runs `body` (returning an exit code, and making no test assertion) in a
// forked child where every flock fails; its exit code, or -1 when it did
// not exit by itself. A child still running after the usual cap is killed
// and fails the test.
template <class Body>
int exitCodeWithoutLocks(Body body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(refuseEveryLock() ? body() : 125);
  const int status = reapWithin(child, "a child where no lock can be had");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qelp::test
