#include "platform/PrivateTempFolder.h"

#include <random>

#include "platform/Descriptor.h"
#include "platform/FileOwner.h"

namespace qelp::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t randomCharacters = 6;  // as the XXXXXX of mkdtemp
constexpr int maxMakeTries = 100;
constexpr fs::perms runFolderBits = fs::perms::owner_all;
constexpr fs::perms markBits = fs::perms::owner_read | fs::perms::owner_write;

const std::string markEntry(PrivateTempFolder::markName);

bool isFolderAt(const EntryStatus& entry, const FileIdentity& folder) {
  return entry.kind == EntryStatus::Kind::directory && entry.identity.sameFileAs(folder);
}

// Nobody but this user (or root) may rename or add entries in `parent`:
// a sticky folder, where only an entry's owner moves it, or one of this
// user's own that nobody else may write to.
bool onlyThisUserRenamesIn(const FolderHandle& parent) {
  std::error_code ec;
  const EntryStatus own = parent.ownStatus(ec);
  if (ec) return false;
  if ((own.permissions & fs::perms::sticky_bit) != fs::perms::none) return true;
  return own.ownerId == processUserId() &&
         (own.permissions & (fs::perms::group_write | fs::perms::others_write)) == fs::perms::none;
}

std::string freshName(const std::string& prefix) {
  static constexpr std::string_view letters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
  std::string name = prefix;
  for (std::size_t i = 0; i < randomCharacters; ++i) name += letters[pick(random)];
  return name;
}

// The mark still has its name in `folder`: a run that ends removes its mark
// before it lets go of the lock, so a lock taken on a mark gone is no sign.
bool markStillAt(const FolderHandle& folder, const FileHandle& mark) {
  std::error_code ec;
  const std::optional<FileStatus> held = mark.status(ec);
  const EntryStatus named = folder.status(markEntry, ec);
  return held && !ec && named.kind == EntryStatus::Kind::regular && named.identity.sameFileAs(held->identity);
}

// The mark of a run in `folder`: this user's own regular file with one
// name, opened as judged. Not open when there is none.
FileHandle openMark(const FolderHandle& folder) {
  std::error_code ec;
  const EntryStatus judged = folder.status(markEntry, ec);
  if (ec || judged.kind != EntryStatus::Kind::regular || judged.ownerId != processUserId() ||
      judged.linkCount != 1)
    return {};
  FileHandle mark = folder.openFile(markEntry, ec);
  return mark.isOpen() && markStillAt(folder, mark) ? std::move(mark) : FileHandle();
}

// Removes the regular files of `ownNames` in `folder`, and its mark, then
// the entry `name` of `parent` (shown as `shown`) when it is still that
// folder and now empty (rmdir takes an empty folder only, and never follows
// a link). A folder that holds anything else is left, and `folderLeft` told.
void clearAndRemove(const FolderHandle& parent, const std::string& name, const fs::path& shown,
                    const FolderHandle& folder, const PrivateTempFolder::OwnNames& ownNames,
                    const PrivateTempFolder::FolderLeft& folderLeft) {
  std::error_code ec;
  std::vector<std::string> others;
  for (const std::string& entry : folder.entryNames(ec)) {
    if (entry == markEntry) continue;
    std::error_code entryError;
    const EntryStatus status = folder.status(entry, entryError);
    if (!entryError && status.kind == EntryStatus::Kind::regular && ownNames && ownNames(entry))
      (void)folder.remove(entry, entryError);
    else
      others.push_back(entry);
  }
  (void)folder.remove(markEntry, ec);
  if (!others.empty()) {
    if (folderLeft) folderLeft(shown, others);
    return;
  }
  const EntryStatus own = folder.ownStatus(ec);
  if (ec) return;
  if (isFolderAt(parent.status(name, ec), own.identity) && !ec) parent.removeEmptyFolder(name, ec);
}

