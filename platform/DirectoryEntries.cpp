#include "platform/DirectoryEntries.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/Descriptor.h"

namespace qelp::platform {

namespace {

std::atomic<bool> renameFlagsRefused{false};

// renameat2 with `flags`, or, while a test says so, the refusal of a file
// system that knows none.
int renameWithFlags(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
  if (renameFlagsRefused.load()) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(fromFolder, from, toFolder, to, flags);
}

}  // namespace

void refuseRenameFlagsForTests(bool refuse) { renameFlagsRefused.store(refuse); }

bool renameNoReplaceAt(int fromFolder, const std::filesystem::path& from, int toFolder,
                       const std::filesystem::path& to, std::error_code& ec) {
  if (renameWithFlags(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) {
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
  if (renameWithFlags(folderA, a.c_str(), folderB, b.c_str(), RENAME_EXCHANGE) == 0) {
    ec.clear();
    return true;
  }
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
    ec = std::make_error_code(std::errc::not_supported);
    return false;
  }
  return succeeded(-1, ec);
}

}  // namespace qelp::platform
