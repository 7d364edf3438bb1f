/*
 * Implements FolderHandle with the Linux *at system calls, so each lookup, creation, rename and
 * removal is resolved relative to the held folder descriptor, not to a path. Each method that
 * takes a name first passes it through refuseName, which sets "invalid argument" and stops before
 * any system call for anything isPlainName rejects. Status queries go through statusAt and
 * statusFrom, which turn statx results into EntryStatus. A missing entry comes back as kind
 * missing with ec clear. Folders this process may search but not read are held as O_PATH
 * descriptors, and sync and entryNames open a readable handle from "." where they need one.
 */
#include "platform/FolderHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "platform/DirectoryEntries.h"
#include "platform/StopRequest.h"

namespace qelp::platform {

namespace {

// Returns true, with ec set to invalid_argument, when the name is not one plain element, so
// callers can return at once; an accepted name leaves ec for the real call to set.
bool refuseName(std::string_view name, std::error_code& ec) {
  if (FolderHandle::isPlainName(name)) return false;
  ec = std::make_error_code(std::errc::invalid_argument);
  return true;
}

// Maps the file-type bits of a mode to std::filesystem::file_type; a mode none of the tests match
// becomes unknown.
std::filesystem::file_type typeOf(mode_t mode) {
  using std::filesystem::file_type;
  if (S_ISREG(mode)) return file_type::regular;
  if (S_ISDIR(mode)) return file_type::directory;
  if (S_ISLNK(mode)) return file_type::symlink;
  if (S_ISFIFO(mode)) return file_type::fifo;
  if (S_ISCHR(mode)) return file_type::character;
  if (S_ISBLK(mode)) return file_type::block;
  if (S_ISSOCK(mode)) return file_type::socket;
  return file_type::unknown;
}

EntryStatus statusFrom(const struct statx& info) {
  EntryStatus result;
  const mode_t mode = info.stx_mode;
  result.type = typeOf(mode);
  // Kind is coarser than type: FIFOs, devices and sockets all become other, while type keeps the
  // exact kind for openForWritingInPlace, which must tell a FIFO apart.
  if (S_ISREG(mode)) {
    result.kind = EntryStatus::Kind::regular;
  } else if (S_ISDIR(mode)) {
    result.kind = EntryStatus::Kind::directory;
  } else if (S_ISLNK(mode)) {
    result.kind = EntryStatus::Kind::symlink;
  } else {
    result.kind = EntryStatus::Kind::other;
  }
  result.size = static_cast<std::uint64_t>(info.stx_size);
  // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file-type bits.
  result.permissions = static_cast<std::filesystem::perms>(mode & 07777);
  result.linkCount = static_cast<std::uint64_t>(info.stx_nlink);
  result.modifiedSeconds = static_cast<std::int64_t>(info.stx_mtime.tv_sec);
  result.modifiedNanoseconds = static_cast<std::int64_t>(info.stx_mtime.tv_nsec);
  result.ownerId = static_cast<std::uint32_t>(info.stx_uid);
  result.groupId = static_cast<std::uint32_t>(info.stx_gid);
  result.identity = identityFrom(info);
  return result;
}

// The status of `name` in `folder` ("" with AT_EMPTY_PATH: the folder
// itself); kind missing, `ec` clear, when there is no such entry.
EntryStatus statusAt(int folder, const char* name, int flags, std::error_code& ec) {
  struct statx info {};
  // AT_STATX_SYNC_AS_STAT asks for the freshness a plain stat would give; the birth time is
  // requested along with the basic fields.
  if (::statx(folder, name, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    // A missing entry is not an error here: ec is cleared and the default EntryStatus, kind
    // missing, is returned, so callers test kind, not ec.
    ec = errno == ENOENT ? std::error_code() : lastError();
    return {};
  }
  ec.clear();
  return statusFrom(info);
}

// A folder this process may search but not read (mode 0711, say) is still
// one names can be looked up, created and renamed in: it is opened as a
// path only.
int openFolderAt(int folder, const char* name, int flags) {
  const int opened = openAtRetrying(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  // Only EACCES leads to the O_PATH retry; any other failure, such as a link refused by
  // O_NOFOLLOW, is returned at once with the first open's errno.
  if (opened >= 0 || errno != EACCES) return opened;
  return openAtRetrying(folder, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
}

// How long a writer waits for a FIFO's reader before it looks again: a
// FIFO tells nobody when a reader comes, and a blocking open could not be
// ended by a stop request that another thread's handler took.
constexpr int readerRetryMilliseconds = 20;

// A category of its own with the single code 1, so entryReplacedError compares unequal to every
// system error code.
class EntryCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "folder entry"; }
  std::string message(int) const override { return "it was replaced while it was being opened"; }
};

const EntryCategory entryCategory;

}  // namespace

std::error_code entryReplacedError() { return {1, entryCategory}; }

// No O_NOFOLLOW here, so links anywhere in the given path are followed.
FolderHandle FolderHandle::open(const std::filesystem::path& path, std::error_code& ec) {
  const int opened = openFolderAt(AT_FDCWD, path.c_str(), 0);
  ec = opened < 0 ? lastError() : std::error_code();
  return FolderHandle(opened);
}

FolderHandle FolderHandle::reopenHeld(int heldFolder, std::error_code& ec) {
  const int opened = openFolderAt(heldFolder, ".", 0);
  ec = opened < 0 ? lastError() : std::error_code();
  return FolderHandle(opened);
}

// Rejects empty, ".", "..", any '/' and any embedded NUL; a NUL matters because the name is passed
// on as a C string, where it would cut the name short.
bool FolderHandle::isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

FolderHandle FolderHandle::openFolder(const std::string& name, std::error_code& ec) const {
  if (refuseName(name, ec)) return {};
  const int opened = openFolderAt(fd.get(), name.c_str(), O_NOFOLLOW);
  ec = opened < 0 ? lastError() : std::error_code();
  return FolderHandle(opened);
}

bool FolderHandle::makeFolder(const std::string& name, std::error_code& ec,
                              std::filesystem::perms mode) const {
  if (createFolder(name, ec, mode)) return true;
  std::error_code statusError;
  // After file_exists, a status that does not follow links decides: a real folder counts as
  // success, while a link to a folder, or anything else, keeps the error. A failure of that status
  // call itself is ignored and leaves the original file_exists.
  if (ec == std::errc::file_exists && status(name, statusError).kind == EntryStatus::Kind::directory) {
    ec.clear();
    return true;
  }
  return false;
}

bool FolderHandle::createFolder(const std::string& name, std::error_code& ec,
                                std::filesystem::perms mode) const {
  if (refuseName(name, ec)) return false;
  // Only the 0777 bits of mode go to mkdirat, which applies the umask.
  return succeeded(::mkdirat(fd.get(), name.c_str(), static_cast<mode_t>(mode) & 0777), ec);
}

EntryStatus FolderHandle::status(const std::string& name, std::error_code& ec) const {
  if (refuseName(name, ec)) return {};
  return statusAt(fd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, ec);
}

EntryStatus FolderHandle::statusFollowing(const std::string& name, std::error_code& ec) const {
  if (refuseName(name, ec)) return {};
  return statusAt(fd.get(), name.c_str(), 0, ec);
}

EntryStatus FolderHandle::ownStatus(std::error_code& ec) const {
  // An empty name with AT_EMPTY_PATH stats the descriptor itself. statusAt would report ENOENT as
  // kind missing with ec clear, so that case becomes bad_file_descriptor instead of passing as
  // success.
  const EntryStatus own = statusAt(fd.get(), "", AT_EMPTY_PATH, ec);
  if (!ec && own.kind == EntryStatus::Kind::missing)
    ec = std::make_error_code(std::errc::bad_file_descriptor);
  return own;
}

// Write and search permission on "." are both tested, since adding or removing a name needs both.
bool FolderHandle::mayChangeEntries(std::error_code& ec) const {
  // AT_EACCESS: the ids the process acts with, as a create would be checked.
  return succeeded(::faccessat(fd.get(), ".", W_OK | X_OK, AT_EACCESS), ec);
}

bool FolderHandle::mayWriteInto(const std::string& name, std::error_code& ec) const {
  if (refuseName(name, ec)) return false;
  return succeeded(::faccessat(fd.get(), name.c_str(), W_OK, AT_EACCESS), ec);
}

FolderHandle FolderHandle::duplicate(std::error_code& ec) const {
  // The copy shares the open file description with this handle, unlike openAgainForReading, which
  // opens a new one.
  const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  ec = copy < 0 ? lastError() : std::error_code();
  return FolderHandle(copy);
}

FolderHandle FolderHandle::openParent(std::error_code& ec) const {
  // ".." is taken relative to the held descriptor, so it is the parent the folder has now, even if
  // the folder was moved.
  const int opened = openFolderAt(fd.get(), "..", 0);
  ec = opened < 0 ? lastError() : std::error_code();
  return FolderHandle(opened);
}

std::string FolderHandle::readLink(const std::string& name, std::error_code& ec) const {
  if (refuseName(name, ec)) return {};
  // Starts at 256 bytes and doubles while readlinkat fills the whole buffer, because a full buffer
  // may hold a cut-off text: a 300-byte target fills 256, then fits in 512 and is trimmed to 300.
  std::string text(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(fd.get(), name.c_str(), text.data(), text.size());
    if (length < 0) {
      ec = lastError();
      return {};
    }
    if (static_cast<size_t>(length) < text.size()) {
      text.resize(static_cast<size_t>(length));
      ec.clear();
      return text;
    }
    text.resize(text.size() * 2);
  }
}

std::vector<std::string> FolderHandle::entryNames(std::error_code& ec) const {
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it is given, so it gets a copy
  // opened afresh on the same folder (a dup would share the read position).
  const int listing = openAtRetrying(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) {
    ec = lastError();
    return names;
  }
  DIR* folder = ::fdopendir(listing);
  // On failure fdopendir has not taken the descriptor, so it is closed here.
  if (!folder) {
    ec = lastError();
    ::close(listing);
    return names;
  }
  ec.clear();
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart, so errno
    // is zeroed before each call.
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (!entry) {
      // On a read error the names gathered so far are still returned, along with ec.
      if (errno != 0) ec = lastError();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(folder);
  return names;
}

FileHandle FolderHandle::createFile(const std::string& name, std::error_code& ec,
                                    std::filesystem::perms mode) const {
  if (refuseName(name, ec)) return {};
  // O_CREAT with O_EXCL fails on any existing entry, a link included, so a returned handle is
  // always a newly created file.
  const int opened =
      openAtRetrying(fd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(mode) & 07777);
  ec = opened < 0 ? lastError() : std::error_code();
  return FileHandle(opened);
}

FileHandle FolderHandle::openFile(const std::string& name, std::error_code& ec) const {
  if (refuseName(name, ec)) return {};
  const int opened =
      openAtRetrying(fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ec = opened < 0 ? lastError() : std::error_code();
  return FileHandle(opened);
}

FileHandle FolderHandle::openForUpdate(const std::string& name, std::error_code& ec) const {
  if (refuseName(name, ec)) return {};
  const int opened =
      openAtRetrying(fd.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ec = opened < 0 ? lastError() : std::error_code();
  return FileHandle(opened);
}

FileHandle FolderHandle::openForLocking(const std::string& name, bool forWriting, std::error_code& ec) const {
  if (refuseName(name, ec)) return {};
  constexpr int how = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // A read open is tried first unless forWriting; a write-only open follows when forWriting asks
  // or the read was refused for permission (EACCES or EPERM). Any other read failure is returned
  // as it is.
  int opened = forWriting ? -1 : openAtRetrying(fd.get(), name.c_str(), O_RDONLY | how);
  if (forWriting || (opened < 0 && (errno == EACCES || errno == EPERM)))
    opened = openAtRetrying(fd.get(), name.c_str(), O_WRONLY | how);
  ec = opened < 0 ? lastError() : std::error_code();
  return FileHandle(opened);
}

FileHandle FolderHandle::createUnnamedFile(std::error_code& ec, std::filesystem::perms mode) const {
  const int opened =
      openAtRetrying(fd.get(), ".", O_RDWR | O_TMPFILE | O_CLOEXEC, static_cast<mode_t>(mode) & 07777);
  // These three errors are folded into not_supported, so a file system that cannot make an unnamed
  // file reports one error, apart from other failures.
  if (opened < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    ec = std::make_error_code(std::errc::not_supported);
    return {};
  }
  ec = opened < 0 ? lastError() : std::error_code();
  return FileHandle(opened);
}

bool FolderHandle::nameUnnamedFile(const FileHandle& file, const std::string& name,
                                   std::error_code& ec) const {
  if (refuseName(name, ec)) return false;
  // The file's identity is taken before linking, so the name made can be checked against it
  // afterwards.
  const std::optional<FileStatus> made = file.status(ec);
  if (!made) return false;
  // Linked by its descriptor where the process may link any file it holds,
  // else through /proc, which may not be this process's own: what the name
  // holds afterwards is compared with the file. Any refusal but one that
  // naming any file here would meet says there is no way to name it.
  const auto refusesAnyName = [](int error) {
    return error == EEXIST || error == ENOSPC || error == EDQUOT || error == EROFS || error == EMLINK;
  };
  int result = ::linkat(file.descriptor(), "", fd.get(), name.c_str(), AT_EMPTY_PATH);
  // A refusal that refusesAnyName matches is not retried through /proc, since that route would
  // meet it too, and it is reported as it stands.
  if (result != 0 && !refusesAnyName(errno)) {
    const std::string held = "/proc/self/fd/" + std::to_string(file.descriptor());
    result = ::linkat(AT_FDCWD, held.c_str(), fd.get(), name.c_str(), AT_SYMLINK_FOLLOW);
    if (result != 0 && !refusesAnyName(errno)) {
      ec = std::make_error_code(std::errc::not_supported);
      return false;
    }
  }
  if (!succeeded(result, ec)) return false;
  const EntryStatus named = status(name, ec);
  if (ec) return false;
  // Besides a foreign file, a name that became something other than a regular file also counts as
  // a mismatch.
  if (named.kind != EntryStatus::Kind::regular || !named.identity.sameFileAs(made->identity)) {
    // Another file came in through a /proc not this process's own: the name
    // made for it goes, and this file has no way to a name here.
    ::unlinkat(fd.get(), name.c_str(), 0);
    ec = std::make_error_code(std::errc::not_supported);
    return false;
  }
  return true;
}

FileHandle FolderHandle::openForWritingInPlace(const std::string& name, bool followLink, std::error_code& ec,
                                               const FileIdentity* expected) const {
  if (refuseName(name, ec)) return {};
  const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  const auto isExpected = [expected](const EntryStatus& found) {
    return !expected || found.identity.sameFileAs(*expected);
  };
  prepareStopRequests();  // so that a request from any thread wakes the wait for a reader
  FileHandle file;
  for (;;) {
    file = FileHandle(openAtRetrying(fd.get(), name.c_str(), flags));
    if (file.isOpen()) break;
    // ENXIO: a FIFO that no process has open for reading (yet).
    const std::error_code openError = lastError();
    std::error_code statusError;
    const EntryStatus waiting =
        statusAt(fd.get(), name.c_str(), followLink ? 0 : AT_SYMLINK_NOFOLLOW, statusError);
    // Only ENXIO, on an entry that a status taken just now shows to be a FIFO, keeps the loop
    // waiting; any other error, or a failed status, ends it with the open's error.
    if (openError != std::errc::no_such_device_or_address || statusError ||
        waiting.type != std::filesystem::file_type::fifo) {
      ec = openError;
      return {};
    }
    if (!isExpected(waiting)) {
      ec = entryReplacedError();  // not the FIFO whose reader is awaited
      return {};
    }
    if (stopRequested() != 0) {
      ec = stopRequestedError();
      return {};
    }
    // poll sleeps for the retry interval or wakes early when the stop descriptor turns readable;
    // with no such descriptor it polls zero entries, which is a plain sleep, and stopRequested is
    // checked on the next pass.
    pollfd wake{stopWakeDescriptor(), POLLIN, 0};
    ::poll(&wake, wake.fd >= 0 ? 1 : 0, readerRetryMilliseconds);
  }
  // The open descriptor itself is checked, not the name, so the verdict is on the file actually
  // opened, not on whatever the name holds now.
  const EntryStatus opened = statusAt(file.descriptor(), "", AT_EMPTY_PATH, ec);
  if (ec) return {};
  if (opened.kind == EntryStatus::Kind::regular) ec = std::make_error_code(std::errc::file_exists);
  if (opened.kind == EntryStatus::Kind::directory) ec = std::make_error_code(std::errc::is_a_directory);
  if (!ec && !isExpected(opened)) ec = entryReplacedError();
  // On any refusal the open handle is dropped and an empty one returned.
  return ec ? FileHandle() : std::move(file);
}

bool FolderHandle::renameTo(const std::string& from, const FolderHandle& toFolder, const std::string& to,
                            std::error_code& ec) const {
  // Both names are checked before any rename; || stops at the first refused name, whose
  // invalid_argument stays in ec.
  if (refuseName(from, ec) || refuseName(to, ec)) return false;
  return succeeded(::renameat(fd.get(), from.c_str(), toFolder.fd.get(), to.c_str()), ec);
}

bool FolderHandle::renameNoReplace(const std::string& from, const std::string& to,
                                   std::error_code& ec) const {
  if (refuseName(from, ec) || refuseName(to, ec)) return false;
  return renameNoReplaceAt(fd.get(), from, fd.get(), to, ec);
}

bool FolderHandle::renameNoReplaceTo(const std::string& from, const FolderHandle& toFolder,
                                     const std::string& to, std::error_code& ec) const {
  if (refuseName(from, ec) || refuseName(to, ec)) return false;
  return renameNoReplaceAt(fd.get(), from, toFolder.fd.get(), to, ec);
}

bool FolderHandle::exchange(const std::string& a, const std::string& b, std::error_code& ec) const {
  if (refuseName(a, ec) || refuseName(b, ec)) return false;
  return exchangeEntriesAt(fd.get(), a, fd.get(), b, ec);
}

bool FolderHandle::exchangeWith(const std::string& a, const FolderHandle& otherFolder, const std::string& b,
                                std::error_code& ec) const {
  if (refuseName(a, ec) || refuseName(b, ec)) return false;
  return exchangeEntriesAt(fd.get(), a, otherFolder.fd.get(), b, ec);
}

bool FolderHandle::remove(const std::string& name, std::error_code& ec) const {
  if (refuseName(name, ec)) return false;
  // Flags 0 make unlinkat refuse a folder, and a link is removed itself, not its target.
  return succeeded(::unlinkat(fd.get(), name.c_str(), 0), ec);
}

bool FolderHandle::removeEmptyFolder(const std::string& name, std::error_code& ec) const {
  if (refuseName(name, ec)) return false;
  // AT_REMOVEDIR fails on a folder that still holds entries, and on a link, which is not a folder.
  return succeeded(::unlinkat(fd.get(), name.c_str(), AT_REMOVEDIR), ec);
}

Descriptor FolderHandle::openAgainForReading(std::error_code& ec) const {
  Descriptor opened(openAtRetrying(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ec = opened.isOpen() ? std::error_code() : lastError();
  return opened;
}

bool FolderHandle::sync(std::error_code& ec) const {
  if (::fsync(fd.get()) == 0) {
    ec.clear();
    return true;
  }
  // An O_PATH descriptor cannot be fsynced and fails with EBADF; that case alone falls back to a
  // readable handle, and any other error is reported as is.
  if (errno != EBADF) return succeeded(-1, ec);
  // A folder opened as a path only: flushed through a handle that reads it.
  const int readable = openAtRetrying(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return succeeded(-1, ec);
  const bool synced = succeeded(::fsync(readable), ec);
  ::close(readable);
  return synced;
}

std::filesystem::path FolderHandle::currentPath() const {
  if (!isOpen()) return {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  std::string text(PATH_MAX, '\0');
  // The /proc link of the descriptor names the folder's path now. A read of zero length, or one
  // that fills the PATH_MAX buffer and may be cut short, gives an empty path, not a partial one.
  const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) return {};
  text.resize(static_cast<std::size_t>(length));
  // A folder removed from the tree has no name to give.
  std::error_code ec;
  const EntryStatus own = ownStatus(ec);
  // A link count of zero marks a removed folder, and text not starting with '/' is not taken as a
  // path; either gives empty.
  if (ec || own.linkCount == 0 || text.front() != '/') return {};
  return text;
}

std::size_t FolderHandle::maxNameBytes() const {
  // fpathconf returns -1 on error or when there is no limit, so any value not above zero falls
  // back to NAME_MAX.
  const long limit = ::fpathconf(fd.get(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

}  // namespace qelp::platform
