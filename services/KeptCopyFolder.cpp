#include "services/KeptCopyFolder.h"

#include <mutex>

#include "platform/FileOwner.h"
#include "services/AppPaths.h"
#include "services/ForeignDataFiles.h"
#include "services/PathWalk.h"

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
  // One walk judges each folder from the root down and makes what is
  // missing in the folder it just judged, private: nothing is made below a
  // folder another user controls, nor where another user's link leads.
  JudgedFolder judged = holdJudgedFolder(path, MissingFolders::make);
  if (judged.foreign) {
    warnForeignDataHomeOnce(path, *judged.foreign);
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
