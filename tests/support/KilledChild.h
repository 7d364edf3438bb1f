#pragma once
// Crash-safety tests: a forked child that says when it runs, killed with
// SIGKILL at a moment the test chooses, then reaped. Every wait on the
// child has a cap: one that passes it is killed and fails the test.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/Watchdog.h"

namespace qelp::test {

// Waits for `child` to end and reaps it; the raw wait status. A child still
// running after `cap` is killed with SIGKILL (with its process group when
// it leads one), reaped, and fails the test, which names `what`.
inline int reapWithin(pid_t child, const std::string& what, std::chrono::milliseconds cap = waitCap) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + cap;
  auto pause = std::chrono::microseconds(100);
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child || (got < 0 && errno != EINTR)) return status;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
  ADD_FAILURE() << "gave up waiting for " << what << " to end after " << secondsWaitedSince(start)
                << " s; killed it";
  if (::getpgid(child) == child) ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Forks a child that runs `body` with the write end of a pipe; the body
// writes one byte there once it is under way and never returns. Returns the
// child's id once that byte arrived, or -1 (the child, if any, killed and
// reaped) when it did not within `cap`.
inline pid_t startAnnouncedChild(const std::function<void(int readyFd)>& body,
                                 std::chrono::milliseconds cap = waitCap) {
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
  pollfd announced{ready[0], POLLIN, 0};
  const bool ok = child > 0 && ::poll(&announced, 1, static_cast<int>(cap.count())) == 1 &&
                  ::read(ready[0], &started, 1) == 1;
  ::close(ready[0]);
  if (child > 0 && !ok) {
    ::kill(child, SIGKILL);  // one that never announced itself is stopped as well
    (void)reapWithin(child, "a child that did not start");
  }
  return ok ? child : -1;
}

// Kills the child with SIGKILL and reaps it; false when it had ended on its own.
inline bool killAndReap(pid_t child) {
  ::kill(child, SIGKILL);
  const int status = reapWithin(child, "a child killed with SIGKILL");
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace qelp::test
