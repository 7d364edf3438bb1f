#pragma once
// The host's standard folders for temporary and per-user data.

#include <filesystem>

namespace qelp::platform {

// The system's temporary folder: $TMPDIR as it is set (whether or not it
// exists, so that a failure to use it names it), else /tmp.
std::filesystem::path tempFolder();

// The per-user data folder: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share (the home from $HOME, else the user database); empty when
// no home folder is known.
std::filesystem::path userDataFolder();

}  // namespace qelp::platform
