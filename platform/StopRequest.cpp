/*
 * Records the first stop signal in a lock-free atomic and wakes waiters through a non-blocking
 * pipe, so requestStop can run in a signal handler. prepareStopRequests makes the pipe once; waits
 * can poll the read end from stopWakeDescriptor and check stopRequested, and clearStopRequest
 * resets the signal and drains the pipe.
 */
#include "platform/StopRequest.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace qelp::platform {

namespace {

std::atomic<int> requestedSignal{0};
std::atomic<int> wakeReadEnd{-1};
std::atomic<int> wakeWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the request is made from a signal handler");

class StopRequestCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "stop request"; }
  std::string message(int) const override { return "interrupted by a stop signal"; }
  std::error_condition default_error_condition(int) const noexcept override { return std::errc::interrupted; }
};

const StopRequestCategory stopRequestCategory;

}  // namespace

void prepareStopRequests() {
  static std::once_flag prepared;
  std::call_once(prepared, [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wakeReadEnd.store(ends[0]);
    wakeWriteEnd.store(ends[1]);
    // A request made before the pipe existed still wakes the waits.
    if (requestedSignal.load() != 0) requestStop(requestedSignal.load());
  });
}

void requestStop(int signal) noexcept {
  const int savedErrno = errno;  // a handler must leave errno as it found it
  int none = 0;
  // Only the first signal is kept: once the value is non-zero, the exchange fails and leaves it as
  // it is.
  requestedSignal.compare_exchange_strong(none, signal);
  // Before prepareStopRequests the write end is -1, so only the atomic is set, and preparing the
  // pipe writes the byte later.
  if (const int end = wakeWriteEnd.load(); end >= 0) {
    const char byte = 1;
    // One byte is enough; a full pipe is already readable.
    [[maybe_unused]] const ssize_t written = ::write(end, &byte, 1);
  }
  errno = savedErrno;
}

int stopRequested() noexcept { return requestedSignal.load(); }

int stopWakeDescriptor() noexcept { return wakeReadEnd.load(); }

std::error_code stopRequestedError() { return {1, stopRequestCategory}; }

void clearStopRequest() {
  requestedSignal.store(0);
  if (const int end = wakeReadEnd.load(); end >= 0) {
    char bytes[64];
    // Reads until the pipe is empty; because the pipe is non-blocking, the read then fails instead
    // of waiting.
    while (::read(end, bytes, sizeof bytes) > 0) {
    }
  }
}

}  // namespace qelp::platform
