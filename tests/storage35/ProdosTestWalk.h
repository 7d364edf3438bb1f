#pragma once
// A small ProDOS directory reader for the tests: the volume name and the
// entries of a directory, read block by block through a callback.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/Types.h"

namespace qelp::test {

using BlockReader = std::function<bool(unsigned block, u8* out)>;

struct ProdosEntry {
  std::string name;
  int storageType = 0;  // 1-3 files, $D a folder
  unsigned keyBlock = 0;
  u32 endOfFile = 0;
};

// The volume's name from its key block (block 2); empty when unreadable.
std::string prodosVolumeName(const BlockReader& read);
// The live entries of the directory whose key block is `keyBlock`.
std::vector<ProdosEntry> prodosDirectory(const BlockReader& read, unsigned keyBlock = 2);
// The entry at a path like "SYSTEM/P8", folders walked from the volume.
std::optional<ProdosEntry> prodosFind(const BlockReader& read, const std::string& path);

}  // namespace qelp::test
