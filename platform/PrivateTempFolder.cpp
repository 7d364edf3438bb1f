#include "platform/PrivateTempFolder.h"

#include <stdlib.h>
#include <unistd.h>

#include "platform/Descriptor.h"
#include "platform/HostFolders.h"

namespace qelp::platform {

namespace {

constexpr std::size_t randomCharacters = 6;  // the XXXXXX of mkdtemp
constexpr int maxMakeTries = 100;

bool isFolderAt(const EntryStatus& entry, const FileIdentity& folder) {
  return entry.kind == EntryStatus::Kind::directory && entry.identity.sameFileAs(folder);
}

// Removes the files in `folder` (never a folder in it, never through a
// link), then the entry `name` of `parent` when it is still that folder
// and now empty (rmdir takes an empty folder only, and never follows a
// link).
void emptyAndRemove(const FolderHandle& parent, const std::string& name, const FolderHandle& folder) {
  std::error_code ec;
  for (const std::string& entry : folder.entryNames(ec)) {
    std::error_code ignored;
    folder.remove(entry, ignored);
  }
  const EntryStatus own = folder.ownStatus(ec);
  if (ec) return;
  if (isFolderAt(parent.status(name, ec), own.identity) && !ec) parent.removeEmptyFolder(name, ec);
}

// Removes the folders "<prefix>XXXXXX" of `parent` that runs left behind:
// this user's own that nobody holds in use. Another user's, a link, or one
// still in use, stays.
void removeLeftBehind(const FolderHandle& parent, const std::string& prefix) {
  std::error_code ec;
  for (const std::string& name : parent.entryNames(ec)) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + randomCharacters) continue;
    std::error_code entryError;
    const EntryStatus judged = parent.status(name, entryError);
    if (entryError || judged.kind != EntryStatus::Kind::directory || judged.ownerId != ::geteuid()) continue;
    const FolderHandle folder = parent.openFolder(name, entryError);  // a link is refused
    if (!folder.isOpen() || !isFolderAt(folder.ownStatus(entryError), judged.identity)) continue;
    // The run that made it holds the in-use lock for as long as it lives.
    if (!folder.lock(EntryLock::sole, entryError)) continue;
    emptyAndRemove(parent, name, folder);
  }
}

}  // namespace

std::unique_ptr<PrivateTempFolder> PrivateTempFolder::make(const std::string& prefix, std::error_code& ec) {
  const std::filesystem::path home = tempFolder();
  const FolderHandle parent = FolderHandle::open(home, ec);
  if (!parent.isOpen()) return nullptr;
  removeLeftBehind(parent, prefix);
  for (int tries = 0; tries < maxMakeTries; ++tries) {
    std::string path = (home / (prefix + "XXXXXX")).string();
    if (::mkdtemp(path.data()) == nullptr) {  // 0700, under a name nothing had
      ec = lastError();
      return nullptr;
    }
    const std::string name = std::filesystem::path(path).filename().string();
    FolderHandle held = parent.openFolder(name, ec);
    const EntryStatus own = held.isOpen() ? held.ownStatus(ec) : EntryStatus{};
    if (ec) return nullptr;
    // Anything but the folder just made, should the name have been swapped
    // meanwhile, is not this process's to use or remove.
    if (own.ownerId != ::geteuid() || own.permissions != std::filesystem::perms::owner_all) {
      ec = entryReplacedError();
      return nullptr;
    }
    // In use from now on. A sweep of another run that judged it in the
    // instant before holds it, or has removed it: that sweep finishes its
    // job and another folder is made.
    std::error_code lockError;
    if (!held.lock(EntryLock::inUse, lockError) && lockError == std::errc::resource_unavailable_try_again)
      continue;
    if (!isFolderAt(parent.status(name, lockError), own.identity)) continue;
    return std::unique_ptr<PrivateTempFolder>(new PrivateTempFolder(path, std::move(held)));
  }
  ec = std::make_error_code(std::errc::file_exists);
  return nullptr;
}

PrivateTempFolder::~PrivateTempFolder() {
  std::error_code ec;
  const FolderHandle parent = FolderHandle::open(where.parent_path(), ec);
  if (parent.isOpen()) emptyAndRemove(parent, where.filename().string(), folder);
}

}  // namespace qelp::platform
