#pragma once
// An open file descriptor that closes itself, with the few operations the
// atomic file writer needs: opens that never follow a symbolic link, whole
// writes and reads, fsync and a change of permission bits. (A FIFO or device
// a writer writes into is opened relative to its folder: FolderHandle.)

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qelp::platform {

class FileHandle final {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Creates a new regular file for writing (mode 0666 less the umask); fails
  // with "file exists" when anything is at the path, a symbolic link
  // included, so no existing file is ever opened or truncated.
  static FileHandle createExclusive(const std::filesystem::path& path, std::error_code& ec);
  // Opens a folder so that its entries can be flushed with sync().
  static FileHandle openDirectory(const std::filesystem::path& path, std::error_code& ec);
  // Opens an existing entry read-only, following links, without blocking on
  // a FIFO; enough to fsync a file's data.
  static FileHandle openForSync(const std::filesystem::path& path, std::error_code& ec);
  // A new file in `folder` for reading and writing that has no name, so it
  // is gone once closed, whatever ends the process (O_TMPFILE; on a file
  // system without it, a file created and unlinked at once).
  static FileHandle createUnnamed(const std::filesystem::path& folder, std::error_code& ec);

  bool isOpen() const { return fd >= 0; }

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
  // The device and inode of the open file (fstat); false with `ec` when
  // they cannot be read.
  bool identity(std::uint64_t& device, std::uint64_t& inode, std::error_code& ec) const;
  // Flushes the file's data and metadata to the device (fsync).
  bool sync(std::error_code& ec);
  // Sets the permission bits (fchmod), so no link is followed.
  bool setPermissions(std::filesystem::perms permissions, std::error_code& ec);
  // Closes now and reports the close's own failure; the destructor ignores it.
  bool close(std::error_code& ec);
  // Hands the descriptor over to a C stream opened with `mode` ("wb" and
  // the like; nothing is truncated), which the caller then closes. On
  // failure the handle keeps the descriptor and null is returned.
  std::FILE* releaseToStream(const char* mode, std::error_code& ec);

 private:
  friend class FolderHandle;    // opens files relative to a folder
  friend class IdentifiedFile;  // opens a file it has identified first
  explicit FileHandle(int descriptor) : fd(descriptor) {}

  // Waits until the descriptor takes more bytes or a stop is requested;
  // false with stopRequestedError() for the stop, or the system's reason.
  bool waitUntilWritable(std::error_code& ec) const;

  int fd = -1;  // the descriptor, -1 when closed
};

}  // namespace qelp::platform
