#pragma once
// The new file a writer fills before it takes the name of the file it
// replaces: one type for every writer (the outputs, the image saves, the
// media cache, the files served into a host folder), so each takes the
// same steps in the same order.
//
//   create   "<name>.<pid>-<n>.qelptmp" beside the target, made exclusively,
//            readable and writable by this user only; a name that anything
//            holds (another user's file or link, a folder, a stale file of
//            ours) is left alone and the next number taken; the file is
//            held under its in-use lock (platform/Descriptor.h) while it
//            is open, so no sweep takes it for one a killed run left
//            behind (services/StaleTemporaries.h). It is made without a
//            name and marked before it takes its name, where the file
//            system and /proc allow; elsewhere it is made at its name and
//            marked an instant later
//   write    through the descriptor (file())
//   attrs    the final owner, group and bits, through the descriptor, just
//            before the file takes its name (platform/ReplacedFile.h)
//   place    the entry at the temporary name is checked to be this very
//            file, then renamed to the target, then the entry at the target
//            is checked to be this very file; a file that is not where it
//            was left is never renamed, and a name that turns out to hold
//            another file afterwards is reported, not claimed as written.
//            A writer that replaces what it judged at the target when it
//            began (placeInsteadOf) replaces that and nothing else: a name
//            judged free is taken only while it is free (a rename that
//            refuses to replace), a file judged is exchanged with the new
//            one in one step and what came back compared with it (the
//            exchange undone when it is another); an entry that appeared or
//            changed meanwhile is judged again by the writer's own rule, and
//            is either the entry replaced or left as it is. Such a writer
//            holds the name's turn through the exchange, its check and its
//            undo, so the runs of this program that replace one name take
//            turns across processes and never move each other's entries:
//            the folder's turn (platform/FolderTurn.h) where the folder
//            lends one, and the turn of the file at the name
//            (platform/EntryTurn.h) where that file lends one; where
//            neither can be had it exchanges nothing (noLocksHereError(),
//            nothingToLockError()). It waits for a turn a bounded time
//            (turnWait()), then gives up with folderLockedError() or
//            fileLockedError(), the file still at its temporary name.
//            After an exchange and its undo, where the file is is found by
//            its identity: back at its temporary name, at the target (the
//            undo could not move it: it is the file at the name), or at no
//            name of this run's (targetTakenError(); its bytes are still
//            held open)
//   discard  the temporary name is removed, only while it holds this file
//
// After the file is in place nothing is done to it by a name: a change of
// owner or bits, a flush and a give-back go through the descriptor, so a
// name another user can change can never lead one of them to another file.
//
// Failures come back as a false result with a std::error_code; nothing here
// logs or throws.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "platform/FileHandle.h"
#include "platform/FileIdentity.h"
#include "platform/FolderHandle.h"
#include "platform/ReplacedFile.h"

namespace qelp {

// Another program moved the new file away from its temporary name, or put
// something else there, before it could take its place: nothing was put at
// the target.
[[nodiscard]] std::error_code temporaryMovedError();
// The new file was renamed to the target, but another program put something
// else at that name at once: what the name holds is not the file written.
[[nodiscard]] std::error_code targetTakenError();
// A file already in place was removed from its name, or another file put
// there, while it was being written: what the name holds (if anything) is
// not the file written.
[[nodiscard]] std::error_code placedFileGoneError();

// Another program put something at the target's name while the new file
// was written, which the writer's rule does not let it replace (or kept
// changing what the name holds): it was left as it is.
[[nodiscard]] std::error_code entryChangedError();

// Another program held the lock of the target's folder (platform/
// FolderTurn.h) for all of turnWait(): nothing at the target was replaced.
[[nodiscard]] std::error_code folderLockedError();
// Another program held the lock of the file at the target's name
// (platform/EntryTurn.h) for all of turnWait(): nothing was replaced.
[[nodiscard]] std::error_code fileLockedError();
// Neither the target's folder nor the file at its name can be locked, so
// the writer can take no turn and exchanges nothing: the file system lends
// no locks (noLocksHereError), or the folder cannot be read and the file
// cannot be opened (nothingToLockError).
[[nodiscard]] std::error_code noLocksHereError();
[[nodiscard]] std::error_code nothingToLockError();
// Any of the four above: a writer that took no turn replaced nothing.
[[nodiscard]] bool isNoTurnError(const std::error_code& ec);

// Failures of a flush that still leave the data as safe as the device
// allows: the file system has no fsync, or refuses it.
[[nodiscard]] bool isToleratedSyncFailure(const std::error_code& ec);

// Names tried for one temporary file before giving up.
inline constexpr int maxTempNameTries = 100;

// Every one of the maxTempNameTries temporary names was taken: the one words
// every writer gives for it ("something in its folder is in the way of the
// new file: each of the 100 temporary names it may take there is in use").
// It compares equal to std::errc::file_exists.
[[nodiscard]] std::error_code temporaryNamesTakenError();

// The start of a temporary name: the whole target name, or as much of it as
// leaves room for a suffix of `suffixBytes` in a name of at most `limit`
// bytes, cut before a UTF-8 continuation byte.
[[nodiscard]] std::string temporaryBaseName(const std::string& name, std::size_t suffixBytes,
                                            std::size_t limit);

class TemporaryFile final {
 public:
  // When a set-ID bit the file takes over is set.
  enum class SetIdTiming {
    now,         // with the other bits: the file is finished
    afterWrites  // at finish(): writes through the system would clear it
  };

