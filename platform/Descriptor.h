#pragma once
// The descriptor plumbing every handle of platform/ shares: a descriptor
// that closes itself, an open that retries when a signal interrupts it, and
// the error of the call that just failed.

#include <sys/types.h>

#include <system_error>

namespace qelp::platform {

// Owns one descriptor (or none, -1) and closes it when dropped; moves hand
// it over.
class Descriptor final {
 public:
  Descriptor() = default;
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd; }
  bool isOpen() const { return fd >= 0; }
  // Gives the descriptor up without closing it; the caller now owns it.
  int release();

 private:
  int fd = -1;
};

// openat(2), retried while a signal interrupts it; `folder` is AT_FDCWD for
// a path relative to the current folder.
int openAtRetrying(int folder, const char* name, int flags, mode_t mode = 0);

// The error of the system call that just failed (errno).
std::error_code lastError();

// True when `result` is 0; false with lastError() in `ec` otherwise.
bool succeeded(int result, std::error_code& ec);

// The locks (flock(2), never waited for) by which a file or folder is known
// to be in use: its user holds a shared one for as long as it works with it,
// so anything left behind by a process that ended, however it ended, holds
// none, whatever process ids other namespaces reuse. A sweeper takes an
// entry as left behind only when it gets the exclusive one.
enum class EntryLock {
  inUse,  // shared: any number of users at once
  sole,   // exclusive: nobody else holds either lock
};
// Takes `lock` on the descriptor's file; false with "resource temporarily
// unavailable" when a conflicting one is held.
bool lockWithoutWaiting(int descriptor, EntryLock lock, std::error_code& ec);

}  // namespace qelp::platform
