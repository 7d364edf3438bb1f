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

IdentifiedFile::~IdentifiedFile() {
  if (fd >= 0) ::close(fd);
}

IdentifiedFile::IdentifiedFile(IdentifiedFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), foundIdentity(std::move(other.foundIdentity)) {}

IdentifiedFile& IdentifiedFile::operator=(IdentifiedFile&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    foundIdentity = std::move(other.foundIdentity);
  }
  return *this;
}

IdentifiedFile IdentifiedFile::open(const std::filesystem::path& path, const FileIdentity* expected,
                                    std::error_code& ec) {
  IdentifiedFile result;
  const int pathOnly = openRetrying(path.c_str(), O_PATH | O_CLOEXEC);
  if (pathOnly < 0) {
    ec = lastError();
    return result;
  }
  const std::optional<FileIdentity> named = descriptorIdentity(pathOnly, ec);
  if (!named) {
    ::close(pathOnly);
    return result;
  }
  const FileIdentity found = *named;
  result.foundIdentity = found;
  if (found.kind != FileKind::regular || (expected && !found.sameFileAs(*expected))) {
    ::close(pathOnly);
    return result;
  }
  const int reading = reopenForReading(pathOnly, path);
  ::close(pathOnly);
  if (reading < 0) {
    ec = lastError();
    return result;
  }
  std::error_code ignored;
  const std::optional<FileIdentity> opened = descriptorIdentity(reading, ignored);
  if (!opened || opened->kind != FileKind::regular || !opened->sameFileAs(found)) {
    ::close(reading);
    return result;
  }
  result.foundIdentity = opened;
  result.fd = reading;
  return result;
}

std::size_t IdentifiedFile::readUpTo(void* data, std::size_t size, std::error_code& ec) {
  ec.clear();
  std::size_t done = 0;
  auto* bytes = static_cast<char*>(data);
  while (done < size) {
    const ssize_t got = ::read(fd, bytes + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      ec = lastError();
      break;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool IdentifiedFile::seekTo(std::uint64_t offset, std::error_code& ec) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    ec = lastError();
    return false;
  }
  ec.clear();
  return true;
}

}  // namespace qelp::platform