// Removes the folders "<prefix>XXXXXX" of `parent` that runs left behind:
// this user's own, as a run makes them, with a run's mark that nobody holds
// in use. Anything else at such a name stays: another user's, a link, a
// folder without the mark, one still in use.
void removeLeftBehind(const FolderHandle& parent, const fs::path& parentPath, const std::string& prefix,
                      const PrivateTempFolder::OwnNames& ownNames,
                      const PrivateTempFolder::FolderLeft& folderLeft) {
  if (!onlyThisUserRenamesIn(parent)) return;
  std::error_code ec;
  for (const std::string& name : parent.entryNames(ec)) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + randomCharacters) continue;
    std::error_code entryError;
    const EntryStatus judged = parent.status(name, entryError);
    if (entryError || judged.kind != EntryStatus::Kind::directory || judged.ownerId != processUserId() ||
        judged.permissions != runFolderBits)
      continue;
    const FolderHandle folder = parent.openFolder(name, entryError);  // a link is refused
    if (!folder.isOpen() || !isFolderAt(folder.ownStatus(entryError), judged.identity)) continue;
    // The run that made it holds its mark in use for as long as it lives.
    FileHandle mark = openMark(folder);
    if (!mark.isOpen() || !mark.lock(EntryLock::sole, entryError) || !markStillAt(folder, mark)) continue;
    clearAndRemove(parent, name, parentPath / name, folder, ownNames, folderLeft);
  }
}

}  // namespace

std::unique_ptr<PrivateTempFolder> PrivateTempFolder::make(const FolderHandle& parent,
                                                           const fs::path& parentPath,
                                                           const std::string& prefix, OwnNames ownNames,
                                                           FolderLeft folderLeft, std::error_code& ec) {
  removeLeftBehind(parent, parentPath, prefix, ownNames, folderLeft);
  for (int tries = 0; tries < maxMakeTries; ++tries) {
    const std::string name = freshName(prefix);
    if (!parent.createFolder(name, ec, runFolderBits)) {
      if (ec == std::errc::file_exists) continue;
      return nullptr;
    }
    FolderHandle held = parent.openFolder(name, ec);
    const EntryStatus own = held.isOpen() ? held.ownStatus(ec) : EntryStatus{};
    if (ec) return nullptr;
    // Anything but the folder just made, should the name have been swapped
    // meanwhile, is not this process's to use or remove.
    if (own.ownerId != processUserId() || own.permissions != runFolderBits) {
      ec = entryReplacedError();
      return nullptr;
    }
    // Marked, and in use from now on. A sweep of another run that took the
    // mark in the instant before the lock has removed the folder, or is
    // about to: that sweep finishes its job and another folder is made.
    FileHandle mark = held.createFile(markEntry, ec, markBits);
    if (!mark.isOpen()) {
      std::error_code ignored;
      (void)parent.removeEmptyFolder(name, ignored);
      return nullptr;
    }
    std::error_code lockError;
    if (!mark.lock(EntryLock::inUse, lockError)) {
      if (lockError == std::errc::resource_unavailable_try_again) continue;
      ec = lockError;
      return nullptr;
    }
    if (!markStillAt(held, mark) || !isFolderAt(parent.status(name, lockError), own.identity)) continue;
    FolderHandle heldParent = parent.duplicate(ec);
    if (!heldParent.isOpen()) return nullptr;
    return std::unique_ptr<PrivateTempFolder>(
        new PrivateTempFolder(parentPath / name, std::move(heldParent), std::move(held), std::move(mark),
                              std::move(ownNames), std::move(folderLeft)));
  }
  ec = std::make_error_code(std::errc::file_exists);
  return nullptr;
}

PrivateTempFolder::~PrivateTempFolder() {
  // The mark goes before its lock is let go (when `mark` closes, after this).
  clearAndRemove(parent, where.filename().string(), where, folder, ownNames, folderLeft);
}

}  // namespace qelp::platform
