#include "frontend/DataFileProbe.h"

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
  return probeDataFile(name, {"../" + name, "../../" + name});
}

}  // namespace qelp
