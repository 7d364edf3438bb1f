#pragma once
// What the host-folder write-back tests share (header only, so that the
// thread tests can use it too): a builder of raw ProDOS volumes for crafted
// and hostile structures, and snapshots of a folder tree by bytes, kind and
// last-write time, to prove that nothing outside the served folder changed.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "services/Types.h"

namespace foldertest {

namespace fs = std::filesystem;

// A volume built byte by byte: a volume directory header at block 2 (one
// directory block unless chained), everything else zero.
struct RawVolume {
  std::vector<u8> bytes;

  explicit RawVolume(u32 blocks, std::string_view name = "RAW") : bytes(size_t{blocks} * 512, 0) {
    u8* header = block(2) + 4;
    header[0] = static_cast<u8>(0xF0 | name.size());
    std::memcpy(header + 1, name.data(), name.size());
    header[0x1F] = 0x27;
    header[0x20] = 0x0D;
    header[0x23] = 6;  // bit map pointer (never read here)
    header[0x25] = static_cast<u8>(blocks);
    header[0x26] = static_cast<u8>(blocks >> 8);
  }

  u8* block(u32 n) { return bytes.data() + size_t{n} * 512; }

  // An entry in slot `slot` (0-12) of directory block `dirBlock`.
  void entry(u32 dirBlock, u32 slot, u8 storage, std::string_view name, u32 key, u32 eof = 0,
             u8 fileType = 0x06, u16 auxType = 0, u8 access = 0xE3) {
    u8* e = block(dirBlock) + 4 + slot * 39;
    std::memset(e, 0, 39);
    e[0] = static_cast<u8>(storage << 4 | (name.size() & 0x0F));
    std::memcpy(e + 1, name.data(), std::min<size_t>(name.size(), 15));
    e[0x10] = fileType;
    e[0x11] = static_cast<u8>(key);
    e[0x12] = static_cast<u8>(key >> 8);
    e[0x15] = static_cast<u8>(eof);
    e[0x16] = static_cast<u8>(eof >> 8);
    e[0x17] = static_cast<u8>(eof >> 16);
    e[0x1E] = access;
    e[0x1F] = static_cast<u8>(auxType);
    e[0x20] = static_cast<u8>(auxType >> 8);
  }
  // A subdirectory's header in slot 0 of its key block.
  void subdirectoryHeader(u32 key, std::string_view name) {
    u8* e = block(key) + 4;
    e[0] = static_cast<u8>(0xE0 | name.size());
    std::memcpy(e + 1, name.data(), name.size());
  }
  void chain(u32 from, u32 to) {
    block(from)[2] = static_cast<u8>(to);
    block(from)[3] = static_cast<u8>(to >> 8);
  }
  void fill(u32 n, u8 value) { std::memset(block(n), value, 512); }
  void indexPointer(u32 index, u32 i, u32 pointer) {
    block(index)[i] = static_cast<u8>(pointer);
    block(index)[256 + i] = static_cast<u8>(pointer >> 8);
  }
};

// One entry of a tree as seen without following links.
struct TreeEntry {
  char kind = '?';        // 'f' file, 'd' folder, 'l' link, '?' other
  std::vector<u8> bytes;  // a file's contents, a link's target text
  i64 modifiedNanos = 0;  // last-write time, files and folders
  unsigned mode = 0;      // permission bits

  bool operator==(const TreeEntry&) const = default;
};

// Every entry under `root` (relative path -> entry), links not followed.
inline std::map<std::string, TreeEntry> snapshotTree(const fs::path& root) {
  std::map<std::string, TreeEntry> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    TreeEntry entry;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    entry.mode = info.st_mode & 07777;
    if (S_ISLNK(info.st_mode)) {
      entry.kind = 'l';
      const std::string target = fs::read_symlink(it->path(), ec).string();
      entry.bytes.assign(target.begin(), target.end());
    } else {
      entry.modifiedNanos = i64{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
      if (S_ISDIR(info.st_mode)) {
        entry.kind = 'd';
      } else if (S_ISREG(info.st_mode)) {
        entry.kind = 'f';
        std::ifstream in(it->path(), std::ios::binary);
        entry.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    tree[fs::relative(it->path(), root).string()] = std::move(entry);
  }
  return tree;
}

// A small tree of files and folders that no pass may touch.
inline void makeSentinelTree(const fs::path& root) {
  fs::create_directories(root / "dir" / "deeper");
  const auto put = [](const fs::path& path, const std::string& text) { std::ofstream(path) << text; };
  put(root / "secret.txt", "outside: never written\n");
  put(root / "HELLO.txt", "outside hello\n");
  put(root / "dir" / "A.bin", "outside A\n");
  put(root / "dir" / "deeper" / "B#060000", "outside B\n");
}

}  // namespace foldertest
