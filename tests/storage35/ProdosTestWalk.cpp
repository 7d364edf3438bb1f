/*
 * A small ProDOS directory reader that gets every block through a caller-supplied BlockReader. The
 * volume name comes from the header entry of block 2. A directory is read by following the
 * next-block pointers in bytes 2–3 of each block, reading 13 entries of 39 bytes starting at
 * offset 4. The first entry of the key block (the header) is skipped, as are entries whose storage
 * type is 0. A path is resolved one '/'-separated part at a time, starting from block 2.
 */
#include "ProdosTestWalk.h"

#include <set>
#include <sstream>

namespace qelp::test {

namespace {

// The low nibble of the first byte is the name length (0 to 15), and the name bytes follow it.
std::string entryName(const u8* entry) {
  return std::string(reinterpret_cast<const char*>(entry + 1), entry[0] & 0x0F);
}

}  // namespace

std::string prodosVolumeName(const BlockReader& read) {
  std::array<u8, 512> block{};
  if (!read(2, block.data()) || (block[4] >> 4) != 0xF) return {};
  return entryName(block.data() + 4);
}

std::vector<ProdosEntry> prodosDirectory(const BlockReader& read, unsigned keyBlock) {
  std::vector<ProdosEntry> entries;
  std::set<unsigned> visited;
  std::array<u8, 512> block{};
  bool header = true;
  // The walk stops on a zero next pointer, on a block already visited (a looping chain), or on a
  // failed read. In each case the entries gathered so far are returned.
  for (unsigned at = keyBlock; at != 0 && visited.insert(at).second;) {
    if (!read(at, block.data())) break;
    for (int i = 0; i < 13; ++i) {
      const u8* e = block.data() + 4 + 39 * i;
      if (header) {
        header = false;
        continue;
      }
      const int type = e[0] >> 4;
      if (type == 0) continue;
      // Key block and EOF are little-endian. For example, EOF bytes $00 $28 $00 give 10,240.
      entries.push_back({entryName(e), type, static_cast<unsigned>(e[0x11] | e[0x12] << 8),
                         static_cast<u32>(e[0x15] | e[0x16] << 8 | e[0x17] << 16)});
    }
    at = static_cast<unsigned>(block[2] | block[3] << 8);
  }
  return entries;
}

// If several entries share a name, the last one wins. An empty path finds nothing and returns
// nullopt.
std::optional<ProdosEntry> prodosFind(const BlockReader& read, const std::string& path) {
  std::istringstream parts(path);
  std::string part;
  unsigned directory = 2;
  std::optional<ProdosEntry> found;
  while (std::getline(parts, part, '/')) {
    found.reset();
    for (const ProdosEntry& e : prodosDirectory(read, directory)) {
      if (e.name == part) found = e;
    }
    if (!found) return std::nullopt;
    directory = found->keyBlock;
  }
  return found;
}

}  // namespace qelp::test
