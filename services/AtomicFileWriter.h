#pragma once
// Whole-file replacement that never leaves a half-written target: the new
// contents go to a temporary sibling "<target>.<pid>-<n>.qelptmp", which is
// flushed to the device and then renamed over the target in one step. A
// target name so long that the suffix would not fit in the file system's
// name limit has its temporary name cut short before the suffix.
//
// Every operation reports failure as false plus a std::error_code (errno
// values in the system category; "file exists" and "I/O error" in the
// generic category where no system call failed). Nothing here logs or
// throws: the caller words the message.
//
// A caller that writes its own stream runs: createTempSibling (which makes
// the name, clears the way and creates the file exclusively), write, close,
// check the stream, then replaceFile or commitTempFile; on any failure after
// the temporary file exists it deletes that file. writeBufferAtomically is
// that sequence for a buffer in memory.
//
// The temporary file is always a new file: whatever else is found under its
// name is never opened, so nothing planted there is ever written to. The
// new file takes over the replaced file's owner, group and permission bits
// as platform/ReplacedFile.h decides.
//
// Every path is walked by the one walk of write paths (services/PathWalk.h),
// so every link on the way is judged by the protected-symlinks rule first
// (platform/LinkFollowing.h): a link that another user planted in a
// world-writable sticky folder such as /tmp is refused, never followed. The
// steps then create, check and rename relative to the folders the walks
// ended in.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/FileHandle.h"
#include "platform/FolderHandle.h"
#include "platform/ReplacedFile.h"

// The path that is really written for `target`: the file a symbolic link
// names (so the link itself stays in place), else the target unchanged.
// Empty, with linkNotFollowedError() in `ec`, when a link on the way may not
// be followed.
std::optional<std::filesystem::path> resolveWriteTarget(const std::filesystem::path& target,
                                                        std::error_code& ec);
// The same, where a refused link gives the target unchanged: only the link
// itself could then be replaced, never the file it names.
std::filesystem::path resolveWriteTarget(const std::filesystem::path& target);

// The entry a path names, for naming what goes beside it: "out/" names "out".
std::filesystem::path withoutTrailingSeparators(const std::filesystem::path& path);

// A fresh temporary name beside the resolved target: its file name followed
// by ".<pid>-<n>.qelptmp", n counting up from 1 across the process; the
// file name is cut (at a character boundary) when the whole would pass the
// folder's name limit. A target given with a trailing slash is named as the
// entry the slash follows.
std::filesystem::path makeTempSiblingPath(const std::filesystem::path& target);

// Clears the way for a new temporary file. A missing path or a regular file
// with one link is left as it is (createTempSibling then takes another
// name); a symbolic link or a file with more hard links is removed first, so
// the file it shares data with is never touched; a folder or any other kind
// of entry fails with "file exists".
[[nodiscard]] bool prepareTempPath(const std::filesystem::path& temp, std::error_code& ec);

// A new temporary sibling of a target, open for writing.
struct TempSibling {
  std::filesystem::path path;           // the temporary file; on failure the last name tried
  qelp::platform::FolderHandle folder;  // the folder it is in (open when it was made)
  std::string name;                     // its name in `folder`
  qelp::platform::FileHandle file;      // open for writing; closed when nothing was created
  bool pathUnusable = false;            // the failure came from clearing the way, not from creating
};

// Names tried for one temporary file before giving up with "file exists".
inline constexpr int maxTempNameTries = 100;

// makeTempSiblingPath and prepareTempPath, then an exclusive create that
// never follows a link. A name that something holds after the clearing (a
// regular file, left by an earlier process that had this process's id, or
// put there since) is left as it is, and the next name is tried. A link on
// the way to the target that may not be followed creates nothing (`path` is
// then the target, `ec` the refusal).
TempSibling createTempSibling(const std::filesystem::path& target, std::error_code& ec);

