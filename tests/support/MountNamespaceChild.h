#pragma once
// A child process with a mount namespace of its own, for tests of what the
// program does where /proc is not what it expects: an empty tmpfs (as in
// some containers), or another /proc mounted over it. Mounts the child
// makes are seen by it alone and go with it.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace qelp::test {

// What became of the child.
struct MountNamespaceChild {
  // The code a body returns when a mount it needs cannot be made here.
  static constexpr int cannotMountHere = 77;

  bool unavailable = false;  // no mount namespace of its own here (not root, say): the test skips
  bool timedOut = false;     // still running after a minute, and killed
  int exitCode = -1;         // what the body returned
};

// Runs `body` (returning an exit code) in a forked child once it has a
// mount namespace of its own with every mount private to it, and waits a
// minute at most for it to end.
template <class Body>
MountNamespaceChild runInOwnMountNamespace(Body body) {
  MountNamespaceChild result;
  const pid_t child = ::fork();
  if (child < 0) return result;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(MountNamespaceChild::cannotMountHere);
    ::_exit(body());
  }
  int status = 0;
  pid_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    result.timedOut = true;
    return result;
  }
  if (!WIFEXITED(status)) return result;
  result.exitCode = WEXITSTATUS(status);
  result.unavailable = result.exitCode == MountNamespaceChild::cannotMountHere;
  return result;
}

// In such a child: an empty tmpfs over /proc.
inline bool mountEmptyProc() { return ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0; }

// In such a child: `folder` bound over /proc, as a /proc that is not the process's own.
inline bool bindOverProc(const std::filesystem::path& folder) {
  return ::mount(folder.c_str(), "/proc", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace qelp::test
