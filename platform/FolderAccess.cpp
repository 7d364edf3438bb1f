#include "platform/FolderAccess.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/Descriptor.h"

namespace qelp::platform {

bool mayWriteInto(const std::filesystem::path& path, std::error_code& ec) {
  // AT_EACCESS: the ids the process acts with, as an open would be checked.
  return succeeded(::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS), ec);
}

}  // namespace qelp::platform
