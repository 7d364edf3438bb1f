/*
 * Reads a file's size and modification time with stat, following links, and converts times between
 * Unix seconds plus nanoseconds and 100-ns file time counted from fileTimeAtUnixEpoch.
 * fileTimeFromUnix and unixFromFileTime undo each other on the 100-ns grid, and currentFileTime
 * passes the system clock through the first.
 */
#include "platform/FileTimes.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

namespace qelp::platform {

std::optional<FileSizeAndTime> fileSizeAndTime(const std::filesystem::path& path, std::error_code& ec) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    ec = {errno, std::system_category()};
    return std::nullopt;
  }
  ec.clear();
  FileSizeAndTime result;
  result.size = static_cast<std::uint64_t>(info.st_size);
  result.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  result.modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  return result;
}

std::int64_t fileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
  // Floor division keeps times before 1970 on the same 100-ns grid.
  std::int64_t ticks = nanoseconds / 100;
  // Division truncates toward zero, so a negative value with a remainder is stepped down to the
  // floor: -150 ns gives -1, remainder -50, then -2 ticks, that is -200 ns.
  if (nanoseconds < 0 && nanoseconds % 100 != 0) --ticks;
  return fileTimeAtUnixEpoch + seconds * fileTimeTicksPerSecond + ticks;
}

void unixFromFileTime(std::int64_t fileTime, std::int64_t& seconds, std::int64_t& nanoseconds) {
  const std::int64_t ticks = fileTime - fileTimeAtUnixEpoch;
  seconds = ticks / fileTimeTicksPerSecond;
  std::int64_t rest = ticks % fileTimeTicksPerSecond;
  // The remainder takes the sign of ticks, so one tick before 1970 gives seconds 0 and rest -1,
  // which becomes seconds -1 and 999,999,900 ns.
  if (rest < 0) {
    rest += fileTimeTicksPerSecond;
    --seconds;
  }
  nanoseconds = rest * 100;
}

std::int64_t currentFileTime() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
  return fileTimeFromUnix(nanos / 1'000'000'000, nanos % 1'000'000'000);
}

}  // namespace qelp::platform
