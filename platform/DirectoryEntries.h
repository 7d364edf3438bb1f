#pragma once
// Operations on one directory entry that never follow a symbolic link at
// the entry itself: rename over an existing name, unlink, link count and a
// change of permission bits.

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace qelp::platform {

// rename(2): atomically puts `from` in place of `to`, replacing a file there.
bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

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
