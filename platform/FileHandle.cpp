#include "platform/FileHandle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/StopRequest.h"

namespace qelp::platform {

namespace {

// A write into a pipe whose reader has gone fails with EPIPE and also raises
// SIGPIPE, which would end the process. While this guard lives SIGPIPE is
// blocked on the calling thread; one that a write raised meanwhile is taken
// back before the old mask returns, so only the error remains.
class SigpipeHeld final {
 public:
  SigpipeHeld() {
    ::sigemptyset(&pipeOnly);
    ::sigaddset(&pipeOnly, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    sigset_t pending;
    wasPending = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    sigset_t pending;
    if (!wasPending && ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1) {
      const timespec noWait{};
      while (::sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipeOnly;        // SIGPIPE alone
  sigset_t previous;        // the thread's mask before
  bool wasPending = false;  // a SIGPIPE was already waiting: it is not ours to take
};

class ReopenCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "reopened file"; }
  std::string message(int) const override {
    return "/proc/self/fd opened another file than the one the descriptor holds (a /proc that is not this "
           "process's own)";
  }
};

const ReopenCategory reopenCategory;

}  // namespace

std::error_code reopenedAnotherFileError() { return {1, reopenCategory}; }

FileHandle FileHandle::openForSync(const std::filesystem::path& path, std::error_code& ec) {
  const int fd = openAtRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ec = fd < 0 ? lastError() : std::error_code();
  return FileHandle(fd);
}

FileHandle FileHandle::createUnnamed(const std::filesystem::path& folder, std::error_code& ec) {
  int fd = openAtRetrying(AT_FDCWD, folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string pattern = (folder / "qelp-XXXXXX").string();
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
  }
  ec = fd < 0 ? lastError() : std::error_code();
  return FileHandle(fd);
}

bool FileHandle::writeAll(const void* data, std::size_t size, std::error_code& ec) {
  std::size_t sent = 0;
  return writeAll(data, size, sent, ec);
}

bool FileHandle::writeAll(const void* data, std::size_t size, std::size_t& sent, std::error_code& ec) {
  const SigpipeHeld quietPipe;
  const char* bytes = static_cast<const char*>(data);
  sent = 0;
  while (sent < size) {
    const ssize_t written = ::write(fd.get(), bytes + sent, size - sent);
    if (written < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) {
        ec = {error, std::system_category()};
        return false;
      }
      if (!waitUntilWritable(ec)) return false;
      continue;
    }
    sent += static_cast<std::size_t>(written);
  }
  ec.clear();
  return true;
}

bool FileHandle::waitUntilWritable(std::error_code& ec) const {
  prepareStopRequests();  // so that a request from any thread wakes this wait
  for (;;) {
    // Checked before every wait: a request made just before it began has
    // already written its wake-up byte, so none is ever missed.
    if (stopRequested() != 0) {
      ec = stopRequestedError();
      return false;
    }
    pollfd waits[2] = {{fd.get(), POLLOUT, 0}, {stopWakeDescriptor(), POLLIN, 0}};
    const nfds_t count = waits[1].fd >= 0 ? 2 : 1;
    const int ready = ::poll(waits, count, -1);
    if (ready < 0 && errno != EINTR) {
      ec = lastError();
      return false;
    }
    // An error or a hang-up on the descriptor shows in the next write.
    if (ready > 0 && waits[0].revents != 0) return true;
  }
}

bool FileHandle::writeAllAt(std::uint64_t offset, const void* data, std::size_t size, std::error_code& ec) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::pwrite(fd.get(), bytes, size, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      ec = lastError();
      return false;
    }
    bytes += written;
    offset += static_cast<std::uint64_t>(written);
    size -= static_cast<std::size_t>(written);
  }
  ec.clear();
  return true;
}

