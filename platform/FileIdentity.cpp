/*
 * Reads a file's identity and state through one statx(2) helper, called with a path (following
 * links or not) or an open descriptor. The helper fills a FileStatus with identity, size,
 * modification time in nanoseconds, kind and permission bits; on failure it returns empty with the
 * system's error.
 */
#include "platform/FileIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/Descriptor.h"

namespace qelp::platform {

namespace {

FileKind kindOf(unsigned mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  if (S_ISFIFO(mode)) return FileKind::fifo;
  if (S_ISCHR(mode)) return FileKind::characterDevice;
  if (S_ISBLK(mode)) return FileKind::blockDevice;
  if (S_ISSOCK(mode)) return FileKind::socket;
  return FileKind::other;
}

// Joins seconds and nanoseconds into one count: 2 s and 5 ns give 2000000005.
std::int64_t nanosOf(const struct statx_timestamp& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

std::optional<FileStatus> statusOf(int folder, const char* path, int flags, std::error_code& ec) {
  struct statx info {};
  // Birth time is asked for, but a file system may not return it; AT_STATX_SYNC_AS_STAT keeps
  // stat's usual freshness.
  if (::statx(folder, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    ec = lastError();
    return std::nullopt;
  }
  ec.clear();
  FileStatus status;
  status.identity = identityFrom(info);
  status.size = static_cast<std::uint64_t>(info.stx_size);
  status.modifiedNanos = nanosOf(info.stx_mtime);
  status.kind = kindOf(info.stx_mode);
  // The 07777 mask keeps the set-ID and sticky bits and drops the file type bits.
  status.permissions = static_cast<std::filesystem::perms>(info.stx_mode & 07777);
  return status;
}

}  // namespace

FileIdentity identityFrom(const struct statx& info) {
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(makedev(info.stx_dev_major, info.stx_dev_minor));
  identity.inode = static_cast<std::uint64_t>(info.stx_ino);
  // Where statx did not report a birth time, bornNanos stays 0, which sameFileAs reads as unknown.
  if ((info.stx_mask & STATX_BTIME) != 0) identity.bornNanos = nanosOf(info.stx_btime);
  return identity;
}

std::optional<FileStatus> fileStatus(const std::filesystem::path& path, std::error_code& ec) {
  return statusOf(AT_FDCWD, path.c_str(), 0, ec);
}

std::optional<FileStatus> linkStatus(const std::filesystem::path& path, std::error_code& ec) {
  return statusOf(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, ec);
}

std::optional<FileStatus> descriptorStatus(int fd, std::error_code& ec) {
  // An empty path with AT_EMPTY_PATH describes the descriptor itself, so O_PATH descriptors work
  // too.
  return statusOf(fd, "", AT_EMPTY_PATH, ec);
}

}  // namespace qelp::platform
