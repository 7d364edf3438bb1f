#include "frontend/DataFileProbe.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "services/AppPaths.h"

namespace qelp {

namespace {

// symlink_status: a link is refused even when it points at a regular file.
bool isPlainFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() &&
         std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular;
}

std::vector<std::string> nearbyCandidates(const std::string& name) { return {"../" + name, "../../" + name}; }

// What an existing entry that is not a plain file is; empty for a plain file
// or nothing at all.
std::string refusedKind(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_type type = std::filesystem::symlink_status(path, ec).type();
  if (path.empty() || ec) return {};
  switch (type) {
    case std::filesystem::file_type::regular:
    case std::filesystem::file_type::not_found:
    case std::filesystem::file_type::none:
      return {};
    case std::filesystem::file_type::symlink:
      return "a symbolic link";
    case std::filesystem::file_type::directory:
      return "a folder";
    default:
      return "not a regular file";
  }
}

}  // namespace

std::string probeDataFile(const std::string& name, const std::vector<std::string>& candidates) {
  const std::string found = resolveDataFile(name);
  if (isPlainFile(found)) return found;
  for (const std::string& candidate : candidates) {
    if (isPlainFile(candidate)) return candidate;
  }
  return {};
}

std::string probeDataFileNearby(const std::string& name) {
  return probeDataFile(name, nearbyCandidates(name));
}

std::string refusedDataFileNearby(const std::string& name) {
  std::vector<std::string> looked = {resolveDataFile(name)};
  for (std::string& candidate : nearbyCandidates(name)) looked.push_back(std::move(candidate));
  for (const std::string& path : looked) {
    if (const std::string kind = refusedKind(path); !kind.empty()) return path + ", " + kind;
  }
  return {};
}

std::vector<std::string> dataFolderNames() {
  std::vector<std::string> names;
  for (const std::filesystem::path& folder : AppPaths::searchDirs()) {
    std::error_code ec;
    // The search's empty entry stands for the current folder.
    const std::filesystem::path shown = folder.empty() ? std::filesystem::current_path(ec) : folder;
    std::string name = ec || shown.empty() ? std::string(".") : shown.string();
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace qelp
