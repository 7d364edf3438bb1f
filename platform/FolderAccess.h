#pragma once
// Whether this process may add entries to a folder, or write a file, asked
// of the file system without creating or opening anything; and how long a
// name the folder takes.

#include <cstddef>
#include <filesystem>
#include <system_error>

namespace qelp::platform {

// True when the process may create files in `folder` (write and search
// permission for its effective ids, on a file system mounted writable).
// False with the system's reason in `ec` (permission denied, read-only
// file system, no such folder) otherwise.
bool mayCreateFilesIn(const std::filesystem::path& folder, std::error_code& ec);

// True when the process may write into the existing entry `path` (links
// followed): write permission for its effective ids, on a file system
// mounted writable. False with the system's reason otherwise.
bool mayWriteInto(const std::filesystem::path& path, std::error_code& ec);

// The longest name, in bytes, that the file system holding `folder` takes
// for one entry (NAME_MAX, 255 on Linux file systems, when it cannot say).
std::size_t maxNameBytesIn(const std::filesystem::path& folder);

}  // namespace qelp::platform
