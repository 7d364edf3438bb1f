#include "platform/FileIdentity.h"

#include <sys/stat.h>

#include <cerrno>

namespace qelp::platform {

std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path, std::error_code& ec) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    ec = {errno, std::system_category()};
    return std::nullopt;
  }
  ec.clear();
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  identity.size = static_cast<std::uint64_t>(info.st_size);
  identity.modifiedNanos = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                           static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  return identity;
}

}  // namespace qelp::platform
