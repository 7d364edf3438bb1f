/*
 * Points descriptor 2 at /dev/null while the object lives, then restores it from a saved
 * close-on-exec copy.
 */
#include "platform/QuietStandardError.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace qelp::platform {

QuietStandardError::QuietStandardError() {
  // Flushed first so that text already buffered reaches the real standard error.
  std::fflush(stderr);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved >= 0 && ::dup2(null, STDERR_FILENO) < 0) {
    ::close(saved);
    saved = -1;
  }
  ::close(null);
}

QuietStandardError::~QuietStandardError() {
  if (saved < 0) return;
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
}

}  // namespace qelp::platform
