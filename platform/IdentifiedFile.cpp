#include "platform/IdentifiedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace qelp::platform {

namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

int openRetrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens for reading the regular file that `pathOnly` (an O_PATH descriptor)
// holds: through /proc, which reopens that very file whatever its name
// names by now. Without /proc the name is opened once more, without
// waiting on a FIFO, and the caller compares what it got.
int reopenForReading(int pathOnly, const std::filesystem::path& path) {
  const std::string held = "/proc/self/fd/" + std::to_string(pathOnly);
  const int fd = openRetrying(held.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0 || errno != ENOENT) return fd;
  return openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

}  // namespace

IdentifiedFile IdentifiedFile::open(const std::filesystem::path& path, const FileIdentity* expected,
                                    std::error_code& ec) {
  IdentifiedFile result;
  const FileHandle pathOnly(openRetrying(path.c_str(), O_PATH | O_CLOEXEC));
  if (!pathOnly.isOpen()) {
    ec = lastError();
    return result;
  }
  const std::optional<FileIdentity> named = descriptorIdentity(pathOnly.fd, ec);
  if (!named) return result;
  const FileIdentity found = *named;
  result.foundIdentity = found;
  if (found.kind != FileKind::regular || (expected && !found.sameFileAs(*expected))) return result;
  FileHandle reading(reopenForReading(pathOnly.fd, path));
  if (!reading.isOpen()) {
    ec = lastError();
    return result;
  }
  std::error_code ignored;
  const std::optional<FileIdentity> opened = descriptorIdentity(reading.fd, ignored);
  if (!opened || opened->kind != FileKind::regular || !opened->sameFileAs(found)) return result;
  result.foundIdentity = opened;
  result.file = std::move(reading);
  return result;
}

}  // namespace qelp::platform
