#include "platform/FolderHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "platform/DirectoryEntries.h"

namespace qelp::platform {

namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

bool succeeded(int result, std::error_code& ec) {
  if (result != 0) {
    ec = lastError();
    return false;
  }
  ec.clear();
  return true;
}

bool refuseName(std::string_view name, std::error_code& ec) {
  if (FolderHandle::isPlainName(name)) return false;
  ec = std::make_error_code(std::errc::invalid_argument);
  return true;
}

int openAtRetrying(int folder, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(folder, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

FolderHandle::~FolderHandle() {
  if (fd >= 0) ::close(fd);
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

FolderHandle FolderHandle::open(const std::filesystem::path& path, std::error_code& ec) {
  const int opened = openAtRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ec = opened < 0 ? lastError() : std::error_code();
  return FolderHandle(opened);
}

bool FolderHandle::isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

FolderHandle FolderHandle::openFolder(const std::string& name, std::error_code& ec) const {
  if (refuseName(name, ec)) return {};
  const int opened = openAtRetrying(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ec = opened < 0 ? lastError() : std::error_code();
  return FolderHandle(opened);
}

bool FolderHandle::makeFolder(const std::string& name, std::error_code& ec) const {
  if (refuseName(name, ec)) return false;
  if (::mkdirat(fd, name.c_str(), 0777) == 0) {
    ec.clear();
    return true;
  }
  const std::error_code made = lastError();
  std::error_code statusError;
  if (made == std::errc::file_exists && status(name, statusError).kind == EntryStatus::Kind::directory) {
    ec.clear();
    return true;
  }
  ec = made;
  return false;
}

EntryStatus FolderHandle::status(const std::string& name, std::error_code& ec) const {
  EntryStatus result;
  if (refuseName(name, ec)) return result;
  struct stat info {};
  if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    ec = errno == ENOENT ? std::error_code() : lastError();
    return result;
  }
  ec.clear();
  if (S_ISREG(info.st_mode)) {
    result.kind = EntryStatus::Kind::regular;
  } else if (S_ISDIR(info.st_mode)) {
    result.kind = EntryStatus::Kind::directory;
  } else if (S_ISLNK(info.st_mode)) {
    result.kind = EntryStatus::Kind::symlink;
  } else {
    result.kind = EntryStatus::Kind::other;
  }
  result.size = static_cast<std::uint64_t>(info.st_size);
  result.permissions = static_cast<std::filesystem::perms>(info.st_mode & 07777);
  result.linkCount = static_cast<std::uint64_t>(info.st_nlink);
  result.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  result.modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  result.device = static_cast<std::uint64_t>(info.st_dev);
  result.inode = static_cast<std::uint64_t>(info.st_ino);
  return result;
}

std::vector<std::string> FolderHandle::entryNames(std::error_code& ec) const {
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it is given, so it gets a copy
  // opened afresh on the same folder (a dup would share the read position).
  const int listing = openAtRetrying(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) {
    ec = lastError();
    return names;
  }
  DIR* folder = ::fdopendir(listing);
  if (!folder) {
    ec = lastError();
    ::close(listing);
    return names;
  }
  ec.clear();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (!entry) {
      if (errno != 0) ec = lastError();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(folder);
  return names;
}

FileHandle FolderHandle::createFile(const std::string& name, std::error_code& ec) const {
  if (refuseName(name, ec)) return {};
  const int opened =
      openAtRetrying(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  ec = opened < 0 ? lastError() : std::error_code();
  return FileHandle(opened);
}

FileHandle FolderHandle::openFile(const std::string& name, std::error_code& ec) const {
  if (refuseName(name, ec)) return {};
  const int opened =
      openAtRetrying(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ec = opened < 0 ? lastError() : std::error_code();
  return FileHandle(opened);
}

bool FolderHandle::rename(const std::string& from, const std::string& to, std::error_code& ec) const {
  if (refuseName(from, ec) || refuseName(to, ec)) return false;
  return succeeded(::renameat(fd, from.c_str(), fd, to.c_str()), ec);
}

bool FolderHandle::renameNoReplace(const std::string& from, const std::string& to,
                                   std::error_code& ec) const {
  if (refuseName(from, ec) || refuseName(to, ec)) return false;
  return renameNoReplaceAt(fd, from, fd, to, ec);
}

bool FolderHandle::exchange(const std::string& a, const std::string& b, std::error_code& ec) const {
  if (refuseName(a, ec) || refuseName(b, ec)) return false;
  return exchangeEntriesAt(fd, a, fd, b, ec);
}

bool FolderHandle::remove(const std::string& name, std::error_code& ec) const {
  if (refuseName(name, ec)) return false;
  return succeeded(::unlinkat(fd, name.c_str(), 0), ec);
}

bool FolderHandle::setPermissions(const std::string& name, std::filesystem::perms permissions,
                                  std::error_code& ec) const {
  if (refuseName(name, ec)) return false;
  const mode_t mode = static_cast<mode_t>(permissions) & 07777;
  return succeeded(::fchmodat(fd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW), ec);
}

bool FolderHandle::setModifiedTime(const std::string& name, std::int64_t seconds, std::int64_t nanoseconds,
                                   std::error_code& ec) const {
  if (refuseName(name, ec)) return false;
  struct timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanoseconds);
  return succeeded(::utimensat(fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW), ec);
}

bool FolderHandle::sync(std::error_code& ec) const { return succeeded(::fsync(fd), ec); }

std::size_t FolderHandle::maxNameBytes() const {
  const long limit = ::fpathconf(fd, _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

}  // namespace qelp::platform
