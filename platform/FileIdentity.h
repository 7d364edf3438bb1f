#pragma once
// Who a file is and what state it is in: enough to notice that another
// program replaced or changed a file since we last looked at it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace qelp::platform {

struct FileIdentity {
  std::uint64_t device = 0;        // the file system holding the file
  std::uint64_t inode = 0;         // the file within that file system
  std::uint64_t size = 0;          // length in bytes
  std::int64_t modifiedNanos = 0;  // last data change, nanoseconds since the epoch

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file the path names, following links; empty with
// `ec` set when it cannot be read.
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path, std::error_code& ec);

}  // namespace qelp::platform
