/*
 * Computes the data home once, builds the ordered list of search folders from it and the program's
 * folder, and looks a data-file name up along that list. dataHome returns a test override when one
 * is stored, else a function-local static filled by computeDataHome on first call. searchDataFile
 * keeps its own static copy of searchDirs, so the first search fixes the folder list; each folder
 * goes through walkToDataFile, and a candidate flagged foreign is recorded and skipped.
 */
#include "services/AppPaths.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/ExecutablePath.h"
#include "platform/HostFolders.h"

namespace fs = std::filesystem;

namespace {

// Atomic so that a test may set or clear the override while other threads call dataHome; the
// pointee is not owned.
std::atomic<const DataHome*> dataHomeForTests{nullptr};

}  // namespace

const DataHome& AppPaths::dataHome() {
  // The override is checked before the static, so a test's home wins even after the computed one
  // exists.
  if (const DataHome* forTests = dataHomeForTests.load()) return *forTests;
  static const DataHome home = computeDataHome();
  return home;
}

void AppPaths::setDataHomeForTests(const DataHome* home) { dataHomeForTests.store(home); }

DataHome AppPaths::computeDataHome() {
  DataHome home;
  if (const char* local = std::getenv("LOCALAPPDATA"); local && local[0] != '\0')
    home.path = fs::path(local) / "QELP";
  // Derived from whether a path was set, so an empty LOCALAPPDATA falls through to the user data
  // folder.
  home.fromEnvironment = !home.path.empty();
  if (!home.fromEnvironment) {
    // A per-user folder, not one under /tmp, which every user of the host
    // shares.
    const fs::path userData = qelp::platform::userDataFolder();
    home.path = userData.empty() ? fs::path("QELP") : userData / "QELP";
  }
  return home;
}

std::vector<fs::path> AppPaths::searchDirs() {
  std::vector<fs::path> dirs;
  const DataHome& home = dataHome();
  // The two opposite checks place the data home exactly once: before the program's folders when it
  // comes from the environment, after them otherwise.
  if (home.fromEnvironment) addSearchDir(dirs, home.path);
  if (const fs::path exeDir = exeDirectory(); !exeDir.empty()) {
    addSearchDir(dirs, exeDir);
    addSearchDir(dirs, exeDir / "..");
    addSearchDir(dirs, exeDir / ".." / "share" / "QELP");
  }
  if (!home.fromEnvironment) addSearchDir(dirs, home.path);
  addSearchDir(dirs, fs::path());
  addSearchDir(dirs, "..");
  addSearchDir(dirs, fs::path("..") / "..");
  return dirs;
}

fs::path modulePath() { return qelp::platform::executablePath(); }

fs::path exeDirectory() {
  static const fs::path dir = [] {
    const fs::path program = modulePath();
    return program.empty() ? program : program.parent_path();
  }();
  return dir;
}

void addSearchDir(std::vector<fs::path>& list, const fs::path& dir) {
  fs::path entry = dir;
  if (!entry.empty()) {
    std::error_code ec;
    // weakly_canonical resolves the parts that exist, so "exe/.." and the parent folder compare
    // equal in the duplicate check below; on error the path is kept as given.
    fs::path canonical = fs::weakly_canonical(entry, ec);
    if (!ec) entry = std::move(canonical);
  }
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
}

DataFileSearch searchDataFile(const std::string& name,
                              const std::function<void()>& betweenJudgingAndOpening) {
  DataFileSearch search;
  // An empty name finds nothing rather than the first search folder.
  if (name.empty()) return search;
  const fs::path wanted(name);
  if (wanted.is_absolute()) {
    // An absolute name is opened with openNamed and never walked through the search folders.
    if (DataFile named = DataFile::openNamed(name); named.found()) search.file = std::move(named);
    return search;
  }

  // Static: the first search builds the list, and later changes to the data home do not alter it.
  static const std::vector<fs::path> dirs = AppPaths::searchDirs();
  for (const fs::path& dir : dirs) {
    DataFileWalk walk = walkToDataFile(dir, wanted, betweenJudgingAndOpening);
    if (!walk.file.found()) continue;
    // A candidate another user controls does not end the search; it is remembered and the later
    // folders are tried.
    if (walk.foreign) {
      search.passedOver.push_back(std::move(*walk.foreign));
      continue;
    }
    search.file = std::move(walk.file);
    break;
  }
  return search;
}

std::string resolveDataFile(const std::string& name) { return searchDataFile(name).file.path(); }
