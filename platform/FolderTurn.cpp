#include "platform/FolderTurn.h"

#include <string>

#include "platform/LockWait.h"

namespace qelp::platform {

namespace {

class FolderTurnCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "folder turn"; }
  std::string message(int) const override { return "another program held the lock of its folder"; }
};

const FolderTurnCategory folderTurnCategory;

// A description of the folder of its own: a lock on a duplicate would be
// the lock of every holder of the original (and a handle opened as a path
// only holds no lock at all). Not open, with `ec` clear and `why` set,
// where the folder cannot be read: it has no turn.
Descriptor openAfresh(const FolderHandle& folder, std::error_code& why, std::error_code& ec) {
  Descriptor fresh = folder.openAgainForReading(ec);
  if (!fresh.isOpen() && (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)) {
    why = ec;
    ec.clear();
  }
  return fresh;
}

}  // namespace

std::error_code turnTakenError() { return {1, folderTurnCategory}; }

FolderTurn FolderTurn::noTurn(const std::error_code& why) {
  FolderTurn turn;
  turn.none = why;
  return turn;
}

FolderTurn FolderTurn::take(const FolderHandle& folder, std::chrono::steady_clock::time_point deadline,
                            const std::function<void()>& whileWaiting, std::error_code& ec) {
  ec.clear();
  std::error_code why;
  Descriptor description = openAfresh(folder, why, ec);
  if (!description.isOpen()) return noTurn(why);
  LockWait wait(deadline);
  for (bool told = false;; told = true) {
    switch (tryExclusiveLock(description.get(), ec)) {
      case LockTry::taken:
        return FolderTurn(std::move(description));
      case LockTry::noLocks:
      case LockTry::needsWriting:  // a folder is never open for writing
        why = ec;
        ec.clear();
        return noTurn(why);
      case LockTry::failed:
        return {};
      case LockTry::busy:
        break;
    }
    if (!told && whileWaiting) whileWaiting();
    if (!wait.pause(turnTakenError(), ec)) return {};
  }
}

FolderTurn FolderTurn::takeIfFree(const FolderHandle& folder, std::error_code& ec) {
  ec.clear();
  std::error_code why;
  Descriptor description = openAfresh(folder, why, ec);
  if (!description.isOpen()) return noTurn(why);
  switch (tryExclusiveLock(description.get(), ec)) {
    case LockTry::taken:
      return FolderTurn(std::move(description));
    case LockTry::busy:
      ec = turnTakenError();
      return {};
    case LockTry::noLocks:
    case LockTry::needsWriting:
      why = ec;
      ec.clear();
      return noTurn(why);
    case LockTry::failed:
      return {};
  }
  return {};
}

}  // namespace qelp::platform
