/*
 * Builds the ProDOS data volume for a ShrinkIt archive's files. buildDataVolumeOfFittingSize picks
 * the top folder and walks the sizes. Each buildProdosDataVolume call starts a fresh
 * ProdosVolumeBuild, creates each record's folders through makeProdosDirectories, then writes the
 * file under a path that prodosPathForArchiveName makes unique. The used paths, folder keys and
 * suffix counters live in that build, so they are shared by all three and last for one size
 * attempt only.
 */
#include "acquire/ForeignImageVolume.h"

#include <algorithm>
#include <array>

#include "acquire/ForeignImageConverter.h"
#include "media/ProdosLayout.h"

namespace {

constexpr std::array<u32, 7> volumeSizes = {280, 1600, 4096, 8192, 16384, 32768, 65535};
constexpr u32 bootableSize = 280;                  // gets the no-startup boot code
constexpr size_t mostTopLevelNames = 51;           // what the volume directory holds
// A full volume is recognised only by this exact error text; any other text ends the search over
// sizes.
constexpr const char* diskFullText = "disk full";  // the editor's text for a full volume

// Lower-casing builds the folder keys, so folders named "Games" and "GAMES" meet in one ProDOS
// folder.
std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The archive path's components ("FILE" for none), behind the top folder.
std::vector<std::string> componentsOf(const std::string& name, const std::string& topFolder) {
  std::vector<std::string> components;
  if (!topFolder.empty()) components.push_back(topFolder);
  size_t start = 0;
  // The added '/' closes the last component, and empty components from "//" or a leading '/' are
  // skipped: "a//b/" gives a and b.
  const std::string path = name + "/";
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
    if (slash > start) components.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (components.size() == (topFolder.empty() ? 0u : 1u)) components.push_back("FILE");
  return components;
}

std::string joinPath(const std::string& parent, const std::string& leaf) {
  return parent.empty() ? leaf : parent + "/" + leaf;
}

}  // namespace

std::string prodosPathForArchiveName(ProdosVolumeBuild& build, const std::string& parent,
                                     const std::string& leaf) {
  std::string candidate = joinPath(parent, leaf);
  if (build.usedPaths.insert(candidate).second) return candidate;
  // Every suffix below the remembered one is taken already (paths never
  // leave the set), so the search goes on from there: the same choice as
  // trying from ".2" each time, without going over the taken ones again.
  u32& suffix = build.nextSuffix.try_emplace({parent, leaf}, 2).first->second;
  for (;; ++suffix) {
    std::string tail = ".";
    tail += std::to_string(suffix);
    // The leaf keeps maxNameLength minus the suffix's length in characters, so ".2" costs two
    // characters and ".10" three.
    const size_t keep = tail.size() < prodos::maxNameLength ? prodos::maxNameLength - tail.size() : 0;
    candidate = joinPath(parent, leaf.substr(0, keep) + tail);
    if (build.usedPaths.insert(candidate).second) {
      // The counter moves past the suffix just taken, so the next clash on the same parent and
      // leaf starts one higher.
      ++suffix;
      return candidate;
    }
  }
}

bool makeProdosDirectories(ProdosVolumeBuild& build, const std::vector<std::string>& components, size_t count,
                           std::string& parentPath, std::string& error) {
  std::string key;
  std::string path;
  for (size_t i = 0; i < count; ++i) {
    key += '/';
    key += lowerAscii(components[i]);
    if (const auto known = build.folders.find(key); known != build.folders.end()) {
      path = known->second;
      continue;
    }
    // A folder whose name a file already took also gets a suffix, since files and folders share
    // usedPaths.
    path = prodosPathForArchiveName(build, path, toProdosName(components[i]));
    if (!build.volume.makeDirectory(path, error)) {
      build.diskFull = error == diskFullText;
      return false;
    }
    build.folders.emplace(key, path);
  }
  parentPath = path;
  return true;
}

bool buildProdosDataVolume(const std::vector<const NufxEntry*>& records, u32 blocks,
                           const std::string& volumeName, const std::string& topFolder,
                           std::vector<u8>& image, bool& diskFull, std::string& error) {
  diskFull = false;
  ProdosVolumeBuild build;
  std::vector<u8> formatted = ProdosVolume::format(blocks, volumeName, error, 0, 0);
  if (formatted.empty() || !build.volume.open(std::move(formatted), error)) return false;

  for (const NufxEntry* record : records) {
    const std::vector<std::string> components = componentsOf(record->name, topFolder);
    // A folder record creates all its components; a file record creates all but the last, which is
    // its own name.
    const size_t folderCount = record->isDirectory ? components.size() : components.size() - 1;
    std::string parent;
    if (!makeProdosDirectories(build, components, folderCount, parent, error)) {
      diskFull = build.diskFull;
      return false;
    }
    if (record->isDirectory) continue;
    const std::string path = prodosPathForArchiveName(build, parent, toProdosName(components.back()));
    if (!build.volume.writeFile(path, static_cast<u8>(record->fileType), static_cast<u16>(record->extraType),
                                record->data, error)) {
      diskFull = error == diskFullText;
      return false;
    }
  }

  image = build.volume.takeImage();
  // The boot code overwrites the image's first bytes, and only at the 280-block size.
  if (blocks == bootableSize) {
    const std::vector<u8> bootCode = noStartupBootCode();
    std::copy(bootCode.begin(), bootCode.end(), image.begin());
  }
  return true;
}

bool buildDataVolumeOfFittingSize(const std::vector<const NufxEntry*>& records, const std::string& volumeName,
                                  std::vector<u8>& image, std::string& error) {
  std::set<std::string> topLevelNames;
  for (const NufxEntry* record : records)
    topLevelNames.insert(toProdosName(std::string_view(record->name).substr(0, record->name.find('/'))));
  // Past 51 names every record goes under one folder named like the volume, which componentsOf
  // then puts first in each path.
  const std::string topFolder = topLevelNames.size() > mostTopLevelNames ? volumeName : std::string();

  for (const u32 blocks : volumeSizes) {
    bool diskFull = false;
    if (buildProdosDataVolume(records, blocks, volumeName, topFolder, image, diskFull, error)) return true;
    // Any failure other than a full disk stops at once with that attempt's error.
    if (!diskFull) return false;
  }
  error = "the archive's files do not fit on a ProDOS volume";
  return false;
}
