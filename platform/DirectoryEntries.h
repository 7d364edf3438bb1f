#pragma once
// Operations on one directory entry that never follow a symbolic link at
// the entry itself: rename over an existing name or only to a free one,
// unlink, link count and a change of permission bits.

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace qelp::platform {

// rename(2): atomically puts `from` in place of `to`, replacing a file there.
bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// Moves `from` to `to` only when no entry named `to` exists, in one step
// (renameat2 with RENAME_NOREPLACE), so an entry that appears at `to`
// meanwhile is never replaced; fails with "file exists" then. File systems
// without that flag get link and unlink, which keep the same guarantee.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// renameNoReplace with each name relative to an open folder descriptor
// (AT_FDCWD for the current folder).
bool renameNoReplaceAt(int fromFolder, const std::filesystem::path& from, int toFolder,
                       const std::filesystem::path& to, std::error_code& ec);

// Swaps the two entries, each relative to an open folder descriptor, in one
// step (renameat2 with RENAME_EXCHANGE); fails with "not supported" where the
// file system cannot, changing nothing.
bool exchangeEntriesAt(int folderA, const std::filesystem::path& a, int folderB,
                       const std::filesystem::path& b, std::error_code& ec);

// Removes one name (a file, a link, a FIFO...), never a folder and never the
// file a link points to.
bool removeEntry(const std::filesystem::path& path, std::error_code& ec);

// The entry's hard-link count (lstat); 0 with `ec` set when it cannot be read.
std::uint64_t linkCount(const std::filesystem::path& path, std::error_code& ec);

// Sets the permission bits of the entry; fails on a symbolic link instead of
// changing the file it points to.
bool setPermissionsNoFollow(const std::filesystem::path& path, std::filesystem::perms permissions,
                            std::error_code& ec);

}  // namespace qelp::platform
