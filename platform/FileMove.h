#pragma once
// Moving a file into place without ever replacing what is there.

#include <filesystem>
#include <system_error>

namespace qelp::platform {

// Renames `from` to `to` only when no entry exists at `to` (a dangling link
// counts as one); fails with "file exists" otherwise, leaving both as they
// were. The folder of `to` is then flushed as far as the file system allows,
// so the new name survives a crash.
bool moveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::error_code& ec);

}  // namespace qelp::platform
