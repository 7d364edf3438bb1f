#include "platform/FileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qelp::platform {

namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

FileHandle::~FileHandle() {
  if (fd >= 0) ::close(fd);
}

FileHandle::FileHandle(FileHandle&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

FileHandle FileHandle::createExclusive(const std::filesystem::path& path, std::error_code& ec) {
  const int fd = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  ec = fd < 0 ? lastError() : std::error_code();
  return FileHandle(fd);
}

FileHandle FileHandle::openDirectory(const std::filesystem::path& path, std::error_code& ec) {
  const int fd = openRetrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ec = fd < 0 ? lastError() : std::error_code();
  return FileHandle(fd);
}

FileHandle FileHandle::openForSync(const std::filesystem::path& path, std::error_code& ec) {
  const int fd = openRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ec = fd < 0 ? lastError() : std::error_code();
  return FileHandle(fd);
}

bool FileHandle::writeAll(const void* data, std::size_t size, std::error_code& ec) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      ec = lastError();
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  ec.clear();
  return true;
}

bool FileHandle::sync(std::error_code& ec) {
  if (::fsync(fd) != 0) {
    ec = lastError();
    return false;
  }
  ec.clear();
  return true;
}

bool FileHandle::setPermissions(std::filesystem::perms permissions, std::error_code& ec) {
  if (::fchmod(fd, static_cast<mode_t>(permissions) & 07777) != 0) {
    ec = lastError();
    return false;
  }
  ec.clear();
  return true;
}

bool FileHandle::close(std::error_code& ec) {
  const int closing = std::exchange(fd, -1);
  // Linux releases the descriptor even when close reports an error, so it is
  // never retried.
  if (closing >= 0 && ::close(closing) != 0) {
    ec = lastError();
    return false;
  }
  ec.clear();
  return true;
}

std::FILE* FileHandle::releaseToStream(const char* mode, std::error_code& ec) {
  std::FILE* stream = fd >= 0 ? ::fdopen(fd, mode) : nullptr;
  if (!stream) {
    ec = std::error_code(fd >= 0 ? errno : EBADF, std::system_category());
    return nullptr;
  }
  fd = -1;
  return stream;
}

}  // namespace qelp::platform
