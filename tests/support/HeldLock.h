#pragma once
// The in-use lock of a file or folder (platform/Descriptor.h), held by
// another process for as long as the object lives: what a writer of
// another run, whatever its process id, holds while it works with the
// entry. The child opens the entry, takes the shared lock and says so
// through a pipe; it lets go when the pipe closes (the object dies, or the
// test process ends). Every wait has a cap.
//
// Or, with Kind::exclusive, the exclusive lock any program that may open a
// folder can take on it (the lock writers take their turns by,
// platform/FolderTurn.h), held as the user `asUser` (a test running as root
// acts as another user so; 0 keeps the test's own).

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "support/KilledChild.h"

namespace qelp::test {

class HeldLock {
 public:
  enum class Kind { inUse, exclusive };

  explicit HeldLock(const std::filesystem::path& entry, Kind kind = Kind::inUse, unsigned asUser = 0) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    const std::string path = entry.string();
    child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      if (asUser != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(asUser, asUser, asUser) != 0 ||
                          ::setresuid(asUser, asUser, asUser) != 0))
        ::_exit(1);
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, (kind == Kind::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) ::_exit(1);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      char ignored;
      while (::read(release[0], &ignored, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    releaseEnd = release[1];
    pollfd wait{ready[0], POLLIN, 0};
    char byte = 0;
    held = child > 0 && ::poll(&wait, 1, 30'000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~HeldLock() {
    release();
    if (child > 0) reapWithin(child, "the process holding a lock");
  }
  // Lets go of the lock (once; later calls do nothing), from any thread.
  void release() {
    if (const int end = releaseEnd.exchange(-1); end >= 0) ::close(end);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // The other process holds the lock now.
  bool isHeld() const { return held; }

 private:
  pid_t child = -1;
  std::atomic<int> releaseEnd{-1};
  bool held = false;
};

}  // namespace qelp::test
