#pragma once
// An open file descriptor that closes itself, with the few operations the
// writers need: whole writes and reads, fsync, and a change of owner and
// permission bits. (Files a writer creates, and a FIFO or device it writes
// into, are opened relative to their folder: FolderHandle.)

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/Descriptor.h"
#include "platform/FileIdentity.h"

namespace qelp::platform {

// What /proc/self/fd opened is not the file the descriptor holds.
[[nodiscard]] std::error_code reopenedAnotherFileError();

// Who owns a file and what its permission bits are.
struct FileAttributes {
  std::uint32_t ownerId = 0;                                          // the user that owns the file
  std::uint32_t groupId = 0;                                          // the group that owns it
  std::filesystem::perms permissions = std::filesystem::perms::none;  // with the set-ID and sticky bits
};

class FileHandle final {
 public:
  // An id passed to setOwner for an owner or group left as it is.
  static constexpr std::uint32_t unchangedId = static_cast<std::uint32_t>(-1);

  FileHandle() = default;

  // Opens an existing entry read-only, following links, without blocking on
  // a FIFO; enough to fsync a file's data.
  static FileHandle openForSync(const std::filesystem::path& path, std::error_code& ec);
  // A new file in `folder` for reading and writing that has no name, so it
  // is gone once closed, whatever ends the process (O_TMPFILE; on a file
  // system without it, a file created and unlinked at once).
  static FileHandle createUnnamed(const std::filesystem::path& folder, std::error_code& ec);

  bool isOpen() const { return fd.isOpen(); }

  // Writes all `size` bytes, retrying short writes and interruptions. A
  // pipe whose reader has gone gives "broken pipe", never SIGPIPE. On a
  // descriptor opened without blocking (a FIFO or device written in place)
  // a full pipe is waited for until it takes more, or until a stop is
  // requested (platform/StopRequest.h): the write then fails with
  // stopRequestedError(), `sent` telling how many bytes got through.
  bool writeAll(const void* data, std::size_t size, std::error_code& ec);
  bool writeAll(const void* data, std::size_t size, std::size_t& sent, std::error_code& ec);
  // Writes all `size` bytes at `offset` of a regular file (pwrite), leaving
  // the file position where it was.
  bool writeAllAt(std::uint64_t offset, const void* data, std::size_t size, std::error_code& ec);
  // Reads up to `size` bytes at `offset`, stopping early only at the end of
  // the file; returns how many were read (with `ec` set when a read failed).
  std::size_t readUpToAt(std::uint64_t offset, void* data, std::size_t size, std::error_code& ec);
  // Reads up to `size` bytes, stopping early only at the end of the file;
  // returns how many were read (with `ec` set when a read failed).
  std::size_t readUpTo(void* data, std::size_t size, std::error_code& ec);
  // Moves the read position to `offset` bytes from the start.
  bool seekTo(std::uint64_t offset, std::error_code& ec);
  // True with the file's size when the descriptor is a regular file.
  bool isRegularFile(std::uint64_t& size, std::error_code& ec) const;
  // The owner, group and permission bits of the open file (fstat); false
  // with `ec` when they cannot be read.
  bool attributes(FileAttributes& attributes, std::error_code& ec) const;
  // Which file the descriptor holds, and its state; empty with `ec` when
  // it cannot be read.
  std::optional<FileStatus> status(std::error_code& ec) const;
  // Flushes the file's data and metadata to the device (fsync).
  bool sync(std::error_code& ec);
  // Sets the last-write time (futimens); the access time is left alone.
  bool setModifiedTime(std::int64_t seconds, std::int64_t nanoseconds, std::error_code& ec);
  // Sets the permission bits (fchmod), so no link is followed.
  bool setPermissions(std::filesystem::perms permissions, std::error_code& ec);
  // Gives the file to `owner` and `group` (fchown; unchangedId leaves one
  // as it is). The system decides who may: see platform/ReplacedFile.h.
  bool setOwner(std::uint32_t owner, std::uint32_t group, std::error_code& ec);
  // Another descriptor of the very same file, for reading only (opened
  // through /proc/self/fd, never by a name in a folder, and compared with
  // this one by device and inode); not open, with `ec`, when that cannot be
  // done, or with reopenedAnotherFileError() when what opened is another
  // file.
  FileHandle reopenForReading(std::error_code& ec) const;
  // Takes `lock` on the file (platform/Descriptor.h), held until this
  // descriptor, and every copy of it, is closed.
  bool lock(EntryLock lock, std::error_code& ec);
  // Lets go of the lock taken through this descriptor, if any.
  void releaseLock();
  // Closes now and reports the close's own failure; the destructor ignores it.
  bool close(std::error_code& ec);
  // Hands the descriptor over to a C stream opened with `mode` ("wb" and
  // the like; nothing is truncated), which the caller then closes. On
  // failure the handle keeps the descriptor and null is returned.
  std::FILE* releaseToStream(const char* mode, std::error_code& ec);

 private:
  friend class FolderHandle;       // opens files relative to a folder
  friend class EntryTurn;          // locks the file it opened
  friend class IdentifiedFile;     // opens a file it has identified first
  friend class HeldEntry;          // opens for reading the file it holds
  friend struct ChildDescriptors;  // hands the descriptor to a child process
  explicit FileHandle(int descriptor) : fd(descriptor) {}
  int descriptor() const { return fd.get(); }

  // Waits until the descriptor takes more bytes or a stop is requested;
  // false with stopRequestedError() for the stop, or the system's reason.
  bool waitUntilWritable(std::error_code& ec) const;

  Descriptor fd;  // closed when not open
};

}  // namespace qelp::platform
