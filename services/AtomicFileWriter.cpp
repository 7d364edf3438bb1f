#include "services/AtomicFileWriter.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileOwner.h"
#include "platform/LinkFollowing.h"
#include "platform/PlatformInfo.h"
#include "services/OutputFile.h"
#include "services/PathWalk.h"
#include "services/Types.h"

namespace fs = std::filesystem;
using qelp::WalkedPath;
using qelp::platform::EntryStatus;
using qelp::platform::FileHandle;
using qelp::platform::FolderHandle;

namespace {

std::atomic<u64> tempNameCounter{0};  // last number used in a temporary name
std::mutex replaceMutex;              // serialises replaceFile's attribute changes and rename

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

// The start of a temporary name: the whole target name, or as much of it as
// leaves room for a suffix of `suffixBytes` in a name of at most `limit`
// bytes, cut before a UTF-8 continuation byte.
std::string tempBaseName(const std::string& name, size_t suffixBytes, size_t limit) {
  if (name.size() + suffixBytes <= limit) return name;
  size_t keep = limit > suffixBytes ? limit - suffixBytes : 0;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep);
}

// A fresh temporary name for the entry `name` of `folder`.
std::string tempNameFor(const FolderHandle& folder, const std::string& name) {
  const std::string suffix = tempNameSuffix();
  return tempBaseName(name, suffix.size(), folder.maxNameBytes()) + suffix;
}

// A temporary name beside `target` as it is written, for a path the walk
// cannot reach (the name limit then the system's usual one).
fs::path tempSiblingAsWritten(const fs::path& target) {
  const fs::path named = withoutTrailingSeparators(target);
  const std::string suffix = tempNameSuffix();
  return named.parent_path() / (tempBaseName(named.filename().string(), suffix.size(), NAME_MAX) + suffix);
}

// The walk of a target given with a trailing slash names the entry the
// slash follows.
std::optional<WalkedPath> walkTarget(const fs::path& target, std::error_code& ec,
                                     qelp::FinalLink finalLink = qelp::FinalLink::follow) {
  return qelp::walkPath(withoutTrailingSeparators(target), ec, finalLink);
}

// The path messages name an entry of a walked folder by.
fs::path shownPath(const WalkedPath& walked, const std::string& name) { return walked.shownFolder / name; }

// What to do with an entry found under a temporary name before creating it.
enum class TempPathAction {
  use,     // nothing there, or a stale file of our own: the exclusive create decides
  remove,  // a link, or a file sharing its data with another name: unlink the name
  refuse,  // a folder or anything else: "file exists"
};

TempPathAction tempPathAction(const EntryStatus& status) {
  switch (status.kind) {
    case EntryStatus::Kind::missing:
      return TempPathAction::use;
    case EntryStatus::Kind::regular:
      // A stale file of our own is left for the exclusive create to skip;
      // one that shares its data with another name must not be kept under
      // our name, so that name is unlinked instead.
      return status.linkCount < 2 ? TempPathAction::use : TempPathAction::remove;
    case EntryStatus::Kind::symlink:
      return TempPathAction::remove;
    default:
      return TempPathAction::refuse;
  }
}

