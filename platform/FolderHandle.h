#pragma once
// An open folder that names are looked up in, one element at a time, never
// following a symbolic link at the name itself.
//
// A writer that must keep every change inside a folder tree that other
// programs may rearrange while it works (a subfolder swapped for a link to
// somewhere else, between the check and the write) holds a handle of each
// folder it works in and makes folders, creates, opens, renames, stamps and
// changes the permissions of files relative to it. A name is a single path
// element: empty names, ".", ".." and names holding '/' are refused with
// "invalid argument", and a link found where a folder or file is expected
// is refused ("too many levels of symbolic links", or "not a directory"
// where a folder is opened), never followed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/FileHandle.h"
#include "platform/FileIdentity.h"

namespace qelp::platform {

// The error of an entry opened where it was judged that is no longer the
// one judged (another file, or a link, put at its name meanwhile).
std::error_code entryReplacedError();

// What one name of a folder is, links not followed.
struct EntryStatus {
  enum class Kind { missing, regular, directory, symlink, other };

  Kind kind = Kind::missing;
  std::filesystem::file_type type =
      std::filesystem::file_type::not_found;                          // the kind in full (FIFO, device...)
  std::uint64_t size = 0;                                             // bytes, for a regular file
  std::filesystem::perms permissions = std::filesystem::perms::none;  // the mode's permission bits
  std::uint64_t linkCount = 0;                                        // hard links to the entry
  std::int64_t modifiedSeconds = 0;                                   // last data change since 1970
  std::int64_t modifiedNanoseconds = 0;                               // and within that second
  std::uint32_t ownerId = 0;                                          // the user who owns the entry
  std::uint32_t groupId = 0;                                          // the group that owns it
  FileIdentity identity;                                              // which file it is
};

class FolderHandle final {
 public:
  // The mode files are made with unless told otherwise, less the umask.
  static constexpr std::filesystem::perms defaultFileMode = static_cast<std::filesystem::perms>(0666);

  FolderHandle() = default;

  // Opens a folder by its path, following links on the way (the folder the
  // user named, where the tree starts).
  static FolderHandle open(const std::filesystem::path& path, std::error_code& ec);

  // The folder a descriptor holds (one opened as a path only too), opened
  // again as "." relative to itself: the very folder held, whatever its
  // path names by now, with no /proc needed.
  static FolderHandle reopenHeld(int heldFolder, std::error_code& ec);

  // One path element that stays inside the folder it is looked up in.
  static bool isPlainName(std::string_view name);

  bool isOpen() const { return fd.isOpen(); }

  // The child folder `name`; a link there is refused, not followed.
  FolderHandle openFolder(const std::string& name, std::error_code& ec) const;
  // Another handle of the same folder (the walk of a path moves on from one).
  FolderHandle duplicate(std::error_code& ec) const;
  // The folder's parent (the root's parent is the root).
  FolderHandle openParent(std::error_code& ec) const;
  // The text of the link `name`.
  std::string readLink(const std::string& name, std::error_code& ec) const;
  // Creates the child folder `name` (`mode` less the umask); a folder
  // already there counts as success, anything else there (a link included)
  // fails with "file exists".
  bool makeFolder(const std::string& name, std::error_code& ec,
                  std::filesystem::perms mode = std::filesystem::perms::all) const;
  // Creates the child folder `name` new (`mode` less the umask); anything
  // already at the name, a folder included, fails with "file exists".
  bool createFolder(const std::string& name, std::error_code& ec, std::filesystem::perms mode) const;
  // Removes the child folder `name` when it is empty (never a link).
  bool removeEmptyFolder(const std::string& name, std::error_code& ec) const;
  // The entry `name` itself; kind missing (with `ec` clear) when there is none.
  EntryStatus status(const std::string& name, std::error_code& ec) const;
  // What the system reaches through `name`, following a link there as it
  // would (kind missing for a link that leads nowhere).
  EntryStatus statusFollowing(const std::string& name, std::error_code& ec) const;
  // The folder itself.
  EntryStatus ownStatus(std::error_code& ec) const;
  // True when this process may add and remove names here (write and search
  // permission for its effective ids, on a file system mounted writable).
  bool mayChangeEntries(std::error_code& ec) const;
  // True when this process may write into what `name` leads to (links
  // followed as the system follows them).
  bool mayWriteInto(const std::string& name, std::error_code& ec) const;
  // The names in the folder, without "." and "..", in the order the file
  // system gives them.
  std::vector<std::string> entryNames(std::error_code& ec) const;

