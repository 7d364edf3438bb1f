#pragma once
// The path of the running program.

#include <filesystem>

namespace qelp::platform {

// The running executable's absolute path (from /proc/self/exe); empty when it
// cannot be read.
std::filesystem::path executablePath();

}  // namespace qelp::platform
