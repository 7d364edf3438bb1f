#pragma once
// Pushing a file's data, or a folder's entries, to the device (fsync). The
// errors come back as they are; callers decide which ones they tolerate.

#include <filesystem>
#include <system_error>

namespace qelp::platform {

// Opens the entry (following links) read-only and fsyncs it.
bool syncFile(const std::filesystem::path& path, std::error_code& ec);

// Fsyncs a folder, so that a rename or a new entry in it survives a crash.
bool syncDirectory(const std::filesystem::path& path, std::error_code& ec);

}  // namespace qelp::platform
