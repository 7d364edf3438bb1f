#pragma once
// Whole files read into memory and written from it, for building fixtures
// and checking what a program left behind.

#include <filesystem>
#include <string>
#include <vector>

#include "services/Types.h"

namespace qelp::test {

// The file's bytes; empty when it cannot be read.
std::vector<u8> readFileBytes(const std::filesystem::path& path);
std::string readFileText(const std::filesystem::path& path);

// Creates or replaces the file.
void writeFileBytes(const std::filesystem::path& path, const std::vector<u8>& bytes);
void writeFileText(const std::filesystem::path& path, const std::string& text);

}  // namespace qelp::test