  // How the file's final owner, group and bits follow the entry it replaces
  // (see takeFinalAttributes).
  struct FinalAttributes {
    platform::ReplacedBits bits = platform::ReplacedBits::exactly;
    platform::SetIdBits setIdBits = platform::SetIdBits::withOwnerOrGroup;
    SetIdTiming timing = SetIdTiming::now;
  };
  // A writer's rule for an entry found at the target's name that is not the
  // one it judged when it began (one that appeared, or took the place of
  // the one judged, or a free name where a file was): true when the new
  // file may replace it; false with the reason it may not.
  using JudgeAgain = std::function<bool(const platform::EntryStatus& now, std::error_code& ec)>;

  TemporaryFile() = default;
  // Discards a temporary that did not take its place.
  ~TemporaryFile();
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // A new temporary file beside the entry `name` of `folder` (see above).
  // Not open, with the reason, when none could be made.
  [[nodiscard]] static TemporaryFile create(const platform::FolderHandle& folder, const std::string& name,
                                            std::error_code& ec);

  [[nodiscard]] bool isOpen() const { return handle.isOpen(); }
  [[nodiscard]] platform::FileHandle& file() { return handle; }
  [[nodiscard]] const platform::FileHandle& file() const { return handle; }
  // Its name in its folder while it has one of its own (empty once placed).
  [[nodiscard]] const std::string& name() const { return tempName; }
  [[nodiscard]] const platform::FolderHandle& folder() const { return home; }
  [[nodiscard]] const platform::FileIdentity& identity() const { return written; }

  // Flushes the data to the device; a file system that cannot flush counts
  // as flushed.
  bool sync(std::error_code& ec);

  // Gives the file what it takes on as the replacement of `replaced` (a
  // regular file), or as a new file when that is anything else: owner and
  // group now, the bits now or, with SetIdTiming::afterWrites, all but the
  // set-ID bits now and those at finish().
  void takeFinalAttributes(const platform::EntryStatus& replaced, platform::ReplacedBits bits,
                           platform::SetIdBits setIdBits, SetIdTiming timing = SetIdTiming::now);
  // Makes the file a copy that stands for a file with `bits`: this user's
  // (given back to this user when it was given away), those bits less the
  // umask, no set-ID bit.
  void takeCopyAttributes(std::filesystem::perms bits);

  // True when the entry `name` of `folder` is this very file.
  [[nodiscard]] bool isAt(const platform::FolderHandle& folder, const std::string& name) const;

  // Ends the writing: the file is closed for writing (a close that fails
  // fails this) and held from then on by a descriptor that only reads it,
  // so it is whole, closed as written, before it takes its name. place()
  // and swapInFor() call it first.
  bool finishWriting(std::error_code& ec);

  // Puts the file at the free name `to` of `toFolder` (see above), its
  // writing finished ("file exists" when the name is taken: a file that
  // replaces another goes through placeInsteadOf() or swapInFor()); a rename that never replaces an entry
  // needs no turn. On success the file has no temporary name any more; it is still held for finish(). On
  // failure nothing at `to` was replaced; when the rename itself was refused, the file is this user's own
  // again, with the bits of the file it stood for and no set-ID bit, still at its temporary name.
  bool place(const platform::FolderHandle& toFolder, const std::string& to, std::error_code& ec);

  // Puts the file at the entry `to` of `toFolder` in place of `judged`, what
  // the writer judged there when it began: a regular file, or (any other
  // kind, such as missing) a free name. The file takes its final owner,
  // group and bits from the entry it replaces, and from no other. The
  // entry replaced is `judged` itself, checked at the rename (see above),
  // or an entry `judgeAgain` accepted. On failure nothing at `to` was
  // replaced by this call's doing (unless the error is targetTakenError()),
  // and the file is this user's own, with the bits it would have had and no
  // set-ID bit; when `judgeAgain` refused what the name holds (its reason in
  // `ec`, or entryChangedError()), the file is still at its temporary name,
  // and refusedChange() says whether that was an entry other than the one
  // judged.
  bool placeInsteadOf(const platform::FolderHandle& toFolder, const std::string& to,
                      const platform::EntryStatus& judged, const FinalAttributes& attributes,
                      const JudgeAgain& judgeAgain, std::error_code& ec);
  // placeInsteadOf(), with the file still open for writing: it takes its
  // name now and is written on (an output that shows what it holds while
  // it runs).
  bool placeInsteadOfWhileWriting(const platform::FolderHandle& toFolder, const std::string& to,
                                  const platform::EntryStatus& judged, const FinalAttributes& attributes,
                                  const JudgeAgain& judgeAgain, std::error_code& ec);
  // The last placeInsteadOf() failed because the writer's rule refused an
  // entry that appeared or changed at the name since the judgement.
  [[nodiscard]] bool refusedChange() const { return changeRefused; }

