#include "platform/DirectoryEntries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/Descriptor.h"

namespace qelp::platform {

bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::error_code& ec) {
  return succeeded(std::rename(from.c_str(), to.c_str()), ec);
}

bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::error_code& ec) {
  return renameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to, ec);
}

bool renameNoReplaceAt(int fromFolder, const std::filesystem::path& from, int toFolder,
                       const std::filesystem::path& to, std::error_code& ec) {
  if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) {
    ec.clear();
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return succeeded(-1, ec);
  // The file system cannot rename exclusively: a hard link is just as
  // exclusive, and the old name is dropped once the new one exists.
  if (!succeeded(::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0), ec)) return false;
  return succeeded(::unlinkat(fromFolder, from.c_str(), 0), ec);
}

bool exchangeEntriesAt(int folderA, const std::filesystem::path& a, int folderB,
                       const std::filesystem::path& b, std::error_code& ec) {
  if (::renameat2(folderA, a.c_str(), folderB, b.c_str(), RENAME_EXCHANGE) == 0) {
    ec.clear();
    return true;
  }
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
    ec = std::make_error_code(std::errc::not_supported);
    return false;
  }
  return succeeded(-1, ec);
}

bool removeEntry(const std::filesystem::path& path, std::error_code& ec) {
  return succeeded(::unlink(path.c_str()), ec);
}

std::uint64_t linkCount(const std::filesystem::path& path, std::error_code& ec) {
  struct stat info {};
  if (!succeeded(::lstat(path.c_str(), &info), ec)) return 0;
  return static_cast<std::uint64_t>(info.st_nlink);
}

bool setPermissionsNoFollow(const std::filesystem::path& path, std::filesystem::perms permissions,
                            std::error_code& ec) {
  const mode_t mode = static_cast<mode_t>(permissions) & 07777;
  return succeeded(::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW), ec);
}

}  // namespace qelp::platform
