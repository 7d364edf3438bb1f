#include "services/StaleTemporaries.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "platform/FileOwner.h"
#include "platform/FolderTurn.h"
#include "services/TemporaryFile.h"

namespace qelp {

namespace {

using platform::EntryStatus;
using platform::FolderHandle;

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isFileAt(const EntryStatus& entry, const platform::FileIdentity& file) {
  return entry.kind == EntryStatus::Kind::regular && entry.identity.sameFileAs(file);
}

// Removes the temporary files left behind in `folder` whose base `wanted`
// accepts (given the base and the length of the suffix after it).
template <typename Wanted>
std::vector<std::string> removeLeftBehind(const FolderHandle& folder, Wanted wanted) {
  std::vector<std::string> removed;
  // Only in the folder's turn: a run of this program between its exchange
  // and its check or undo may have another run's file, or the file it
  // replaces, at its temporary name. A folder whose turn another has now is
  // swept by a later run; one that lends no turn is never swept.
  std::error_code ec;
  const platform::FolderTurn turn = platform::FolderTurn::takeIfFree(folder, ec);
  if (!turn.isHeld()) return removed;
  for (const std::string& entry : folder.entryNames(ec)) {
    const std::string_view base = temporaryNameBase(entry);
    if (base.empty() || !wanted(base, entry.size() - base.size())) continue;
    if (removeWhenLeftBehind(folder, entry)) removed.push_back(entry);
  }
  return removed;
}

}  // namespace

std::string_view temporaryNameBase(std::string_view entry) {
  constexpr std::string_view ending = ".qelptmp";
  if (!entry.ends_with(ending)) return {};
  const std::string_view body = entry.substr(0, entry.size() - ending.size());
  const std::size_t dash = body.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return {};
  const std::size_t dot = body.rfind('.', dash - 1);
  if (dot == std::string_view::npos) return {};
  if (!allDigits(body.substr(dot + 1, dash - dot - 1)) || !allDigits(body.substr(dash + 1))) return {};
  return body.substr(0, dot);
}

bool removeWhenLeftBehind(const FolderHandle& folder, const std::string& entry) {
  std::error_code ec;
  const EntryStatus judged = folder.status(entry, ec);
  // In a folder others may add to, another user's file may carry such a
  // name: only this user's own are ever ours to remove. A temporary file
  // has one name: a second name of another file is no leftover of ours.
  if (ec || judged.kind != EntryStatus::Kind::regular || judged.ownerId != platform::processUserId() ||
      judged.linkCount != 1)
    return false;
  platform::FileHandle file = folder.openFile(entry, ec);
  if (!file.isOpen()) return false;
  const std::optional<platform::FileStatus> opened = file.status(ec);
  if (!opened || !opened->identity.sameFileAs(judged.identity)) return false;
  // Its writer holds the in-use lock for as long as it writes: the sole
  // lock is ours only when nobody does. A writer that made the file a
  // moment ago and finds it locked so takes another name.
  if (!file.lock(platform::EntryLock::sole, ec)) return false;
  if (!isFileAt(folder.status(entry, ec), judged.identity) || ec) return false;
  return folder.remove(entry, ec);
}

std::vector<std::string> removeStaleTemporariesOf(const FolderHandle& folder, const std::string& name) {
  const std::size_t limit = folder.maxNameBytes();
  return removeLeftBehind(folder, [&](std::string_view base, std::size_t suffixBytes) {
    return base == temporaryBaseName(name, suffixBytes, limit);
  });
}

std::vector<std::string> removeStaleTemporariesOfCopies(const FolderHandle& folder, const std::string& name) {
  const std::string guestCopies = std::filesystem::path(name).stem().string() + ".guest-";
  const std::string recoveryCopies = name + ".recovered";
  return removeLeftBehind(folder, [&](std::string_view base, std::size_t) {
    return base.starts_with(guestCopies) || base.starts_with(recoveryCopies);
  });
}

std::vector<std::string> removeStaleTemporariesIn(const FolderHandle& folder) {
  return removeLeftBehind(folder, [](std::string_view, std::size_t) { return true; });
}

}  // namespace qelp
