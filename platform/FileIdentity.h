#pragma once
// Which file a name leads to, and what state it is in: enough to notice that
// another program replaced or changed a file since we last looked at it.
// Reading a status only asks the file system: nothing is opened, so a FIFO
// or a device at the name is never touched.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace qelp::platform {

// A file is its device and inode, and its birth time where the file system
// keeps one: a file system may give a deleted file's inode number to the
// next file made, and the birth time tells the two apart. This is the one
// answer to "is this the same file" for every part of the program.
struct FileIdentity {
  std::uint64_t device = 0;    // the file system holding the file
  std::uint64_t inode = 0;     // the file within that file system
  std::int64_t bornNanos = 0;  // creation, nanoseconds since the epoch; 0 when not kept

  // The same device and inode, born at the same time where both birth times
  // are known.
  bool sameFileAs(const FileIdentity& other) const {
    return device == other.device && inode == other.inode &&
           (bornNanos == 0 || other.bornNanos == 0 || bornNanos == other.bornNanos);
  }
  // Exact comparisons, for keys taken the same way (a map of files).
  bool operator==(const FileIdentity&) const = default;
  auto operator<=>(const FileIdentity&) const = default;
};

// What kind of entry a status describes.
enum class FileKind { regular, directory, symlink, fifo, characterDevice, blockDevice, socket, other };

// A file's identity and the state that changes when it is written.
struct FileStatus {
  FileIdentity identity;
  std::uint64_t size = 0;             // length in bytes
  std::int64_t modifiedNanos = 0;     // last data change, nanoseconds since the epoch
  FileKind kind = FileKind::regular;  // what the entry is
  std::filesystem::perms permissions = std::filesystem::perms::none;  // with the set-ID and sticky bits

  bool operator==(const FileStatus&) const = default;
};

// The status of the file the path names, following links; empty with `ec`
// set when it cannot be read.
std::optional<FileStatus> fileStatus(const std::filesystem::path& path, std::error_code& ec);

// The status of the entry itself: a link at the path is described, not
// followed. Empty with `ec` set when it cannot be read (no such entry).
std::optional<FileStatus> linkStatus(const std::filesystem::path& path, std::error_code& ec);

// The status of the file an open descriptor (O_PATH ones included) holds.
std::optional<FileStatus> descriptorStatus(int fd, std::error_code& ec);

}  // namespace qelp::platform

struct statx;

namespace qelp::platform {

// The identity a statx(2) answer gives (asked with STATX_BTIME).
FileIdentity identityFrom(const struct statx& info);

}  // namespace qelp::platform
