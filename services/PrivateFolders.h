#pragma once
// Making a folder, and its missing parents, for the user alone.

#include <filesystem>
#include <system_error>

namespace qelp {

// Creates the folder and any missing parents, each new one readable only by
// the user (0700, less the umask); folders that already exist are left as
// they are. The
// path is walked by the one walk of write paths (services/PathWalk.h), so a
// link another user planted in a world-writable sticky folder is refused
// ("permission denied"), never followed, and nothing is made where it
// leads. False with the reason when the folder is not there at the end.
bool createPrivateFolders(const std::filesystem::path& path, std::error_code& ec);

}  // namespace qelp
