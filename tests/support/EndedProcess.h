#pragma once
// The id of a process that has ended: a child that exits at once and is
// reaped, so nothing runs under that id (until the system hands it out
// again, which takes far longer than a test).

#include <sys/wait.h>
#include <unistd.h>

namespace qelp::test {

inline int endedProcessId() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return static_cast<int>(child);
}

}  // namespace qelp::test
