#pragma once
// Crash-safety tests: a forked child that says when it runs, killed with
// SIGKILL at a moment the test chooses, then reaped.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace qelp::test {

// Forks a child that runs `body` with the write end of a pipe; the body
// writes one byte there once it is under way and never returns. Returns the
// child's id once that byte arrived, or -1 (the child, if any, reaped).
inline pid_t startAnnouncedChild(const std::function<void(int readyFd)>& body) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    body(ready[1]);
    ::_exit(1);
  }
  ::close(ready[1]);
  char started = 0;
  const bool announced = child > 0 && ::read(ready[0], &started, 1) == 1;
  ::close(ready[0]);
  if (child > 0 && !announced) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  return announced ? child : -1;
}

// Kills the child with SIGKILL and reaps it; false when it had ended on its own.
inline bool killAndReap(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace qelp::test
