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

// File times as the host-folder write-back keeps them: 100-ns units since
// 1601-01-01 UTC. Every time read from the file system goes through
// fileTimeFromUnix, and every stamp through unixFromFileTime, so a stamped
// time reads back as exactly the value given.
inline constexpr std::int64_t fileTimeTicksPerSecond = 10'000'000;
inline constexpr std::int64_t fileTimeAtUnixEpoch = 116'444'736'000'000'000;  // 1970-01-01 in file time

// The file time of a time in seconds and nanoseconds since 1970 (as in
// st_mtim), nanoseconds truncated to whole 100-ns units.
std::int64_t fileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds);

// The seconds and nanoseconds since 1970 of a file time.
void unixFromFileTime(std::int64_t fileTime, std::int64_t& seconds, std::int64_t& nanoseconds);

// The system clock now, as a file time.
std::int64_t currentFileTime();

}  // namespace qelp::platform
