/*
 * Holds entries as O_PATH descriptors and walks from them: hold() resolves a whole path with its
 * links followed, child() takes one plain name without following a link there, and linkTarget()
 * resolves a held link's own text from the folder it was found in. Each entry keeps the name or
 * link text it was reached by, and whether a final link was followed. openForReading() needs both
 * only where /proc is missing: it opens that name again from `from` and compares the result with
 * the identity of the held descriptor. Both opening methods read status() before any open, so a
 * FIFO or a device is never opened.
 */
#include "platform/HeldEntry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/FolderHandle.h"

namespace qelp::platform {

namespace {

// The text of the link an O_PATH descriptor holds.
bool readHeldLink(int fd, std::string& text, std::error_code& ec) {
  // Starts at 256 bytes; readlinkat with an empty name reads the link that the O_PATH descriptor
  // itself holds.
  text.assign(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(fd, "", text.data(), text.size());
    if (length < 0) {
      ec = lastError();
      return false;
    }
    // A result that fills the whole buffer may have been cut short, so only a shorter one is
    // complete: a 300-byte link returns 256 into 256 bytes, then 300 into 512, and the text is cut
    // to 300.
    if (static_cast<size_t>(length) < text.size()) {
      text.resize(static_cast<size_t>(length));
      ec.clear();
      return true;
    }
    text.resize(text.size() * 2);
  }
}

}  // namespace

HeldEntry HeldEntry::hold(const std::filesystem::path& path, std::error_code& ec) {
  // openat needs a name, so an empty path becomes "." and holds the current folder.
  const std::string name = path.empty() ? std::string(".") : path.string();
  const int held = openAtRetrying(AT_FDCWD, name.c_str(), O_PATH | O_CLOEXEC);
  ec = held < 0 ? lastError() : std::error_code();
  return held < 0 ? HeldEntry() : HeldEntry(held, name, true);
}

HeldEntry HeldEntry::duplicate(std::error_code& ec) const {
  const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  ec = copy < 0 ? lastError() : std::error_code();
  return copy < 0 ? HeldEntry() : HeldEntry(copy, name, followsLinks);
}

HeldEntry HeldEntry::child(const std::string& childName, std::error_code& ec) const {
  if (!FolderHandle::isPlainName(childName)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  // O_NOFOLLOW with O_PATH holds a link at the name as the link itself; followsLinks is false, so
  // a later reopen by this name does not follow it either.
  const int held = openAtRetrying(fd.get(), childName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  ec = held < 0 ? lastError() : std::error_code();
  return held < 0 ? HeldEntry() : HeldEntry(held, childName, false);
}

bool HeldEntry::makeFolder(const std::string& folderName, std::error_code& ec) const {
  if (!FolderHandle::isPlainName(folderName)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  // Any entry already at the name, folder or not, counts as made; errno is read straight after
  // mkdirat, before any other call can change it.
  if (::mkdirat(fd.get(), folderName.c_str(), 0700) == 0 || errno == EEXIST) {
    ec.clear();
    return true;
  }
  ec = lastError();
  return false;
}

HeldEntry HeldEntry::linkTarget(const HeldEntry& linkFolder, std::error_code& ec) const {
  std::string text;
  if (!readHeldLink(fd.get(), text, ec)) return {};
  // The text of this very link, read from the entry held: a link put at its
  // name since is not the one followed.
  const int held = openAtRetrying(linkFolder.fd.get(), text.c_str(), O_PATH | O_CLOEXEC);
  ec = held < 0 ? lastError() : std::error_code();
  // The link text becomes the name, and followsLinks is set because reaching the target followed
  // the link.
  return held < 0 ? HeldEntry() : HeldEntry(held, std::move(text), true);
}

std::optional<FileStatus> HeldEntry::status(std::error_code& ec) const {
  return descriptorStatus(fd.get(), ec);
}

std::optional<unsigned> HeldEntry::ownerId(std::error_code& ec) const {
  struct stat info {};
  if (!succeeded(::fstat(fd.get(), &info), ec)) return std::nullopt;
  return static_cast<unsigned>(info.st_uid);
}

FileHandle HeldEntry::openForReading(const HeldEntry* from, std::error_code& ec) const {
  const std::optional<FileStatus> held = status(ec);
  if (!held) return {};
  if (held->kind != FileKind::regular) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  // /proc opens again the very file the descriptor holds, whatever its name
  // names by now.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  FileHandle file(openAtRetrying(AT_FDCWD, proc.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (file.isOpen()) {
    // A /proc that is not this process's own leads to some other file.
    const std::optional<FileStatus> opened = file.status(ec);
    if (!opened) return {};
    if (!opened->identity.sameFileAs(held->identity)) {
      ec = reopenedAnotherFileError();
      return {};
    }
    return file;
  }
  // Only ENOENT, meaning /proc is not there, leads to the reopen by name; any other failure of the
  // /proc open is reported.
  if (errno != ENOENT) {
    ec = lastError();
    return {};
  }
  // O_NONBLOCK keeps the open from waiting if a FIFO has been put at the name since; O_NOFOLLOW
  // applies only when no link was followed to reach the entry.
  const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (followsLinks ? 0 : O_NOFOLLOW);
  file = FileHandle(openAtRetrying(from ? from->fd.get() : AT_FDCWD, name.c_str(), flags));
  if (!file.isOpen()) {
    ec = lastError();
    return {};
  }
  const std::optional<FileStatus> opened = descriptorStatus(file.descriptor(), ec);
  if (!opened) return {};
  // The reopen went by name, so its file is kept only when it is still a regular file and the very
  // file held.
  if (opened->kind != FileKind::regular || !opened->identity.sameFileAs(held->identity)) {
    ec = entryReplacedError();
    return {};
  }
  return file;
}

FolderHandle HeldEntry::openFolder(std::error_code& ec) const {
  const std::optional<FileStatus> held = status(ec);
  if (!held) return {};
  if (held->kind != FileKind::directory) {
    ec = std::make_error_code(std::errc::not_a_directory);
    return {};
  }
  return FolderHandle::reopenHeld(fd.get(), ec);
}

}  // namespace qelp::platform
