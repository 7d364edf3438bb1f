#include "platform/FileMove.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileSync.h"

namespace qelp::platform {

namespace {

// The file system cannot rename exclusively: a hard link is just as
// exclusive, and the old name is dropped once the new one exists.
bool linkThenUnlink(const char* from, const char* to, std::error_code& ec) {
  if (::link(from, to) != 0) {
    ec.assign(errno, std::system_category());
    return false;
  }
  ::unlink(from);
  return true;
}

}  // namespace

bool moveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::error_code& ec) {
  ec.clear();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const int cause = errno;
    const bool unsupported = cause == EINVAL || cause == ENOSYS || cause == ENOTSUP;
    if (!unsupported) {
      ec.assign(cause, std::system_category());
      return false;
    }
    if (!linkThenUnlink(from.c_str(), to.c_str(), ec)) return false;
  }
  std::filesystem::path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ignored;
  (void)syncDirectory(folder, ignored);
  return true;
}

}  // namespace qelp::platform
