#include "platform/FolderAccess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace qelp::platform
