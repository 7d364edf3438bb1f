#pragma once
// The turn of one writer among all that replace names in one folder, across
// processes: an exclusive flock(2) on a description of the folder opened
// afresh for the purpose. Every run of this program that exchanges a name
// with another entry, or sweeps the temporaries left in a folder, holds the
// turn of that folder from its judgement of the name through the exchange,
// its check and its undo, so that no two of them ever move each other's
// entries. A lock on the folder orders runs that opened different files at
// one name, which a lock on a file alone cannot, and needs no file of its
// own beside the target.
//
// Anyone who may open the folder may take the lock, another user too: a
// writer waits its turn only a bounded time, and a stop request ends the
// wait. A folder that cannot be opened for reading (write and search
// permission only), or one on a file system that lends no locks, has no
// turn to take: whyNone() says which, and a writer there takes the turn of
// the file at its name instead (platform/EntryTurn.h), or exchanges
// nothing.

#include <chrono>
#include <functional>
#include <system_error>

#include "platform/Descriptor.h"
#include "platform/FolderHandle.h"

namespace qelp::platform {

class FolderTurn final {
 public:
  FolderTurn() = default;

  // Waits until the folder's turn is this caller's, at most until
  // `deadline`; `whileWaiting` is called once when another holds it. Held;
  // or not held with `ec` clear when the folder has no turn to take
  // (whyNone() says why); or not held with turnTakenError() (the deadline
  // passed), stopRequestedError(), or the failure of the open or the lock.
  static FolderTurn take(const FolderHandle& folder, std::chrono::steady_clock::time_point deadline,
                         const std::function<void()>& whileWaiting, std::error_code& ec);
  // The turn when nobody holds it now, without waiting; `ec` as for take().
  static FolderTurn takeIfFree(const FolderHandle& folder, std::error_code& ec);

  [[nodiscard]] bool isHeld() const { return held.isOpen(); }
  // Why a folder has no turn to take: "permission denied" (it cannot be
  // read) or the file system's refusal of locks; clear otherwise.
  [[nodiscard]] const std::error_code& whyNone() const { return none; }

 private:
  explicit FolderTurn(Descriptor lock) : held(std::move(lock)) {}
  static FolderTurn noTurn(const std::error_code& why);

  Descriptor held;       // the description the lock is on; closing it ends the turn
  std::error_code none;  // why there is no turn to take
};

// Another program held the folder's turn until the deadline (a reason with
// no words of its own: the writers word it, naming the time waited).
[[nodiscard]] std::error_code turnTakenError();

}  // namespace qelp::platform
