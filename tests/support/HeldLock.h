#pragma once
// The in-use lock of a file or folder (platform/Descriptor.h), held by
// another process for as long as the object lives: what a writer of
// another run, whatever its process id, holds while it works with the
// entry. The child opens the entry, takes the shared lock and says so
// through a pipe; it lets go when the pipe closes (the object dies, or the
// test process ends). Every wait has a cap.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/KilledChild.h"

namespace qelp::test {

class HeldLock {
 public:
  explicit HeldLock(const std::filesystem::path& entry) {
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
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0) ::_exit(1);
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
    if (releaseEnd >= 0) ::close(releaseEnd);
    if (child > 0) reapWithin(child, "the process holding a lock");
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // The other process holds the lock now.
  bool isHeld() const { return held; }

 private:
  pid_t child = -1;
  int releaseEnd = -1;
  bool held = false;
};

}  // namespace qelp::test