// Clears the way for the temporary file `name` of `folder`.
bool clearTempName(const FolderHandle& folder, const std::string& name, std::error_code& ec) {
  std::error_code queryError;
  const EntryStatus status = folder.status(name, queryError);
  ec.clear();
  if (queryError) return true;  // the create reports what is wrong
  switch (tempPathAction(status)) {
    case TempPathAction::use:
      return true;
    case TempPathAction::refuse:
      ec = std::make_error_code(std::errc::file_exists);
      return false;
    case TempPathAction::remove:
      break;
  }
  return folder.remove(name, ec);
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process id in a temporary name "<base>.<pid>-<n>.qelptmp", with the
// base; 0 when the entry is no such name.
int tempNameProcessId(std::string_view entry, std::string_view& base) {
  constexpr std::string_view ending = ".qelptmp";
  if (!entry.ends_with(ending)) return 0;
  const std::string_view body = entry.substr(0, entry.size() - ending.size());
  const size_t dash = body.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return 0;
  const size_t dot = body.rfind('.', dash - 1);
  if (dot == std::string_view::npos) return 0;
  const std::string_view pidText = body.substr(dot + 1, dash - dot - 1);
  if (!allDigits(pidText) || pidText.size() > 9 || !allDigits(body.substr(dash + 1))) return 0;
  base = body.substr(0, dot);
  return std::stoi(std::string(pidText));
}

// Removes the entries of `folder` that are temporary files a process no
// longer running left behind, whose base `wanted` accepts; only regular
// files this process's user owns. Returns the paths removed.
template <typename Wanted>
std::vector<fs::path> removeStaleIn(const FolderHandle& folder, const fs::path& shownFolder, Wanted wanted) {
  std::vector<fs::path> removed;
  const int ownId = qelp::platform::processId();
  std::error_code ec;
  for (const std::string& entry : folder.entryNames(ec)) {
    std::string_view base;
    const int pid = tempNameProcessId(entry, base);
    if (pid <= 0 || pid == ownId || !wanted(base, entry.size() - base.size()) ||
        qelp::platform::processIsRunning(pid))
      continue;
    std::error_code entryError;
    const EntryStatus status = folder.status(entry, entryError);
    if (entryError || status.kind != EntryStatus::Kind::regular ||
        status.ownerId != qelp::platform::processUserId())
      continue;
    if (folder.remove(entry, entryError)) removed.push_back(shownFolder / entry);
  }
  return removed;
}

// Puts the regular file `from` of `fromFolder` in place of `to` of
// `toFolder`: flushed, given what it takes over from the file it replaces,
// renamed, and the folder flushed. On failure it keeps its own attributes.
bool replaceAt(const FolderHandle& fromFolder, const std::string& from, const FolderHandle& toFolder,
               const std::string& to, qelp::platform::ReplacedBits bits, qelp::platform::SetIdBits setIdBits,
               std::error_code& ec) {
  FileHandle file = fromFolder.openFile(from, ec);
  std::uint64_t size = 0;
  if (file.isOpen() && !file.isRegularFile(size, ec) && !ec)
    ec = std::make_error_code(std::errc::file_exists);
  // A file this user may not open, or that cannot be flushed, is as safe as
  // the device allows.
  if (ec && !isToleratedSyncFailure(ec)) return false;
  if (file.isOpen() && !file.sync(ec) && !isToleratedSyncFailure(ec)) return false;
  std::optional<qelp::platform::FileAttributes> own;
  std::error_code statusError;
  const EntryStatus replaced = toFolder.status(to, statusError);
  if (file.isOpen() && !statusError)
    own = qelp::platform::takeOverAttributes(file, replaced, bits, setIdBits);
  file = {};
  if (!fromFolder.renameTo(from, toFolder, to, ec)) {
    if (own) qelp::platform::giveBackAttributes(fromFolder, from, *own);
    return false;
  }
  // The new name survives a power cut once the folder is flushed; a folder
  // that cannot be flushed still holds it.
  std::error_code ignored;
  toFolder.sync(ignored);
  ec.clear();
  return true;
}

// The temporary file `temp` (a link there is the entry, not followed) and
// the target `to` (links followed), walked, then replaceAt.
bool replaceByPath(const fs::path& temp, const fs::path& to, qelp::platform::ReplacedBits bits,
                   qelp::platform::SetIdBits setIdBits, std::error_code& ec) {
  const std::optional<WalkedPath> from = walkTarget(temp, ec, qelp::FinalLink::keep);
  if (!from) return false;
  const std::optional<WalkedPath> target = walkTarget(to, ec);
  if (!target) return false;
  return replaceAt(from->folder, from->name, target->folder, target->name, bits, setIdBits, ec);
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
  const std::optional<WalkedPath> walked = walkTarget(target, ec);
  if (!walked) {
    if (ec == qelp::platform::linkNotFollowedError()) return std::nullopt;
    ec.clear();  // the write reports what is wrong
    return target;
  }
  if (!walked->finalLinkFollowed) return target;
  std::error_code absoluteError;
  const fs::path resolved = fs::absolute(walked->resolvedPath(), absoluteError);
  return absoluteError ? walked->resolvedPath() : resolved.lexically_normal();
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

fs::path makeTempSiblingPath(const fs::path& target) {
  const fs::path resolved = withoutTrailingSeparators(resolveWriteTarget(target));
  std::error_code ec;
  const std::optional<WalkedPath> walked = walkTarget(resolved, ec);
  if (!walked) return tempSiblingAsWritten(resolved);  // nothing to walk to, such as a missing folder
  return resolved.parent_path() / tempNameFor(walked->folder, resolved.filename().string());
}

bool prepareTempPath(const fs::path& temp, std::error_code& ec) {
  std::error_code walkError;
  const std::optional<WalkedPath> walked = walkTarget(temp, walkError, qelp::FinalLink::keep);
  ec.clear();
  if (!walked) return true;  // the create reports what is wrong
  return clearTempName(walked->folder, walked->name, ec);
}

TempSibling createTempSibling(const fs::path& target, std::error_code& ec) {
  std::optional<WalkedPath> walked = walkTarget(target, ec);
  if (!walked) {
    // Named as the refused link, or as the temporary file that could not be made.
    TempSibling refused;
    refused.path = ec == qelp::platform::linkNotFollowedError() ? target : tempSiblingAsWritten(target);
    return refused;
  }
  TempSibling temp = createTempSibling(walked->folder, walked->name, ec);
  temp.path = shownPath(*walked, temp.name);
  return temp;
}

TempSibling createTempSibling(const FolderHandle& folder, const std::string& name, std::error_code& ec) {
  TempSibling temp;
  std::error_code dupError;
  temp.folder = folder.duplicate(dupError);
  for (int tries = 0; tries < maxTempNameTries; ++tries) {
    temp.name = tempNameFor(folder, name);
    temp.path = temp.name;
    if (!clearTempName(folder, temp.name, ec)) {
      temp.pathUnusable = true;
      return temp;
    }
    temp.file = folder.createFile(temp.name, ec);
    if (temp.file.isOpen() || ec != std::errc::file_exists) return temp;
  }
  return temp;
}

bool createNewFile(const fs::path& path, std::error_code& ec) {
  const std::optional<WalkedPath> walked = walkTarget(path, ec, qelp::FinalLink::keep);
  if (!walked) return false;
  FileHandle file = walked->folder.createFile(walked->name, ec);
  return file.isOpen() && file.close(ec);
}

bool removeEntryAt(const fs::path& path, std::error_code& ec) {
  const std::optional<WalkedPath> walked = walkTarget(path, ec, qelp::FinalLink::keep);
  return walked && walked->folder.remove(walked->name, ec);
}

std::vector<fs::path> removeStaleTempSiblings(const fs::path& target) {
  std::error_code ec;
  const std::optional<WalkedPath> walked = walkTarget(target, ec);
  if (!walked) return {};
  const size_t limit = walked->folder.maxNameBytes();
  const std::string& name = walked->name;
  return removeStaleIn(walked->folder, walked->shownFolder, [&](std::string_view base, size_t suffixBytes) {
    return base == tempBaseName(name, suffixBytes, limit);
  });
}

std::vector<fs::path> removeStaleTempFilesIn(const fs::path& folder) {
  std::error_code ec;
  const FolderHandle opened = qelp::walkToFolder(folder, ec);
  if (!opened.isOpen()) return {};
  return removeStaleIn(opened, folder, [](std::string_view base, size_t) { return !base.empty(); });
}

bool flushFileToDisk(const fs::path& path, std::error_code& ec) {
  const std::optional<WalkedPath> walked = walkTarget(path, ec);
  FileHandle file = walked ? walked->folder.openFile(walked->name, ec) : FileHandle();
  if ((file.isOpen() && file.sync(ec)) || isToleratedSyncFailure(ec)) {
    ec.clear();
    return true;
  }
  return false;
}

bool commitTempFile(const fs::path& temp, const fs::path& target, std::error_code& ec) {
  return replaceByPath(temp, target, qelp::platform::ReplacedBits::writableByOwner,
                       qelp::platform::SetIdBits::withOwnerOrGroup, ec);
}

bool replaceFile(const fs::path& from, const fs::path& to, std::error_code& ec) {
  return replaceFile(from, to, qelp::platform::SetIdBits::withOwnerOrGroup, ec);
}

bool replaceFile(const fs::path& from, const fs::path& to, qelp::platform::SetIdBits setIdBits,
                 std::error_code& ec) {
  std::lock_guard lock(replaceMutex);
  return replaceByPath(from, to, qelp::platform::ReplacedBits::exactly, setIdBits, ec);
}

bool replaceFileAt(const FolderHandle& fromFolder, const std::string& from, const FolderHandle& toFolder,
                   const std::string& to, qelp::platform::ReplacedBits bits,
                   qelp::platform::SetIdBits setIdBits, std::error_code& ec) {
  std::lock_guard lock(replaceMutex);
  return replaceAt(fromFolder, from, toFolder, to, bits, setIdBits, ec);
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
