#include "platform/FolderAccess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace qelp::platform {

bool mayCreateFilesIn(const std::filesystem::path& folder, std::error_code& ec) {
  // AT_EACCESS: the ids the process acts with, as a create would be checked.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    ec = {errno, std::system_category()};
    return false;
  }
  ec.clear();
  return true;
}

bool mayWriteInto(const std::filesystem::path& path, std::error_code& ec) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    ec = {errno, std::system_category()};
    return false;
  }
  ec.clear();
  return true;
}

std::size_t maxNameBytesIn(const std::filesystem::path& folder) {
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

}  // namespace qelp::platform
