#include "frontend/DataFileProbe.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "services/AppPaths.h"

namespace qelp {

namespace {

// A regular file under the name itself (a link there is refused even when
// it leads to one).
bool isPlainFile(const DataFile& file) {
  return file.kind() == DataFile::Kind::regular && !file.reachedThroughLink();
}

std::vector<std::string> nearbyCandidates(const std::string& name) { return {"../" + name, "../../" + name}; }

// The candidate "<folder>/<name>" (else its parent and file name) walked to
// from the folder it is looked up in.
DataFileWalk walkToCandidate(const std::string& candidate, const std::string& name) {
  if (candidate.size() > name.size() + 1 && candidate.ends_with("/" + name))
    return walkToDataFile(candidate.substr(0, candidate.size() - name.size() - 1), name);
  const std::filesystem::path path(candidate);
  return walkToDataFile(path.parent_path(), path.filename());
}

// Another user controls the candidate: the way from the folder it was
// looked up in to it holds an entry of theirs.
std::optional<ForeignDataFile> foreignCandidate(const std::string& candidate, const std::string& name) {
  if (candidate.size() > name.size() + 1 && candidate.ends_with("/" + name))
    return foreignEntryOnTheWay(candidate.substr(0, candidate.size() - name.size() - 1), name);
  const std::filesystem::path path(candidate);
  return foreignEntryOnTheWay(path.parent_path(), path.filename());
}

// The same file whichever way it was reached ("../roms/x" and "/tmp/roms/x").
std::filesystem::path sameFileKey(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::weakly_canonical(
      path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(), ec);
  return ec ? path : folder / path.filename();
}

void addPassedOver(std::vector<ForeignDataFile>& list, ForeignDataFile file) {
  const std::filesystem::path key = sameFileKey(file.candidate);
  for (const ForeignDataFile& known : list)
    if (sameFileKey(known.candidate) == key) return;
  list.push_back(std::move(file));
}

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

DataFile probeDataFile(const std::string& name, const std::vector<std::string>& candidates,
                       const std::string& option) {
  DataFileSearch search = searchDataFile(name);
  std::vector<ForeignDataFile> passedOver;
  for (ForeignDataFile& file : search.passedOver) addPassedOver(passedOver, std::move(file));
  DataFile found;
  if (isPlainFile(search.file)) found = std::move(search.file);
  for (size_t i = 0; !found.found() && i < candidates.size(); ++i) {
    DataFileWalk walk = walkToCandidate(candidates[i], name);
    if (!isPlainFile(walk.file)) continue;
    if (walk.foreign) {
      addPassedOver(passedOver, std::move(*walk.foreign));
      continue;
    }
    found = std::move(walk.file);
  }
  warnPassedOver(name, passedOver, option);
  return found;
}

DataFile probeDataFileNearby(const std::string& name, const std::string& option) {
  return probeDataFile(name, nearbyCandidates(name), option);
}

std::string refusedDataFileNearby(const std::string& name) {
  std::vector<std::string> looked = {resolveDataFile(name)};
  for (std::string& candidate : nearbyCandidates(name)) {
    if (!foreignCandidate(candidate, name)) looked.push_back(std::move(candidate));
  }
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
