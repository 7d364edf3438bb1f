#pragma once
// --symbols: names for the instruction trace and the profile, read from a
// symbol file ("name = $0800" lines) or from a cc65 debug file.

#include <cstdio>
#include <string>

#include "control/SymbolTable.h"

namespace qelp {

inline constexpr size_t cc65DebugFileLimitBytes = 64u * 1024 * 1024;  // larger debug files are refused

// Reads the file into `table`. A name ending in ".dbg" (any case) is read as
// a cc65 debug file. Prints "[QELP headless] N symbols from PATH" on success
// and "--symbols PATH: reason" on failure, both to `err`.
[[nodiscard]] bool loadSymbolsOption(const std::string& path, SymbolTable& table, std::FILE* err);

}  // namespace qelp
