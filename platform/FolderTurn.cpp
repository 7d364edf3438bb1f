#include "platform/FolderTurn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/StopRequest.h"

namespace qelp::platform {

namespace {

class FolderTurnCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "folder turn"; }
  std::string message(int) const override { return "another program held the lock of its folder"; }
};

const FolderTurnCategory folderTurnCategory;

constexpr std::chrono::milliseconds firstPause{1};
constexpr std::chrono::milliseconds longestPause{25};

enum class Try { taken, busy, none };

// One try at the exclusive lock on `description`.
Try tryLock(const Descriptor& description, std::error_code& ec) {
  int result;
  do {
    result = ::flock(description.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return Try::taken;
  if (errno == EWOULDBLOCK) return Try::busy;
  // A file system without these locks: there is no turn to wait for.
  ec.clear();
  return Try::none;
}

// A description of the folder of its own: a lock on a duplicate would be
// the lock of every holder of the original. Not open (ec clear) where the
// folder cannot be read: no turn is taken there.
Descriptor openAfresh(const FolderHandle& folder, std::error_code& ec) {
  Descriptor fresh = folder.openAgainForReading(ec);
  if (!fresh.isOpen() && (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted))
    ec.clear();
  return fresh;
}

}  // namespace

std::error_code turnTakenError() { return {1, folderTurnCategory}; }

FolderTurn FolderTurn::take(const FolderHandle& folder, std::chrono::milliseconds limit,
                            const std::function<void()>& whileWaiting, std::error_code& ec) {
  ec.clear();
  Descriptor description = openAfresh(folder, ec);
  if (!description.isOpen()) return {};
  prepareStopRequests();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause = firstPause;
  for (bool told = false;; told = true) {
    switch (tryLock(description, ec)) {
      case Try::taken:
        return FolderTurn(std::move(description));
      case Try::none:
        return {};
      case Try::busy:
        break;
    }
    if (!told && whileWaiting) whileWaiting();
    if (stopRequested() != 0) {
      ec = stopRequestedError();
      return {};
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ec = turnTakenError();
      return {};
    }
    // Slept on the stop request's wake-up, so that a stop ends the wait at once.
    pollfd wake{stopWakeDescriptor(), POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(std::min(pause, left).count()) + 1);
    pause = std::min(pause * 2, longestPause);
  }
}

FolderTurn FolderTurn::takeIfFree(const FolderHandle& folder, std::error_code& ec) {
  ec.clear();
  Descriptor description = openAfresh(folder, ec);
  if (!description.isOpen()) return {};
  switch (tryLock(description, ec)) {
    case Try::taken:
      return FolderTurn(std::move(description));
    case Try::busy:
      ec = turnTakenError();
      return {};
    case Try::none:
      return {};
  }
  return {};
}

}  // namespace qelp::platform
