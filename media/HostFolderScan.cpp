// scanHostFolder: a host folder's entries as they are served to the guest,
// so that the write-back can tell which host file each guest entry came from.

#include <algorithm>

#include "media/HostNames.h"
#include "services/Logger.h"

namespace fs = std::filesystem;

namespace qelp {

namespace {

constexpr const char* logCategory = "ProDOSVol";

// Whether a link found in the folder may be served: only links to files
// inside the served folder are; the others are counted and reported.
bool linkIsServed(const fs::directory_entry& entry, const std::string& name, const fs::path& servedRoot,
                  u64& symlinkSkips) {
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(entry.path(), ec);
  if (ec || target.empty() || !isWithinRoot(servedRoot, target)) {
    logWarn(logCategory, "skipping symlink out of the served folder: " + name);
    ++symlinkSkips;
    return false;
  }
  if (fs::is_directory(entry.path(), ec)) {
    logWarn(logCategory, "skipping symlinked folder (not served): " + name);
    ++symlinkSkips;
    return false;
  }
  return true;
}

HostEntry folderEntry(const fs::path& path, NameSet& usedNames) {
  HostEntry entry;
  entry.hostPath = path;
  entry.isDirectory = true;
  std::string name = path.filename().string();
  const bool hadDotEscape = stripDotEscape(name);
  entry.prodosName = uniqueProdosName(prodosNameForHost(name, true, hadDotEscape), usedNames, "");
  return entry;
}

HostEntry fileEntry(const fs::path& path, NameSet& usedNames) {
  HostEntry entry;
  entry.hostPath = path;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    entry.skipReason = skipUnreadable;
    entry.size = ~u64{0};
    return entry;
  }
  entry.size = size;
  if (size > largestServedFileBytes) {
    entry.skipReason = skipOversized;
    return entry;
  }
  std::string name = path.filename().string();
  entry.fileType = fileTypeFromExtension(nameExtension(name));
  entry.auxType = defaultAuxType(entry.fileType);
  const bool suffix = parseTypeSuffix(name, entry.fileType, entry.auxType);
  bool hadDotEscape = false;
  if (suffix) {
    if (name.empty()) name = "FILE";
    hadDotEscape = stripDotEscape(name);
  }
  // The extension gives the type only without a suffix; the name with its
  // extension kept is the first alternative.
  entry.prodosName = uniqueProdosName(prodosNameForHost(name, !suffix, hadDotEscape), usedNames,
                                      prodosNameForHost(name, false, hadDotEscape));
  return entry;
}

}  // namespace

std::vector<HostEntry> scanHostFolder(const fs::path& folder, const fs::path& servedRoot, u64& symlinkSkips) {
  std::vector<fs::path> kept;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end;) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    std::error_code statusError;
    const bool hidden = name.starts_with('.');
    const bool served =
        !hidden && (!entry.is_symlink(statusError) || linkIsServed(entry, name, servedRoot, symlinkSkips));
    if (served) {
      const fs::file_status status = fs::status(entry.path(), statusError);
      if (!statusError && (fs::is_regular_file(status) || fs::is_directory(status)))
        kept.push_back(entry.path());
    }
    it.increment(ec);
    if (ec) throw fs::filesystem_error("directory_iterator::operator++", folder, ec);
  }
  std::sort(kept.begin(), kept.end());

  std::vector<HostEntry> entries;
  entries.reserve(kept.size());
  NameSet usedNames;
  for (const fs::path& path : kept) {
    std::error_code statusError;
    entries.push_back(fs::is_directory(path, statusError) ? folderEntry(path, usedNames)
                                                          : fileEntry(path, usedNames));
  }
  return entries;
}

}  // namespace qelp
