#include "services/AtomicFileWriter.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/DirectoryEntries.h"
#include "platform/FileHandle.h"
#include "platform/FileSync.h"
#include "platform/PlatformInfo.h"
#include "services/Types.h"

namespace fs = std::filesystem;

namespace {

std::atomic<u64> tempNameCounter{0};  // last number used in a temporary name
std::mutex replaceMutex;              // serialises replaceFile's mode change and rename

// Failures that still leave the data as safe as the device allows: the file
// may not be opened for lack of permission, or the file system has no fsync.
bool toleratedSyncFailure(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::invalid_argument || ec == std::errc::not_supported ||
         ec == std::errc::read_only_file_system;
}

bool syncFolderOf(const fs::path& file, std::error_code& ec) {
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  if (qelp::platform::syncDirectory(folder, ec) || toleratedSyncFailure(ec)) {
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

// The permission bits of the file the target names, when it exists.
std::optional<fs::perms> existingPermissions(const fs::path& target) {
  std::error_code ec;
  const fs::file_status status = fs::status(target, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  return status.permissions() & fs::perms::mask;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  qelp::platform::removeEntry(path, ignored);
}

// The process id in "<pid>-<n>.qelptmp"; 0 when the text is not of that form.
int tempSuffixProcessId(std::string_view suffix) {
  constexpr std::string_view ending = ".qelptmp";
  if (suffix.size() <= ending.size() || !suffix.ends_with(ending)) return 0;
  suffix.remove_suffix(ending.size());
  const size_t dash = suffix.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == suffix.size() || dash > 9) return 0;
  const auto digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(suffix.substr(0, dash)) || !digits(suffix.substr(dash + 1))) return 0;
  return std::stoi(std::string(suffix.substr(0, dash)));
}

}  // namespace

fs::path resolveWriteTarget(const fs::path& target) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(target, ec);
  if (ec || !fs::is_symlink(status)) return target;
  fs::path resolved = fs::weakly_canonical(target, ec);
  if (ec || resolved.empty()) return target;
  return resolved;
}

fs::path makeTempSiblingPath(const fs::path& target) {
  const int pid = qelp::platform::processId();
  fs::path temp = resolveWriteTarget(target);
  const u64 n = tempNameCounter.fetch_add(1) + 1;
  temp += "." + std::to_string(pid) + "-" + std::to_string(n) + ".qelptmp";
  return temp;
}

bool prepareTempPath(const fs::path& temp, std::error_code& ec) {
  ec.clear();
  std::error_code queryError;
  const fs::file_status status = fs::symlink_status(temp, queryError);
  if (queryError || status.type() == fs::file_type::not_found) return true;
  if (fs::is_regular_file(status)) {
    // A stale file of our own is simply truncated later; one that shares its
    // data with another name must not be, so that name is unlinked instead.
    std::error_code countError;
    if (qelp::platform::linkCount(temp, countError) < 2) return true;
  } else if (!fs::is_symlink(status)) {
    ec = std::make_error_code(std::errc::file_exists);
    return false;
  }
  return qelp::platform::removeEntry(temp, ec);
}

TempSibling createTempSibling(const fs::path& target, std::error_code& ec) {
  TempSibling temp;
  for (int tries = 0; tries < maxTempNameTries; ++tries) {
    temp.path = makeTempSiblingPath(target);
    if (!prepareTempPath(temp.path, ec)) {
      temp.pathUnusable = true;
      return temp;
    }
    temp.file = qelp::platform::FileHandle::createExclusive(temp.path, ec);
    if (temp.file.isOpen() || ec != std::errc::file_exists) return temp;
  }
  return temp;
}

std::vector<fs::path> removeStaleTempSiblings(const fs::path& target) {
  std::vector<fs::path> removed;
  const fs::path resolved = resolveWriteTarget(target);
  const std::string prefix = resolved.filename().string() + ".";
  fs::path folder = resolved.parent_path();
  if (folder.empty()) folder = ".";
  const int ownId = qelp::platform::processId();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const int pid = tempSuffixProcessId(std::string_view(name).substr(prefix.size()));
    if (pid == 0 || pid == ownId || qelp::platform::processIsRunning(pid)) continue;
    std::error_code entryError;
    if (!fs::is_regular_file(it->symlink_status(entryError)) || entryError) continue;
    if (qelp::platform::removeEntry(it->path(), entryError)) removed.push_back(it->path());
  }
  return removed;
}

bool flushFileToDisk(const fs::path& path, std::error_code& ec) {
  if (qelp::platform::syncFile(path, ec) || toleratedSyncFailure(ec)) {
    ec.clear();
    return true;
  }
  return false;
}

bool commitTempFile(const fs::path& temp, const fs::path& target, std::error_code& ec) {
  if (!flushFileToDisk(temp, ec)) return false;
  const fs::path resolved = resolveWriteTarget(target);
  if (const auto permissions = existingPermissions(resolved)) {
    // Keep who may read the file; best effort, as some file systems keep no
    // permission bits.
    std::error_code ignored;
    qelp::platform::setPermissionsNoFollow(temp, *permissions | fs::perms::owner_write, ignored);
  }
  return renameOver(temp, resolved, ec);
}

bool replaceFile(const fs::path& from, const fs::path& to, std::error_code& ec) {
  if (!flushFileToDisk(from, ec)) return false;
  std::lock_guard lock(replaceMutex);
  if (const auto permissions = existingPermissions(to)) {
    std::error_code ignored;
    qelp::platform::setPermissionsNoFollow(from, *permissions, ignored);
  }
  if (!flushFileToDisk(from, ec)) return false;
  return renameOver(from, resolveWriteTarget(to), ec);
}

bool writeBufferAtomically(const fs::path& target, const void* data, std::size_t size, std::error_code& ec) {
  ec.clear();
  const fs::path resolved = resolveWriteTarget(target);
  TempSibling created = createTempSibling(resolved, ec);
  if (created.pathUnusable) return false;
  qelp::platform::FileHandle& file = created.file;
  const fs::path& temp = created.path;
  if (!file.isOpen()) {
    // The create's own reason (a missing folder, no permission) when it has one.
    if (!ec) ec = std::make_error_code(std::errc::io_error);
    return false;
  }
  std::error_code stepError;
  if (size > 0 && !file.writeAll(data, size, stepError)) {
    file = {};
    removeQuietly(temp);
    ec = std::make_error_code(std::errc::io_error);
    return false;
  }
  if (const auto permissions = existingPermissions(resolved)) {
    std::error_code ignored;
    file.setPermissions(*permissions | fs::perms::owner_write, ignored);
  }
  if (!file.sync(stepError) && !toleratedSyncFailure(stepError)) {
    file = {};
    removeQuietly(temp);
    ec = stepError;
    return false;
  }
  if (!file.close(stepError)) {
    removeQuietly(temp);
    ec = std::make_error_code(std::errc::io_error);
    return false;
  }
  if (!renameOver(temp, resolved, ec)) {
    removeQuietly(temp);
    return false;
  }
  return true;
}
