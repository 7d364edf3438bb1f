#pragma once
// Whether this process may add entries to a folder, asked of the file
// system without creating anything there.

#include <filesystem>
#include <system_error>

namespace qelp::platform {

// True when the process may create files in `folder` (write and search
// permission for its effective ids, on a file system mounted writable).
// False with the system's reason in `ec` (permission denied, read-only
// file system, no such folder) otherwise.
bool mayCreateFilesIn(const std::filesystem::path& folder, std::error_code& ec);

}  // namespace qelp::platform
