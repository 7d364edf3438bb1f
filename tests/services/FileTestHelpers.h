#pragma once
// Small file helpers shared by the file-writer tests.

#include <filesystem>
#include <string>
#include <vector>

#include "support/FileContents.h"

using qelp::test::readFileText;
using qelp::test::writeFileText;

// Names of the writer's temporary files left in a folder.
inline std::vector<std::string> leftoverTemps(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".qelptmp")) names.push_back(name);
  }
  return names;
}

inline std::filesystem::perms permissionsOf(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}