  // How a swap for a particular file went.
  enum class Swap {
    done,        // the file is at `to`, the file it replaced removed
    notTheFile,  // `to` did not hold the file expected: nothing changed there
    failed,      // the system refused (ec), or the file was not at its name
  };
  // Puts the file at `to` of its own folder only while `to` is the file
  // `expected`, the name's turn held: the two entries are exchanged in one
  // step and both checked; should either not be what it was, the exchange
  // is undone. A file system without the exchange gets the check and a
  // plain rename. `done` only when the file holds the name at the end.
  Swap swapInFor(const std::string& to, const platform::FileIdentity& expected, std::error_code& ec);

  // After a placing: for a file placed while writing, checks the file is
  // still at the name it took; sets a set-ID bit that waited for the last
  // write; closes it. False with placedFileGoneError() when the name no
  // longer holds it, or with the close's own failure.
  bool finish(std::error_code& ec);

  // Removes the temporary name, when it still holds this file, and closes.
  void discard();

  // Where a test may act on the steps of a placing, as another program
  // could: `stage` says which, `folder` and `tempName` where the file is,
  // `to` where it goes.
  enum class Stage {
    made,            // the file was made, before it is marked in use (`tempName` empty while it has no name)
    waitingForTurn,  // another holds the name's turn, the folder's or the file's (once per wait)
    beforeCheck,
    beforeRename,
    afterRename,
    checked,      // after an exchange's check, and its undo (the turn still held)
    judgedAgain,  // placeInsteadOf accepted what it found instead, before its next try
  };
  using Seam = std::function<void(Stage stage, const platform::FolderHandle& folder,
                                  const std::string& tempName, const std::string& to)>;
  // Sets the seam every placing in the process calls (empty: none).
  static void setSeamForTests(Seam seam);

  // How long a writer waits for the turn of a name, its folder's and its
  // file's together (10 s unless a test sets another time).
  [[nodiscard]] static std::chrono::milliseconds turnWait();
  static void setTurnWaitForTests(std::chrono::milliseconds wait);

 private:
  // How an exchange of the file with the entry at a name ended.
  enum class Exchanged {
    placed,    // the file holds the name
    notThere,  // the name did not hold the entry expected; the file is at its temporary name
    failed,    // the system refused (ec), or the file is at no name of this run's
  };
  // Takes what `made`, the new file, is: its identity and attributes.
  bool adopt(const platform::FileHandle& made, std::error_code& ec);
  bool renameToFree(const platform::FolderHandle& toFolder, const std::string& to, std::error_code& ec);
  // `replacedLocked`: the name's turn holds the lock of the file that comes out.
  Exchanged exchangeFor(const platform::FolderHandle& toFolder, const std::string& to,
                        const platform::FileIdentity& expected, bool replacedLocked, std::error_code& ec);
  Exchanged renameAfterLook(const platform::FolderHandle& toFolder, const std::string& to,
                            const platform::FileIdentity& expected, std::error_code& ec);
  Exchanged whereAfterUndo(const platform::FolderHandle& toFolder, const std::string& to,
                           std::error_code& ec);
  // The file holds `to` of `toFolder` now: its temporary name is given up.
  void tookName(const platform::FolderHandle& toFolder, const std::string& to);
  // How one try of placeInsteadOf went (the turn and placingMutex held).
  enum class Replaced { done, changed, failed };
  bool placeJudged(const platform::FolderHandle& toFolder, const std::string& to,
                   platform::EntryStatus judged, const FinalAttributes& attributes,
                   const JudgeAgain& judgeAgain, std::error_code& ec);
  Replaced renameInsteadOf(const platform::FolderHandle& toFolder, const std::string& to,
                           const platform::EntryStatus& judged, bool replacedLocked, std::error_code& ec);
  // After the rename to `to`: checks the name holds this file and flushes
  // the folder; the temporary name is given up.
  bool settle(const platform::FolderHandle& toFolder, const std::string& to, std::error_code& ec);
  void giveBack();
  void closeQuietly();

  platform::FileHandle handle;          // open for writing, then for reading only
  platform::FolderHandle home;          // the folder it was made in
  std::string tempName;                 // its own name there; empty once placed or left
  platform::FileIdentity written;       // which file it is
  platform::FileAttributes own;         // what it was made with
  platform::FileAttributes final;       // what it is to have in place
  bool finalGiven = false;              // `final` was given (owner, group, bits)
  bool setIdWaiting = false;            // `final`'s set-ID bits wait for finish()
  bool writingDone = false;             // `handle` only reads (finishWriting)
  bool changeRefused = false;           // see refusedChange()
  platform::FolderHandle placedFolder;  // where it took its name, once placed
  std::string placedName;               // the name it took
};

}  // namespace qelp
