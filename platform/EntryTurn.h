#pragma once
// The turn of one writer at one name, across processes, where the folder's
// own turn cannot be had (platform/FolderTurn.h): an exclusive flock(2) on
// a description of the file at the name opened afresh, taken, then checked
// still to be the file at the name. Every run of this program that
// exchanges the name holds the lock of the file the name holds at that
// moment, so no two of them exchange it at once; one that waited for a
// file another run has since moved away finds another at the name and
// takes that file's turn, or stops there.
//
// Only a regular file is opened for its lock (never a device, a FIFO or a
// link), for reading, or for writing where it may not be read; it is never
// written. The lock is waited for a bounded time, and a stop request ends
// the wait. A file that cannot be opened, or one on a file system that
// lends no locks, has no turn to take: whyNone() says which.

#include <chrono>
#include <functional>
#include <string>
#include <system_error>

#include "platform/FileHandle.h"
#include "platform/FileIdentity.h"
#include "platform/FolderHandle.h"

namespace qelp::platform {

class EntryTurn final {
 public:
  EntryTurn() = default;

  // Waits until the lock of the regular file at `name` of `folder` is this
  // caller's, with the name still holding that file, at most until
  // `deadline`; `whileWaiting` is called once when another holds it. Held;
  // or not held with `ec` clear when the name holds no regular file
  // (foundNoFile()) or the file has no turn to take (whyNone()); or not
  // held with entryTurnTakenError() (the deadline passed),
  // stopRequestedError(), or the failure of a look, an open or the lock.
  static EntryTurn take(const FolderHandle& folder, const std::string& name,
                        std::chrono::steady_clock::time_point deadline,
                        const std::function<void()>& whileWaiting, std::error_code& ec);

  [[nodiscard]] bool isHeld() const { return held.isOpen(); }
  // The file whose lock is held.
  [[nodiscard]] const FileIdentity& file() const { return locked; }
  // The name held no regular file when looked at: there was nothing to take
  // the turn of.
  [[nodiscard]] bool foundNoFile() const { return noFile; }
  // Why the file has no turn to take: it cannot be opened ("permission
  // denied"), or the file system's refusal of locks; clear otherwise.
  [[nodiscard]] const std::error_code& whyNone() const { return none; }

 private:
  FileHandle held;       // the description the lock is on; closing it ends the turn
  FileIdentity locked;   // which file that is
  bool noFile = false;   // see foundNoFile()
  std::error_code none;  // see whyNone()
};

// Another program held the lock of the file at the name until the deadline.
[[nodiscard]] std::error_code entryTurnTakenError();

}  // namespace qelp::platform
