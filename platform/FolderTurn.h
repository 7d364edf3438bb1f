#pragma once
// The turn of one writer among all that replace names in one folder, across
// processes: an exclusive flock(2) on a description of the folder opened
// afresh for the purpose. Every run of this program that exchanges a name
// with another entry, or sweeps the temporaries left in a folder, holds the
// turn of that folder from its judgement of the name through the exchange,
// its check and its undo, so that no two of them ever move each other's
// entries. A lock on the folder orders runs that opened different files at
// one name, which a lock on a file cannot, and needs no file of its own
// beside the target.
//
// Anyone who may open the folder may take the lock, another user too: a
// writer waits its turn only a bounded time, and a stop request ends the
// wait. A folder that cannot be opened for reading (write and search
// permission only), or a file system without such locks, has no turn to
// take: writers there go on without one, their checks by identity intact.

#include <chrono>
#include <functional>
#include <system_error>

#include "platform/Descriptor.h"
#include "platform/FolderHandle.h"

namespace qelp::platform {

class FolderTurn final {
 public:
  FolderTurn() = default;

  // Waits until the folder's turn is this caller's, at most `limit`;
  // `whileWaiting` is called once when another holds it. Held, or not held
  // with `ec` clear when the folder has no turn to take (see above), or not
  // held with turnTakenError() (the limit passed) or stopRequestedError().
  static FolderTurn take(const FolderHandle& folder, std::chrono::milliseconds limit,
                         const std::function<void()>& whileWaiting, std::error_code& ec);
  // The turn when nobody holds it now, without waiting; `ec` as for take().
  static FolderTurn takeIfFree(const FolderHandle& folder, std::error_code& ec);

  [[nodiscard]] bool isHeld() const { return held.isOpen(); }

 private:
  explicit FolderTurn(Descriptor lock) : held(std::move(lock)) {}

  Descriptor held;  // the description the lock is on; closing it ends the turn
};

// Another program held the folder's turn for all of `limit` (a reason with
// no words of its own: the writers word it, naming the time waited).
[[nodiscard]] std::error_code turnTakenError();

}  // namespace qelp::platform
