#pragma once
// What the turns (platform/FolderTurn.h, platform/EntryTurn.h) share: one
// try at an exclusive flock(2), told apart by what it means for a writer,
// and the pauses of a bounded wait for one that a stop request ends.

#include <chrono>
#include <system_error>

namespace qelp::platform {

// How one try at an exclusive lock went.
enum class LockTry {
  taken,         // the lock is this description's now
  busy,          // another description holds a lock on the file
  noLocks,       // the file system lends no locks (ENOLCK, as NFS without its lock
                 // service answers, or "not supported"): `ec` holds its answer
  needsWriting,  // the file system lends its locks only on a description open
                 // for writing (NFS's locks are byte-range locks underneath)
  failed,        // any other failure (`ec`): a descriptor opened as a path only,
                 // which holds no lock at all, is a fault, never "no locks"
};

// One try at the exclusive lock of `descriptor`'s file, never waiting.
LockTry tryExclusiveLock(int descriptor, std::error_code& ec);

// The pauses of one wait for a lock until `deadline`: short at first, then
// longer, each slept on the stop request's wake-up so that a stop ends the
// wait at once.
class LockWait final {
 public:
  explicit LockWait(std::chrono::steady_clock::time_point deadline) : deadline(deadline) {}

  // Sleeps one pause; false with stopRequestedError() when a stop was
  // requested, or with `timedOut` once the deadline has passed.
  bool pause(const std::error_code& timedOut, std::error_code& ec);

 private:
  std::chrono::steady_clock::time_point deadline;  // when the wait gives up
  std::chrono::milliseconds next{1};               // the next pause
};

}  // namespace qelp::platform
