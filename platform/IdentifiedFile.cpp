#include "platform/IdentifiedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/Descriptor.h"

namespace qelp::platform {

namespace {

// Opens for reading the regular file that `pathOnly` (an O_PATH descriptor)
// holds: through /proc, which reopens that very file whatever its name
// names by now. Without /proc the name is opened once more, without
// waiting on a FIFO, and the caller compares what it got.
int reopenForReading(int pathOnly, const std::filesystem::path& path) {
  const std::string held = "/proc/self/fd/" + std::to_string(pathOnly);
  const int fd = openAtRetrying(AT_FDCWD, held.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0 || errno != ENOENT) return fd;
  return openAtRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

}  // namespace

IdentifiedFile IdentifiedFile::open(const std::filesystem::path& path, const FileIdentity* expected,
                                    std::error_code& ec) {
  IdentifiedFile result;
  const FileHandle pathOnly(openAtRetrying(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC));
  if (!pathOnly.isOpen()) {
    ec = lastError();
    return result;
  }
  const std::optional<FileStatus> named = descriptorStatus(pathOnly.descriptor(), ec);
  if (!named) return result;
  const FileStatus found = *named;
  result.foundStatus = found;
  if (found.kind != FileKind::regular || (expected && !found.identity.sameFileAs(*expected))) return result;
  FileHandle reading(reopenForReading(pathOnly.descriptor(), path));
  if (!reading.isOpen()) {
    ec = lastError();
    return result;
  }
  std::error_code ignored;
  const std::optional<FileStatus> opened = descriptorStatus(reading.descriptor(), ignored);
  if (!opened || opened->kind != FileKind::regular || !opened->identity.sameFileAs(found.identity))
    return result;
  result.foundStatus = opened;
  result.file = std::move(reading);
  return result;
}

}  // namespace qelp::platform