namespace {

// Reads until `size` bytes or the end of the file, retrying interruptions;
// `readSome(done)` reads the next piece into data + done.
template <typename ReadSome>
std::size_t readWhole(std::size_t size, std::error_code& ec, ReadSome readSome) {
  std::size_t total = 0;
  ec.clear();
  while (total < size) {
    const ssize_t got = readSome(total);
    if (got < 0) {
      if (errno == EINTR) continue;
      ec = lastError();
      break;
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

}  // namespace

std::size_t FileHandle::readUpToAt(std::uint64_t offset, void* data, std::size_t size, std::error_code& ec) {
  char* bytes = static_cast<char*>(data);
  return readWhole(size, ec, [&](std::size_t done) {
    return ::pread(fd.get(), bytes + done, size - done, static_cast<off_t>(offset + done));
  });
}

std::size_t FileHandle::readUpTo(void* data, std::size_t size, std::error_code& ec) {
  char* bytes = static_cast<char*>(data);
  return readWhole(size, ec, [&](std::size_t done) { return ::read(fd.get(), bytes + done, size - done); });
}

bool FileHandle::seekTo(std::uint64_t offset, std::error_code& ec) {
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    ec = lastError();
    return false;
  }
  ec.clear();
  return true;
}

bool FileHandle::isRegularFile(std::uint64_t& size, std::error_code& ec) const {
  struct stat info {};
  if (!succeeded(::fstat(fd.get(), &info), ec)) return false;
  size = static_cast<std::uint64_t>(info.st_size);
  return S_ISREG(info.st_mode);
}

bool FileHandle::attributes(FileAttributes& attributes, std::error_code& ec) const {
  struct stat info {};
  if (!succeeded(::fstat(fd.get(), &info), ec)) return false;
  attributes.ownerId = static_cast<std::uint32_t>(info.st_uid);
  attributes.groupId = static_cast<std::uint32_t>(info.st_gid);
  attributes.permissions = static_cast<std::filesystem::perms>(info.st_mode & 07777);
  return true;
}

std::optional<FileStatus> FileHandle::status(std::error_code& ec) const {
  return descriptorStatus(fd.get(), ec);
}

FileHandle FileHandle::reopenForReading(std::error_code& ec) const {
  const std::string held = "/proc/self/fd/" + std::to_string(fd.get());
  const int opened = openAtRetrying(AT_FDCWD, held.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  ec = opened < 0 ? lastError() : std::error_code();
  FileHandle reopened(opened);
  if (!reopened.isOpen()) return reopened;
  // A /proc that is not this process's own leads to some other file.
  const std::optional<FileStatus> mine = status(ec);
  const std::optional<FileStatus> theirs = mine ? reopened.status(ec) : std::nullopt;
  if (!mine || !theirs) return {};
  if (!theirs->identity.sameFileAs(mine->identity)) {
    ec = reopenedAnotherFileError();
    return {};
  }
  return reopened;
}

bool FileHandle::sync(std::error_code& ec) { return succeeded(::fsync(fd.get()), ec); }

bool FileHandle::setModifiedTime(std::int64_t seconds, std::int64_t nanoseconds, std::error_code& ec) {
  struct timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanoseconds);
  return succeeded(::futimens(fd.get(), times), ec);
}

bool FileHandle::setPermissions(std::filesystem::perms permissions, std::error_code& ec) {
  return succeeded(::fchmod(fd.get(), static_cast<mode_t>(permissions) & 07777), ec);
}

bool FileHandle::setOwner(std::uint32_t owner, std::uint32_t group, std::error_code& ec) {
  return succeeded(::fchown(fd.get(), static_cast<uid_t>(owner), static_cast<gid_t>(group)), ec);
}

bool FileHandle::lock(EntryLock lock, std::error_code& ec) { return lockWithoutWaiting(fd.get(), lock, ec); }

void FileHandle::releaseLock() {
  if (fd.isOpen()) ::flock(fd.get(), LOCK_UN);
}

bool FileHandle::close(std::error_code& ec) {
  const int closing = fd.release();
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
  std::FILE* stream = fd.isOpen() ? ::fdopen(fd.get(), mode) : nullptr;
  if (!stream) {
    ec = std::error_code(fd.isOpen() ? errno : EBADF, std::system_category());
    return nullptr;
  }
  fd.release();
  return stream;
}

}  // namespace qelp::platform
