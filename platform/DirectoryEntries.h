#pragma once
// Operations on directory entries that never follow a symbolic link at the
// entry itself: a rename only to a free name and a swap of two entries,
// both relative to open folders (FolderHandle's).

#include <filesystem>
#include <system_error>

namespace qelp::platform {

// Moves `from` to `to`, each relative to an open folder descriptor, only
// when no entry named `to` exists, in one step (renameat2 with
// RENAME_NOREPLACE), so an entry that appears at `to` meanwhile is never
// replaced; fails with "file exists" then. File systems without that flag
// get link and unlink, which keep the same guarantee.
bool renameNoReplaceAt(int fromFolder, const std::filesystem::path& from, int toFolder,
                       const std::filesystem::path& to, std::error_code& ec);

// Swaps the two entries, each relative to an open folder descriptor, in one
// step (renameat2 with RENAME_EXCHANGE); fails with "not supported" where the
// file system cannot, changing nothing.
bool exchangeEntriesAt(int folderA, const std::filesystem::path& a, int folderB,
                       const std::filesystem::path& b, std::error_code& ec);

// Makes every rename above in the process behave as on a file system that
// has neither flag (the system's answer is "invalid argument"), so tests
// reach the ways the writers go there; false puts the flags back.
void refuseRenameFlagsForTests(bool refuse);

}  // namespace qelp::platform
