#include "platform/EntryTurn.h"

#include <optional>
#include <utility>

#include "platform/LockWait.h"

namespace qelp::platform {

namespace {

class EntryTurnCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "entry turn"; }
  std::string message(int) const override { return "another program held the lock of the file at its name"; }
};

const EntryTurnCategory entryTurnCategory;

bool holdsFile(const FolderHandle& folder, const std::string& name, const FileIdentity& file) {
  std::error_code ec;
  const EntryStatus now = folder.status(name, ec);
  return !ec && now.kind == EntryStatus::Kind::regular && now.identity.sameFileAs(file);
}

}  // namespace

std::error_code entryTurnTakenError() { return {1, entryTurnCategory}; }

EntryTurn EntryTurn::take(const FolderHandle& folder, const std::string& name,
                          std::chrono::steady_clock::time_point deadline,
                          const std::function<void()>& whileWaiting, std::error_code& ec) {
  EntryTurn turn;
  LockWait wait(deadline);
  bool told = false;
  // Every look after the first follows a pause: a name that keeps changing
  // is looked at until the deadline, and no longer.
  for (bool again = false;; again = true) {
    if (again && !wait.pause(entryTurnTakenError(), ec)) return turn;
    const EntryStatus at = folder.status(name, ec);
    if (ec) return turn;
    if (at.kind != EntryStatus::Kind::regular) {
      turn.noFile = true;
      return turn;
    }
    FileHandle file = folder.openForLocking(name, false, ec);
    if (!file.isOpen()) {
      if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        turn.none = std::exchange(ec, {});
        return turn;
      }
      // Gone, or made a link or a FIFO, since the look: looked at again.
      if (ec != std::errc::no_such_file_or_directory && ec != std::errc::too_many_symbolic_link_levels)
        return turn;
      continue;
    }
    const std::optional<FileStatus> opened = file.status(ec);
    if (!opened) return turn;
    if (!opened->identity.sameFileAs(at.identity)) continue;  // another took the name between
    // Waited for while it still holds the name: a file another run has
    // moved away is no turn of this name's any more.
    bool locked = false;
    bool lookAgain = false;
    while (!locked && !lookAgain) {
      switch (tryExclusiveLock(file.descriptor(), ec)) {
        case LockTry::taken:
          locked = true;
          break;
        case LockTry::noLocks:
          turn.none = std::exchange(ec, {});
          return turn;
        case LockTry::needsWriting: {
          // Opened again for writing, which the file system lends its locks
          // to: the same file, or the name is looked at again.
          const std::error_code why = ec;
          FileHandle writable = folder.openForLocking(name, true, ec);
          const std::optional<FileStatus> reopened = writable.isOpen() ? writable.status(ec) : std::nullopt;
          if (!reopened && (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)) {
            turn.none = why;  // it may not be written: no lock to be had on it
            ec.clear();
            return turn;
          }
          lookAgain = !reopened || !reopened->identity.sameFileAs(opened->identity);
          if (!lookAgain) file = std::move(writable);
          break;
        }
        case LockTry::failed:
          return turn;
        case LockTry::busy:
          if (!told && whileWaiting) whileWaiting();
          told = true;
          if (!wait.pause(entryTurnTakenError(), ec)) return turn;
          lookAgain = !holdsFile(folder, name, opened->identity);
          break;
      }
    }
    // Held only while the name holds the file locked.
    if (!locked || !holdsFile(folder, name, opened->identity)) continue;
    ec.clear();
    turn.held = std::move(file);
    turn.locked = opened->identity;
    return turn;
  }
}

}  // namespace qelp::platform
