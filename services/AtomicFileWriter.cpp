#include "services/AtomicFileWriter.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/DirectoryEntries.h"
#include "platform/FileHandle.h"
#include "platform/FileSync.h"
#include "platform/FolderAccess.h"
#include "platform/LinkFollowing.h"
#include "platform/PlatformInfo.h"
#include "services/OutputFile.h"
#include "services/Types.h"

namespace fs = std::filesystem;

namespace {

std::atomic<u64> tempNameCounter{0};  // last number used in a temporary name
std::mutex replaceMutex;              // serialises replaceFile's mode change and rename

bool syncFolderOf(const fs::path& file, std::error_code& ec) {
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  if (qelp::platform::syncDirectory(folder, ec) || isToleratedSyncFailure(ec)) {
    ec.clear();
    return true;
  }
  return false;
}

// rename(2) replaces the target in one step; flushing the folder afterwards
// makes the new name survive a power cut.
bool renameOver(const fs::path& from, const fs::path& resolvedTarget, std::error_code& ec) {
  return qelp::platform::renameReplacing(from, resolvedTarget, ec) && syncFolderOf(resolvedTarget, ec);
}

// ".<pid>-<n>.qelptmp" with the next number of the process-wide counter.
std::string tempNameSuffix() {
  const u64 n = tempNameCounter.fetch_add(1) + 1;
  std::string suffix(1, '.');
  suffix += std::to_string(qelp::platform::processId());
  suffix += '-';
  suffix += std::to_string(n);
  suffix += ".qelptmp";
  return suffix;
}

// The permission bits of the regular file the target names, when there is
// one: a folder's or a device's bits are no file's to take.
std::optional<fs::perms> regularFilePermissions(const fs::path& target) {
  std::error_code ec;
  const fs::file_status status = fs::status(target, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  return status.permissions() & fs::perms::mask;
}

// The permission bits of the entry itself, links not followed.
std::optional<fs::perms> ownPermissions(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  return status.permissions() & fs::perms::mask;
}

// Renames `temp` over the resolved target with the permission bits `wanted`
// (when given). A rename that fails gives the temporary file its own bits
// back, so a copy a caller keeps of it is an ordinary new file.
bool renameWithPermissions(const fs::path& temp, const fs::path& resolved, std::optional<fs::perms> wanted,
                           std::error_code& ec) {
  const std::optional<fs::perms> own = ownPermissions(temp);
  std::error_code ignored;  // best effort: some file systems keep no permission bits
  if (wanted) qelp::platform::setPermissionsNoFollow(temp, *wanted, ignored);
  if (renameOver(temp, resolved, ec)) return true;
  if (wanted && own) qelp::platform::setPermissionsNoFollow(temp, *own, ignored);
  return false;
}

// The start of a temporary name: the whole target name, or as much of it as
// leaves room for a suffix of `suffixBytes` in a name of at most `limit`
// bytes, cut before a UTF-8 continuation byte.
std::string tempBaseName(const std::string& name, size_t suffixBytes, size_t limit) {
  if (name.size() + suffixBytes <= limit) return name;
  size_t keep = limit > suffixBytes ? limit - suffixBytes : 0;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep);
}

// A temporary sibling name for a path already resolved.
fs::path tempSiblingOf(const fs::path& resolved) {
  const fs::path named = withoutTrailingSeparators(resolved);
  const fs::path folder = named.parent_path();
  const std::string suffix = tempNameSuffix();
  return folder /
         (tempBaseName(named.filename().string(), suffix.size(), qelp::platform::maxNameBytesIn(folder)) +
          suffix);
}

// What to do with an entry found under a temporary name before creating it.
enum class TempPathAction {
  use,     // nothing there, or a stale file of our own: the exclusive create decides
  remove,  // a link, or a file sharing its data with another name: unlink the name
  refuse,  // a folder or anything else: "file exists"
};

template <typename LinkCount>
TempPathAction tempPathAction(fs::file_type type, LinkCount linkCount) {
  switch (type) {
    case fs::file_type::not_found:
      return TempPathAction::use;
    case fs::file_type::regular:
      // A stale file of our own is left for the exclusive create to skip;
      // one that shares its data with another name must not be kept under
      // our name, so that name is unlinked instead.
      return linkCount() < 2 ? TempPathAction::use : TempPathAction::remove;
    case fs::file_type::symlink:
      return TempPathAction::remove;
    default:
      return TempPathAction::refuse;
  }
}

// The process id in a temporary name "<base>.<pid>-<n>.qelptmp" of the
// target named `name` in a folder whose names hold at most `limit` bytes; 0
// when the entry is no such name.
int tempNameProcessId(std::string_view entry, const std::string& name, size_t limit) {
  constexpr std::string_view ending = ".qelptmp";
  if (!entry.ends_with(ending)) return 0;
  const std::string_view body = entry.substr(0, entry.size() - ending.size());
  const size_t dash = body.rfind('-');
  if (dash == std::string_view::npos) return 0;
  const size_t dot = body.rfind('.', dash);
  if (dot == std::string_view::npos) return 0;
  const auto digits = [](std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view pidText = body.substr(dot + 1, dash - dot - 1);
  if (!digits(pidText) || pidText.size() > 9 || !digits(body.substr(dash + 1))) return 0;
  if (body.substr(0, dot) != tempBaseName(name, entry.size() - dot, limit)) return 0;
  return std::stoi(std::string(pidText));
}

constexpr int maxLinksFollowed = 40;  // the system's own limit before ELOOP

// Resolves every link on the way to `target` as the system would, but judges
// each one first (mayFollowLink). A missing part ends the walk: the rest is
// taken as written. Empty with the refusal in `ec` when a link may not be
// followed; other failures (a loop, an unreadable link) give the target as
// it is, for the system to report when it is used.
std::optional<fs::path> followLinksJudged(const fs::path& target, std::error_code& ec) {
  ec.clear();
  std::error_code walkError;
  const fs::path absolute = fs::absolute(target, walkError);
  if (walkError) return target;
  std::deque<fs::path> rest(absolute.begin(), absolute.end());
  fs::path current = absolute.root_path();
  rest.pop_front();  // the root
  int linksFollowed = 0;
  while (!rest.empty()) {
    const fs::path part = rest.front();
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      current = current.parent_path();
      continue;
    }
    const fs::path next = current / part;
    const fs::file_status status = fs::symlink_status(next, walkError);
    if (walkError || !fs::is_symlink(status)) {
      current = next;
      if (walkError || !fs::exists(status)) break;  // missing: the rest as written
      continue;
    }
    if (++linksFollowed > maxLinksFollowed) return target;
    if (!qelp::platform::mayFollowLink(next, ec)) {
      if (ec != qelp::platform::linkNotFollowedError()) {
        ec.clear();
        return target;
      }
      return std::nullopt;
    }
    const fs::path linkText = fs::read_symlink(next, walkError);
    if (walkError) return target;
    if (linkText.is_absolute()) current = linkText.root_path();
    const fs::path linkParts = linkText.relative_path();
    rest.insert(rest.begin(), linkParts.begin(), linkParts.end());
  }
  for (const fs::path& part : rest) current /= part;
  return current.lexically_normal();
}

}  // namespace

