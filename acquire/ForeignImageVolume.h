#pragma once
// The ProDOS data volume that holds a ShrinkIt archive's files in their
// folders. Archive names become ProDOS names (toProdosName), made unique
// with ".2", ".3", ... where two land on one path; archive folders whose
// names differ only in letter case share one ProDOS folder. More than 51
// distinct top-level names (what the volume directory holds) go into one
// folder named like the volume. Sizes of 280, 1600, 4096, 8192, 16384,
// 32768 and 65535 blocks are tried in turn, the next only when the editor
// says exactly "disk full"; only a 280-block volume gets the boot code that
// prints NOT A STARTUP DISK.

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "acquire/NufxArchive.h"
#include "acquire/ProdosVolume.h"

// What one attempt at one volume size keeps.
struct ProdosVolumeBuild {
  ProdosVolume volume;
  std::set<std::string> usedPaths;                                // files and folders, byte for byte
  std::unordered_map<std::string, std::string> folders;           // folder key -> its ProDOS path
  std::map<std::pair<std::string, std::string>, u32> nextSuffix;  // (parent, leaf) -> first suffix not tried
  bool diskFull = false;
};

// The path for `leaf` in `parent` that no file or folder took yet; it is
// marked used.
std::string prodosPathForArchiveName(ProdosVolumeBuild& build, const std::string& parent,
                                     const std::string& leaf);

// Creates the folders of the first `count` archive path components that do
// not exist yet; `parentPath` receives the ProDOS path reached.
[[nodiscard]] bool makeProdosDirectories(ProdosVolumeBuild& build, const std::vector<std::string>& components,
                                         size_t count, std::string& parentPath, std::string& error);

// One attempt at `blocks` blocks; `diskFull` tells a full volume from other
// failures.
[[nodiscard]] bool buildProdosDataVolume(const std::vector<const NufxEntry*>& records, u32 blocks,
                                         const std::string& volumeName, const std::string& topFolder,
                                         std::vector<u8>& image, bool& diskFull, std::string& error);

// The top-folder decision and the sizes tried in turn.
[[nodiscard]] bool buildDataVolumeOfFittingSize(const std::vector<const NufxEntry*>& records,
                                                const std::string& volumeName, std::vector<u8>& image,
                                                std::string& error);
