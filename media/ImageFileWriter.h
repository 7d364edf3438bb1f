#pragma once
// Writing a whole image file through a temporary sibling that replaces the
// target in one step, so the target is always either the old file or the
// complete new one.
//
// The target is walked by the one walk of write paths (services/PathWalk.h),
// every link on the way judged, and the new file is made, checked and
// renamed relative to the folder the walk ended in. It takes over the
// replaced image's owner, group and permission bits exactly, as far as
// platform/ReplacedFile.h allows (a read-only image stays read-only).
//
// A save of a mounted image replaces only the file that was mounted: the
// guarded write checks, in the folder the name leads to, that the entry
// there is still that file (its identity) and swaps the new file in with
// one exchange of the two names; should the entry have changed in between,
// the exchange is undone and nothing at the name is replaced. Nothing at
// the name is ever opened, so a FIFO or a device put there is neither
// waited on nor written to.
//
// These write through the writers' one temporary file (services/
// TemporaryFile.h) rather than writeBufferAtomically: the content comes in
// parts (a wrapper around a payload) that are written one after the other
// without joining them first, and the guarded write needs the swap and the
// check that writeBufferAtomically does not make.
//
// The error texts name the image and, where the folder refused the new
// file, the folder; never the temporary file:
//   "Cannot save <target>: something in its folder <folder> is in the way of the new file (<reason>)"
//   "Cannot save <target>: <temporaryNamesTakenError's words>" (every temporary name taken)
//   "Cannot save <target>: its folder <folder> does not take the new file that replaces it (<reason>)"
//   "Cannot save <target>: writing the new file failed (<reason>)"
//   "Cannot replace <target>: <reason>"
//   "Cannot save <target>: it is no longer the file this save was to replace, and was left as it is"
//   "Cannot save <target>: another program moved the new file away ..." (Lost: the checks of
//       services/TemporaryFile.h found another program's file where the new one was, or was put)
//   "Cannot save <target>: another file took that name first, and was left as it is" (NameTaken)
//   "Cannot save <target>: another program held the lock of its folder for 10 s, ..." (NoTurn; or
//       of the file at its name, or no lock of any kind could be had there)
// After a failure no temporary file of ours is left behind.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <system_error>

#include "media/FileIdentity.h"
#include "services/Types.h"

using ImageParts = std::initializer_list<std::span<const u8>>;

// How one write went.
struct TempWriteOutcome {
  enum class Failure {
    None,
    TempPathUnusable,
    CannotCreate,
    WriteFailed,
    CannotReplace,
    NotTheFile,
    Lost,
    NameTaken,  // writeNewCopy: the name was not free when the copy was to take it
    NoTurn      // no turn at the name: another program held its lock, a stop ended the wait,
                // or neither the folder nor the file lends a lock
  };
  Failure failure = Failure::None;
  std::string folder;    // the folder the new file was made in (or was to be)
  std::error_code ec;    // the system's reason, where there is one
  FileIdentity written;  // after a guarded write or a new copy: the new file, with the hash of its bytes
};

// A seam for tests: runs once the target is walked, before anything is made.
using BetweenJudgingAndOpening = std::function<void()>;

// Writes `parts` one after the other as the new contents of `target`,
// replacing whatever file the name leads to (links followed and judged).
TempWriteOutcome writeThroughTempSibling(const std::string& target, ImageParts parts,
                                         const BetweenJudgingAndOpening& betweenJudgingAndOpening = {});

// The guarded write: `parts` go in place of the file `replaces`, which
// `target` must still lead to; otherwise NotTheFile, and nothing at the
// name is replaced.
TempWriteOutcome writeInPlaceOf(const std::string& target, const FileIdentity& replaces, ImageParts parts,
                                const BetweenJudgingAndOpening& betweenJudgingAndOpening = {});

// writeInPlaceOf when `replaces` exists, else writeThroughTempSibling (a
// file that did not exist when it was mounted).
TempWriteOutcome writeImageFile(const std::string& target, const FileIdentity& replaces, ImageParts parts,
                                const BetweenJudgingAndOpening& betweenJudgingAndOpening = {});

// Writes `parts` as a new file at `target`, a name nothing had: written
// whole to a temporary sibling, flushed, given the bits of the image it
// stands for (`imageBits`, less the umask, no set-ID bit; its owner's alone
// when they are not known), and only then moved to the name, without ever
// replacing an entry there (NameTaken when something took the name
// meanwhile). A name is never claimed empty first, so a run killed while it
// writes leaves no empty copy, only a temporary sibling. The guest and the
// recovery copies of a disk are made through it.
TempWriteOutcome writeNewCopy(const std::string& target, std::filesystem::perms imageBits, ImageParts parts);

// Nothing, not even a dangling link, has the name: a look only, to pass over
// taken names before a copy is written; writeNewCopy makes the claim.
bool nothingAt(const std::string& path);

// The message of a failed write, in the words above; empty for a success.
std::string describeTempWriteFailure(const TempWriteOutcome& outcome, const std::string& target);

// writeThroughTempSibling with the message in `error` on failure.
bool writeFileAtomically(const std::string& target, std::string& error, ImageParts parts);

// Removes what runs killed during a save left beside `image`: its temporary
// siblings that no writer holds in use (never one a run still writes,
// whatever its process id, and only those this process's user owns:
// services/StaleTemporaries.h). Logs one line under "Media" when there were
// any. Runs at every mount and every write of an image.
void removeStaleTempFiles(const std::string& image);
