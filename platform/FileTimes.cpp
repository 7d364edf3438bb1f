#include "platform/FileTimes.h"

#include <sys/stat.h>

#include <cerrno>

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

}  // namespace qelp::platform
