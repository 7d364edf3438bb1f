#pragma once
// The temporary files ("<name>.<pid>-<n>.qelptmp", services/TemporaryFile.h)
// that writers left behind when they ended in the middle of a write, killed
// say. A writer holds the in-use lock of its temporary file from the moment
// it makes it (platform/Descriptor.h), so one is left behind when it is a
// regular file of this user's own, with no other name, that nobody holds
// that lock on. The
// process id in its name plays no part: a process of another PID namespace
// (a container sharing the folder) may be writing it, and ids are reused.
//
// A sweep takes its folder's turn (platform/FolderTurn.h), never waiting
// for it, so it never comes between a writer's exchange and its check or
// undo, when another run's file may sit at a temporary name for a moment;
// a folder that lends no turn is not swept.
//
// Nothing is removed by a name that another program could have changed
// between the judgement and the removal: the file is locked through a
// descriptor and its name removed only while it still holds that file.

#include <string>
#include <string_view>
#include <vector>

#include "platform/FolderHandle.h"

namespace qelp {

// The name a temporary file "<base>.<pid>-<n>.qelptmp" was made for (its
// base, as cut to fit), or empty when `entry` is no such name.
[[nodiscard]] std::string_view temporaryNameBase(std::string_view entry);

// Removes the entry `entry` of `folder` when it is a temporary file left
// behind (see above); true when it was removed.
bool removeWhenLeftBehind(const platform::FolderHandle& folder, const std::string& entry);

// Removes the temporary files left behind beside the entry `name` of
// `folder` (with the base cut as a temporary name of it is cut). Returns
// the names removed.
std::vector<std::string> removeStaleTemporariesOf(const platform::FolderHandle& folder,
                                                  const std::string& name);

// Removes the temporary files left behind of the copies a save makes beside
// the image `name` of `folder`: its guest copies ("<stem>.guest-...") and
// recovery copies ("<name>.recovered..."), written whole before they take
// their names, so that a run killed while it wrote one leaves nothing for
// good. Returns the names removed.
std::vector<std::string> removeStaleTemporariesOfCopies(const platform::FolderHandle& folder,
                                                        const std::string& name);

// Removes every temporary file left behind in `folder` (not below it),
// whatever its target. Returns the names removed.
std::vector<std::string> removeStaleTemporariesIn(const platform::FolderHandle& folder);

}  // namespace qelp