bool isToleratedSyncFailure(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::invalid_argument || ec == std::errc::not_supported ||
         ec == std::errc::read_only_file_system;
}

std::optional<fs::path> resolveWriteTarget(const fs::path& target, std::error_code& ec) {
  // Every link on the way is judged, also those inside a path that is not a
  // link itself: the system follows those when the target is used.
  std::optional<fs::path> resolved = followLinksJudged(target, ec);
  if (!resolved) return std::nullopt;
  std::error_code queryError;
  if (!fs::is_symlink(fs::symlink_status(target, queryError)) || queryError || resolved->empty())
    return target;
  return resolved;
}

fs::path resolveWriteTarget(const fs::path& target) {
  std::error_code ec;
  return resolveWriteTarget(target, ec).value_or(target);
}

fs::path withoutTrailingSeparators(const fs::path& path) {
  fs::path named = path;
  while (named.filename().empty() && named.has_relative_path()) named = named.parent_path();
  return named;
}

fs::path makeTempSiblingPath(const fs::path& target) { return tempSiblingOf(resolveWriteTarget(target)); }

bool prepareTempPath(const fs::path& temp, std::error_code& ec) {
  ec.clear();
  std::error_code queryError;
  const fs::file_status status = fs::symlink_status(temp, queryError);
  if (queryError) return true;
  std::error_code countError;
  const auto linkCount = [&] { return qelp::platform::linkCount(temp, countError); };
  switch (tempPathAction(status.type(), linkCount)) {
    case TempPathAction::use:
      return true;
    case TempPathAction::refuse:
      ec = std::make_error_code(std::errc::file_exists);
      return false;
    case TempPathAction::remove:
      break;
  }
  return qelp::platform::removeEntry(temp, ec);
}

TempSibling createTempSibling(const fs::path& target, std::error_code& ec) {
  TempSibling temp;
  const std::optional<fs::path> resolved = resolveWriteTarget(target, ec);
  if (!resolved) {
    temp.path = target;
    return temp;
  }
  for (int tries = 0; tries < maxTempNameTries; ++tries) {
    temp.path = tempSiblingOf(*resolved);
    if (!prepareTempPath(temp.path, ec)) {
      temp.pathUnusable = true;
      return temp;
    }
    temp.file = qelp::platform::FileHandle::createExclusive(temp.path, ec);
    if (temp.file.isOpen() || ec != std::errc::file_exists) return temp;
  }
  return temp;
}

