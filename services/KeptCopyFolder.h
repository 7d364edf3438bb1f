#pragma once
// Where an output's bytes are kept when no name beside its target can hold
// them: its folder became read-only, another user took every kept name, or
// the file system refuses a name that long. A kept copy never lies at a
// temporary file's name, which a later run would sweep as a killed run's
// leftover; it goes to "kept" in the data home (services/AppPaths.h).
//
// That folder, and the data home's folders on the way to it, are judged as
// the media cache is, from the root down, by the one walk that holds them
// and makes the missing ones private (0700), each in the folder it just
// judged: no folder on the way may belong to a user who is neither this
// user nor root (the run then says so once, and keeps nothing there), a
// link another user planted is not followed, and the folder itself must be
// this user's own, with no write permission for anyone else, so nobody
// else may add or rename anything in it. Nothing is made before a copy is
// to be kept.

#include <filesystem>
#include <system_error>

#include "platform/FolderHandle.h"

namespace qelp {

struct KeptCopyFolder {
  platform::FolderHandle folder;  // open when it may hold a kept copy
  std::filesystem::path shown;    // the folder as messages name it
};

// The folder, made when missing and judged (see above). Not open, with the
// reason, when it cannot be made, held or trusted.
[[nodiscard]] KeptCopyFolder openKeptCopyFolder(std::error_code& ec);

// Sets the folder's path for the tests of this process (empty: "kept" in
// the data home again).
void setKeptCopyFolderForTests(const std::filesystem::path& path);

}  // namespace qelp
