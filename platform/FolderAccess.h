#pragma once
// Whether this process may write a file, asked of the file system without
// opening anything. (Whether it may add entries to a folder is asked of the
// folder's handle: FolderHandle::mayChangeEntries.)

#include <filesystem>
#include <system_error>

namespace qelp::platform {

// True when the process may write into the existing entry `path` (links
// followed): write permission for its effective ids, on a file system
// mounted writable. False with the system's reason otherwise.
bool mayWriteInto(const std::filesystem::path& path, std::error_code& ec);

}  // namespace qelp::platform
