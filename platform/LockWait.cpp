/*
 * Wraps flock(2) in one non-blocking try that tells a busy lock apart from a file system without
 * locks. It also paces the retries: each pause() checks for a stop and the deadline, then polls
 * the stop wake-up descriptor for the next pause.
 */
#include "platform/LockWait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "platform/StopRequest.h"

namespace qelp::platform {

namespace {

constexpr std::chrono::milliseconds longestPause{25};

}  // namespace

LockTry tryExclusiveLock(int descriptor, std::error_code& ec) {
  int result;
  // An interrupted flock is tried again rather than reported.
  do {
    result = ::flock(descriptor, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    ec.clear();
    return LockTry::taken;
  }
  const int error = errno;
  ec = {error, std::system_category()};
  if (error == EWOULDBLOCK) return LockTry::busy;
  if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS) return LockTry::noLocks;
  // EBADF on a descriptor open read-only, and not as a path, is read as a file system that locks
  // only descriptions open for writing.
  if (error == EBADF) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags >= 0 && (flags & O_PATH) == 0 && (flags & O_ACCMODE) == O_RDONLY) return LockTry::needsWriting;
  }
  return LockTry::failed;
}

bool LockWait::pause(const std::error_code& timedOut, std::error_code& ec) {
  prepareStopRequests();
  if (stopRequested() != 0) {
    ec = stopRequestedError();
    return false;
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // duration_cast truncates, so less than one whole millisecond left counts as passed.
  if (left.count() <= 0) {
    ec = timedOut;
    return false;
  }
  pollfd wake{stopWakeDescriptor(), POLLIN, 0};
  ::poll(&wake, 1, static_cast<int>(std::min(next, left).count()) + 1);
  // Pauses double from 1 ms: 1, 2, 4, 8, 16, then 25 each time after.
  next = std::min(next * 2, longestPause);
  return true;
}

}  // namespace qelp::platform
