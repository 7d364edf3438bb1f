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

}  // namespace qelp::platform
