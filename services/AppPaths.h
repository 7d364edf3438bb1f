#pragma once
// Where the program finds its data files (ROM images, boot PROMs, card
// firmware, the default disk) and keeps its per-user data (the media cache).
//
// A relative name such as "roms/apple2.rom" is looked up, first hit wins, in:
//   1. the data home, when it comes from LOCALAPPDATA;
//   2. the program's folder, its parent, and the parent's share/QELP;
//   3. the data home, when it does not come from LOCALAPPDATA;
//   4. the current folder, its parent and its grandparent.
// A candidate another user controls is passed over (ForeignDataFiles.h).
// The data home, the program's folder and this list are computed once, on
// first use, and never change afterwards. Nothing here logs, and nothing
// here makes a folder: the data home's folders are made by what writes
// there, in the one walk that judges and holds them (services/
// DataHomeFolder.h), so no run makes a folder in a folder another user
// controls, or where another user's link leads.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "services/DataFile.h"
#include "services/ForeignDataFiles.h"

struct DataHome {
  std::filesystem::path path;    // the per-user data folder
  bool fromEnvironment = false;  // true when the path came from LOCALAPPDATA
};

class AppPaths {
 public:
  // The data home, computed on first use (or the one a test set).
  static const DataHome& dataHome();
  static std::filesystem::path dataHomePath() { return dataHome().path; }

  // $LOCALAPPDATA/QELP when that variable is set and not empty; otherwise
  // QELP in the user's private data folder ($XDG_DATA_HOME, else
  // ~/.local/share), or the relative "QELP" when there is none. The path
  // only: nothing is made.
  static DataHome computeDataHome();

  // Sets the data home of this process for its tests (null: the one
  // computed again); the test keeps `home` alive while it is set.
  static void setDataHomeForTests(const DataHome* home);

  // The search folders in order, canonical and without duplicates; an empty
  // entry stands for the current folder.
  static std::vector<std::filesystem::path> searchDirs();
};

// The running program's path; empty when it cannot be read.
std::filesystem::path modulePath();

// The running program's folder, computed once; empty when unknown.
std::filesystem::path exeDirectory();

// Appends `dir` (made canonical when it can be) unless the list holds it.
void addSearchDir(std::vector<std::filesystem::path>& list, const std::filesystem::path& dir);

// What the search found for a name, and what it passed over on the way.
struct DataFileSearch {
  DataFile file;                            // the answer, open when a regular file; not found when none
  std::vector<ForeignDataFile> passedOver;  // earlier candidates that another user controls
};

// The first existing entry (a folder counts) for a relative name along the
// search folders that no other user controls, or an absolute name when it
// exists (taken as given); else nothing found. What was judged is what is
// opened (ForeignDataFiles.h): callers read the open file, never the name.
// `betweenJudgingAndOpening` is walkToDataFile's seam for tests.
DataFileSearch searchDataFile(const std::string& name,
                              const std::function<void()>& betweenJudgingAndOpening = {});

// The name searchDataFile's answer was found under; empty when none.
std::string resolveDataFile(const std::string& name);
