#pragma once
// Data files that another user of the host controls.
//
// The data-folder search also looks in places other users share: run from
// /tmp/work, the current folder's parent is /tmp, where anyone may put a
// roms/apple2.rom or a disks_5.4/dos33_master.dsk, and the machine would
// then boot their code with this user's disks mounted. So, as ssh and git
// treat files another user controls, the search passes over a candidate
// when the file, or a folder from the search folder down to it, belongs to
// a user who is neither the user this process acts as nor root; a link on
// the way counts by its own owner and by the owner of what it leads to.
// Files the user or root put there are taken as before. Only
// warnPassedOver logs.
//
// What is judged is what is read. The walk holds the search folder once,
// judges the folder it holds (whatever its path names later, or the
// folders above it), and goes down one name at a time from the folder it
// holds, judging each entry it holds and following a link only once it is
// judged; the file it opens at the end is the entry it judged, and the
// caller reads that open file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "services/DataFile.h"
#include "services/PathWalk.h"

// A candidate the search passed over, and why.
struct ForeignDataFile {
  std::filesystem::path candidate;  // the data file the search would have taken
  std::filesystem::path owned;      // what the other user owns: the file itself or a folder on the way
  bool throughLink = false;         // `owned` is a link, and the other user owns what it leads to
  unsigned ownerId = 0;             // that user's id
};

// What a walk from a search folder down to a data file found.
struct DataFileWalk {
  DataFile file;  // what the name names; open only when no other user controls the way
  std::optional<ForeignDataFile> foreign;  // the first entry on the way that another user controls
};

// Walks from `folder` (empty: the current folder) down to `folder`/`name`
// (`name` relative), judging every entry on the way, and opens the regular
// file found there unless another user controls the way. Nothing found
// (and nothing foreign) when a part does not exist. The file is named
// `folder`/`name` (`name` alone for the current folder).
// `betweenJudgingAndOpening` runs once everything is judged, just before
// the file is opened: a seam for tests that change the tree there.
DataFileWalk walkToDataFile(const std::filesystem::path& folder, const std::filesystem::path& name,
                            const std::function<void()>& betweenJudgingAndOpening = {});

// The first entry, walking from `folder` (empty: the current folder) down
// to `folder`/`name`, that belongs to a user who is neither this process's
// user nor root; empty when there is none, or when `folder`/`name` does not
// exist. `name` is relative. Nothing is opened.
std::optional<ForeignDataFile> foreignEntryOnTheWay(const std::filesystem::path& folder,
                                                    const std::filesystem::path& name);

// The same walk from `folder`, a folder held (and judged) already, named
// `shownFolder` in the file's name and in what the walk finds: what is
// opened is below the very folder held, whatever its path names by now.
DataFileWalk walkToDataFileIn(const qelp::platform::HeldEntry& folder,
                              const std::filesystem::path& shownFolder, const std::filesystem::path& name,
                              const std::function<void()>& betweenJudgingAndOpening = {});

// A folder held where it was judged, from the root down.
struct JudgedFolder {
  qelp::platform::HeldEntry folder;        // held when no other user controls the way
  std::optional<ForeignDataFile> foreign;  // the first entry on the way that another user controls
  std::error_code error;                   // why it could not be held (no such folder...)
};

// Walks from the root folder down to `path` (made absolute, with "." and
// ".." taken out as written), judging every entry on the way, and holds the
// folder it ends at: the folder a program goes on using (the media cache,
// the temporary folder) is then the one judged, whatever its path, or a
// folder above it, names later. `foreign` is the first entry on the way that
// belongs to a user who is neither this process's user nor root (its
// candidate `path`), and then nothing is held: another user who owns a
// folder on the way could swap what lies below it at any time. With
// MissingFolders::make a folder missing on the way, or at the end, is made
// private (0700) in the folder the walk holds, once that is judged, and
// then judged itself: nothing is made below a folder another user
// controls, nor where another user's link leads.
JudgedFolder holdJudgedFolder(const std::filesystem::path& path,
                              qelp::MissingFolders missing = qelp::MissingFolders::fail);

// Says once in a run, when it first needs a folder of its data home
// (services/AppPaths.h) at `wanted`, that the way there is another user's
// (`foreign`), so that nothing is made or kept there, and how to give the
// run a data home of its own.
void warnForeignDataHomeOnce(const std::filesystem::path& wanted, const ForeignDataFile& foreign);

// "<owned> belongs to nobody, user 65534" ("the folder <owned> ..." for a
// folder on the way to the candidate, "what the link <owned> leads to ..."
// for a link), escaped.
std::string ownerOnTheWayText(const ForeignDataFile& file);

// One line for the user: the candidates passed over and why, escaped, and
// how to take one all the same: `option` (such as "--rom") can name it, or,
// for a file no option names (empty `option`), a copy in `ownFolder`.
std::string passedOverText(const std::vector<ForeignDataFile>& passedOver, const std::string& option,
                           const std::filesystem::path& ownFolder);

// Logs passedOverText as one WARN line under the data file's `name`, with
// the data home's folder for `name` as the place for a copy; nothing when
// nothing was passed over.
void warnPassedOver(const std::string& name, const std::vector<ForeignDataFile>& passedOver,
                    const std::string& option);
