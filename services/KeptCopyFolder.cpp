#include "services/KeptCopyFolder.h"

#include <mutex>

#include "platform/FileOwner.h"
#include "services/AppPaths.h"
#include "services/ForeignDataFiles.h"
#include "services/PrivateFolders.h"

namespace qelp {

namespace {

namespace fs = std::filesystem;

std::mutex pathMutex;
fs::path pathForTests;  // empty: the data home's

fs::path keptCopyFolderPath() {
  {
    std::lock_guard lock(pathMutex);
    if (!pathForTests.empty()) return pathForTests;
  }
  return AppPaths::dataHomePath() / "kept";
}

constexpr fs::perms othersMayWrite = fs::perms::group_write | fs::perms::others_write;

}  // namespace

KeptCopyFolder openKeptCopyFolder(std::error_code& ec) {
  KeptCopyFolder kept;
  const fs::path path = keptCopyFolderPath();
  // Nothing is made below a folder another user controls: the folders that
  // exist are judged first, and the walk judges again what was made.
  JudgedFolder judged = holdJudgedFolder(path);
  if (!judged.foreign && !judged.folder.isHeld() && judged.error == std::errc::no_such_file_or_directory) {
    if (!createPrivateFolders(path, ec)) return kept;
    judged = holdJudgedFolder(path);
  }
  if (judged.foreign) {
    ec = std::make_error_code(std::errc::permission_denied);
    return kept;
  }
  if (!judged.folder.isHeld()) {
    ec = judged.error;
    return kept;
  }
  platform::FolderHandle folder = judged.folder.openFolder(ec);
  if (!folder.isOpen()) return kept;
  const platform::EntryStatus own = folder.ownStatus(ec);
  if (ec) return kept;
  if (own.ownerId != platform::processUserId() || (own.permissions & othersMayWrite) != fs::perms::none) {
    ec = std::make_error_code(std::errc::permission_denied);
    return kept;
  }
  kept.folder = std::move(folder);
  kept.shown = path;
  return kept;
}

void setKeptCopyFolderForTests(const fs::path& path) {
  std::lock_guard lock(pathMutex);
  pathForTests = path;
}

}  // namespace qelp