  // A new regular file for reading and writing, with `mode` less the umask;
  // fails with "file exists" when anything, a link included, has the name.
  FileHandle createFile(const std::string& name, std::error_code& ec,
                        std::filesystem::perms mode = defaultFileMode) const;
  // An existing file for reading; a link is refused, and a FIFO or device is
  // opened without waiting for a writer (callers check isRegularFile).
  FileHandle openFile(const std::string& name, std::error_code& ec) const;
  // An existing regular file for reading and writing, never truncated,
  // never through a link, never waiting (callers check what it is).
  FileHandle openForUpdate(const std::string& name, std::error_code& ec) const;
  // An existing file only to hold a lock on (platform/EntryTurn.h): for
  // reading, or for writing where this process may not read it or
  // `forWriting` asks, never truncated, never through a link, never waiting.
  FileHandle openForLocking(const std::string& name, bool forWriting, std::error_code& ec) const;
  // A new regular file in this folder that has no name yet (O_TMPFILE), for
  // reading and writing, with `mode` less the umask; "not supported" where
  // the file system cannot make one.
  FileHandle createUnnamedFile(std::error_code& ec, std::filesystem::perms mode) const;
  // Gives `file`, made by createUnnamedFile, the name `name` here, never
  // replacing an entry ("file exists"), and checks the name holds that
  // file; "not supported" where no way to name it is open to this process
  // (it needs the right to link any file, or a /proc of its own).
  bool nameUnnamedFile(const FileHandle& file, const std::string& name, std::error_code& ec) const;
  // An existing FIFO or device for writing into, never a terminal made the
  // controlling one. A link at `name` is refused unless `followLink` (for a
  // link already judged that only the system can follow, such as those in
  // /proc/self/fd). A FIFO without a reader is waited for, retrying every
  // few milliseconds, until one comes or a stop is requested
  // (stopRequestedError()). The handle writes without blocking, so its
  // writes wait the same way (FileHandle::writeAll). A regular file found
  // there is refused ("file exists"; such a file is replaced, not written
  // into), and so is a folder. With `expected`, any other file found
  // there, while waiting or once open, is refused with entryReplacedError().
  FileHandle openForWritingInPlace(const std::string& name, bool followLink, std::error_code& ec,
                                   const FileIdentity* expected = nullptr) const;

  // Renames `from` in this folder to `to` in `toFolder`, replacing what
  // `to` names there (the link itself when it is one).
  bool renameTo(const std::string& from, const FolderHandle& toFolder, const std::string& to,
                std::error_code& ec) const;
  // Renames `from` to `to` in this folder only when nothing has the name
  // `to`, in one step ("file exists" otherwise).
  bool renameNoReplace(const std::string& from, const std::string& to, std::error_code& ec) const;
  // The same, from this folder to `to` in `toFolder`.
  bool renameNoReplaceTo(const std::string& from, const FolderHandle& toFolder, const std::string& to,
                         std::error_code& ec) const;
  // Swaps the entries `a` and `b` of this folder in one step, whatever they
  // are; fails with "not supported" where the file system cannot.
  bool exchange(const std::string& a, const std::string& b, std::error_code& ec) const;
  // The same, with `b` an entry of `otherFolder`.
  bool exchangeWith(const std::string& a, const FolderHandle& otherFolder, const std::string& b,
                    std::error_code& ec) const;
  // Removes the name `name` (never a folder, never what a link points to).
  bool remove(const std::string& name, std::error_code& ec) const;
  // The folder opened again for reading, as a description of its own: a
  // lock taken on it is not shared with this handle or its duplicates
  // (platform/FolderTurn.h).
  Descriptor openAgainForReading(std::error_code& ec) const;
  // Where the folder is now, as the system names it (it may have been
  // moved since it was opened); empty when the system cannot say, or the
  // folder was removed.
  std::filesystem::path currentPath() const;
  // Flushes the folder's entries to the device, so renames in it last.
  bool sync(std::error_code& ec) const;
  // The longest name, in bytes, the folder's file system takes (NAME_MAX
  // when it cannot say).
  std::size_t maxNameBytes() const;

 private:
  explicit FolderHandle(int descriptor) : fd(descriptor) {}

  Descriptor fd;  // O_DIRECTORY (or O_PATH) descriptor; closed when not open
};

}  // namespace qelp::platform
