#pragma once
// A file's size and last-write time exactly as the file system keeps them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace qelp::platform {

struct FileSizeAndTime {
  std::uint64_t size = 0;                // length in bytes
  std::int64_t modifiedSeconds = 0;      // last data change, whole seconds since the epoch
  std::int64_t modifiedNanoseconds = 0;  // and the nanoseconds within that second (0-999,999,999)
};

// Size and time of the file the path names, following links; empty with
// `ec` set when they cannot be read.
std::optional<FileSizeAndTime> fileSizeAndTime(const std::filesystem::path& path, std::error_code& ec);

}  // namespace qelp::platform