// createTempSibling for the entry `name` of an open folder: the temporary
// file "<name>.<pid>-<n>.qelptmp" is cleared and created relative to the
// folder, so no link on the way can lead it elsewhere. `path` and `name` of
// the result hold the temporary file's name in that folder.
TempSibling createTempSibling(const qelp::platform::FolderHandle& folder, const std::string& name,
                              std::error_code& ec);

// Claims the name `path` with a new, empty regular file of this user's
// (mode 0666 less the umask), the path walked as every write path is: fails
// with "file exists" when anything has the name, a link included.
[[nodiscard]] bool createNewFile(const std::filesystem::path& path, std::error_code& ec);

// Removes the entry `path` names (a link itself, never a folder), the path
// walked as every write path is.
bool removeEntryAt(const std::filesystem::path& path, std::error_code& ec);

// Removes the temporary siblings of `target` ("<name>.<pid>-<n>.qelptmp"
// beside the resolved target, the name cut as makeTempSiblingPath cuts it)
// that processes no longer running left behind, such as a run killed during
// a save. Only regular files this process's user owns go (in a shared
// folder another user's file may carry such a name); those of this process
// or of any process still running stay. Returns the paths removed.
std::vector<std::filesystem::path> removeStaleTempSiblings(const std::filesystem::path& target);

// The same for a whole folder the program keeps for itself, such as the
// media cache: every temporary file "<any name>.<pid>-<n>.qelptmp" in
// `folder` (not below it) that a process no longer running left behind,
// whatever its target. Only regular files this process's user owns go;
// those of this process or of any process still running stay. Returns the
// paths removed.
std::vector<std::filesystem::path> removeStaleTempFilesIn(const std::filesystem::path& folder);

// Failures of a flush that still leave the data as safe as the device
// allows: the file may not be opened for lack of permission, or the file
// system has no fsync.
bool isToleratedSyncFailure(const std::error_code& ec);

// Pushes the file's data to the device. A file that cannot be opened for
// lack of permission, or that does not support flushing, counts as flushed.
[[nodiscard]] bool flushFileToDisk(const std::filesystem::path& path, std::error_code& ec);

// Flushes `temp` and renames it over the resolved target, then flushes the
// folder. The new file takes a regular target's owner, group and permission
// bits (platform/ReplacedFile.h) but is always writable by its owner. On
// failure the target is untouched and `temp` is left, with its own owner
// and permission bits, for the caller to delete. Takes no lock.
[[nodiscard]] bool commitTempFile(const std::filesystem::path& temp, const std::filesystem::path& target,
                                  std::error_code& ec);

// Like commitTempFile, but the replacement takes a regular target's
// permission bits exactly, so a read-only target stays read-only; a file
// this program makes new passes SetIdBits::never. Serialised with every
// other replaceFile in the process. On failure `from` is left, with its own
// owner and permission bits, for the caller.
[[nodiscard]] bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                               std::error_code& ec);
[[nodiscard]] bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                               qelp::platform::SetIdBits setIdBits, std::error_code& ec);

// replaceFile relative to open folders: the regular file `from` of
// `fromFolder` takes the place of the entry `to` of `toFolder`, the new
// file's bits following the replaced file's as `bits` and `setIdBits` say.
[[nodiscard]] bool replaceFileAt(const qelp::platform::FolderHandle& fromFolder, const std::string& from,
                                 const qelp::platform::FolderHandle& toFolder, const std::string& to,
                                 qelp::platform::ReplacedBits bits, qelp::platform::SetIdBits setIdBits,
                                 std::error_code& ec);

// Replaces `target` with exactly the `size` bytes at `data` (an empty file
// when size is 0), through the one writer of outputs (services/OutputFile.h):
// the target is judged and written as it judges it, and a FIFO or device
// is written into, never replaced. On failure the target is untouched and
// nothing is left behind; the error is the system's reason.
[[nodiscard]] bool writeBufferAtomically(const std::filesystem::path& target, const void* data,
                                         std::size_t size, std::error_code& ec);