TempSibling createTempSibling(const qelp::platform::FolderHandle& folder, const std::string& name,
                              std::error_code& ec) {
  using Kind = qelp::platform::EntryStatus::Kind;
  TempSibling temp;
  for (int tries = 0; tries < maxTempNameTries; ++tries) {
    const std::string suffix = tempNameSuffix();
    const std::string tempName = tempBaseName(name, suffix.size(), folder.maxNameBytes()) + suffix;
    temp.path = tempName;
    std::error_code queryError;
    const qelp::platform::EntryStatus status = folder.status(tempName, queryError);
    if (!queryError) {
      const fs::file_type type = status.kind == Kind::missing   ? fs::file_type::not_found
                                 : status.kind == Kind::regular ? fs::file_type::regular
                                 : status.kind == Kind::symlink ? fs::file_type::symlink
                                                                : fs::file_type::unknown;
      const auto action = tempPathAction(type, [&] { return status.linkCount; });
      if (action == TempPathAction::refuse) ec = std::make_error_code(std::errc::file_exists);
      if (action == TempPathAction::refuse ||
          (action == TempPathAction::remove && !folder.remove(tempName, ec))) {
        temp.pathUnusable = true;
        return temp;
      }
    }
    temp.file = folder.createFile(tempName, ec);
    if (temp.file.isOpen() || ec != std::errc::file_exists) return temp;
  }
  return temp;
}

std::vector<fs::path> removeStaleTempSiblings(const fs::path& target) {
  std::vector<fs::path> removed;
  const fs::path named = withoutTrailingSeparators(resolveWriteTarget(target));
  const std::string name = named.filename().string();
  fs::path folder = named.parent_path();
  if (folder.empty()) folder = ".";
  const size_t limit = qelp::platform::maxNameBytesIn(folder);
  const int ownId = qelp::platform::processId();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const int pid = tempNameProcessId(it->path().filename().string(), name, limit);
    if (pid == 0 || pid == ownId || qelp::platform::processIsRunning(pid)) continue;
    std::error_code entryError;
    if (!fs::is_regular_file(it->symlink_status(entryError)) || entryError) continue;
    if (qelp::platform::removeEntry(it->path(), entryError)) removed.push_back(it->path());
  }
  return removed;
}

namespace {

// The process id in any temporary name "<base>.<pid>-<n>.qelptmp"; 0 when
// the entry is no such name.
int anyTempNameProcessId(std::string_view entry) {
  constexpr std::string_view ending = ".qelptmp";
  if (!entry.ends_with(ending)) return 0;
  const std::string_view body = entry.substr(0, entry.size() - ending.size());
  const size_t dash = body.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return 0;
  const size_t dot = body.rfind('.', dash - 1);
  if (dot == std::string_view::npos || dot == 0) return 0;
  const auto digits = [](std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view pidText = body.substr(dot + 1, dash - dot - 1);
  if (!digits(pidText) || pidText.size() > 9 || !digits(body.substr(dash + 1))) return 0;
  return std::stoi(std::string(pidText));
}

}  // namespace

std::vector<fs::path> removeStaleTempFilesIn(const fs::path& folder) {
  std::vector<fs::path> removed;
  const int ownId = qelp::platform::processId();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const int pid = anyTempNameProcessId(it->path().filename().string());
    if (pid <= 0 || pid == ownId || qelp::platform::processIsRunning(pid)) continue;
    std::error_code entryError;
    if (!fs::is_regular_file(it->symlink_status(entryError)) || entryError) continue;
    if (qelp::platform::removeEntry(it->path(), entryError)) removed.push_back(it->path());
  }
  return removed;
}

bool flushFileToDisk(const fs::path& path, std::error_code& ec) {
  if (qelp::platform::syncFile(path, ec) || isToleratedSyncFailure(ec)) {
    ec.clear();
    return true;
  }
  return false;
}

bool commitTempFile(const fs::path& temp, const fs::path& target, std::error_code& ec) {
  if (!flushFileToDisk(temp, ec)) return false;
  const std::optional<fs::path> resolved = resolveWriteTarget(target, ec);
  if (!resolved) return false;
  // Keeps who may read the file.
  std::optional<fs::perms> permissions = regularFilePermissions(*resolved);
  if (permissions) *permissions |= fs::perms::owner_write;
  return renameWithPermissions(temp, *resolved, permissions, ec);
}

bool replaceFile(const fs::path& from, const fs::path& to, std::error_code& ec) {
  if (!flushFileToDisk(from, ec)) return false;
  std::lock_guard lock(replaceMutex);
  const std::optional<fs::path> resolved = resolveWriteTarget(to, ec);
  if (!resolved) return false;
  if (!flushFileToDisk(from, ec)) return false;
  return renameWithPermissions(from, *resolved, regularFilePermissions(*resolved), ec);
}

bool writeBufferAtomically(const fs::path& target, const void* data, std::size_t size, std::error_code& ec) {
  // The one writer of outputs, without its kept copies: a failure leaves
  // nothing behind.
  qelp::OutputError error;
  qelp::OutputFile output = qelp::OutputFile::open(target, {}, error);
  if (output.isOpen() && output.write(data, size, error) && output.commit(error)) {
    ec.clear();
    return true;
  }
  output.abandon();
  ec = error.code;
  return false;
}
