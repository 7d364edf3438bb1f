/*
 * Holds the descriptor-level helpers: an owning Descriptor, openat retried on EINTR, errno as
 * std::error_code, and non-blocking flock.
 */
#include "platform/Descriptor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qelp::platform {

Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}

// The source is left at -1, so its destructor closes nothing.
Descriptor::Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without this check, a self-move would close the descriptor and then keep the closed number.
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

int Descriptor::release() { return std::exchange(fd, -1); }

int openAtRetrying(int folder, const char* name, int flags, mode_t mode) {
  int opened;
  do {
    opened = ::openat(folder, name, flags, mode);
  } while (opened < 0 && errno == EINTR);
  return opened;
}

// Must be called before anything else can change errno after the failed call.
std::error_code lastError() { return {errno, std::system_category()}; }

bool succeeded(int result, std::error_code& ec) {
  if (result != 0) {
    ec = lastError();
    return false;
  }
  ec.clear();
  return true;
}

bool lockWithoutWaiting(int descriptor, EntryLock lock, std::error_code& ec) {
  // With LOCK_NB, a conflicting lock fails at once with EWOULDBLOCK instead of blocking; EINTR is
  // still retried.
  const int operation = (lock == EntryLock::inUse ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int result;
  do {
    result = ::flock(descriptor, operation);
  } while (result != 0 && errno == EINTR);
  return succeeded(result, ec);
}

}  // namespace qelp::platform
