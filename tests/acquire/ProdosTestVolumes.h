#pragma once
// Reading ProDOS images in tests, written from the published layout and
// independent of the editor: directory listings, entry fields, file contents
// through seedling, sapling and tree blocks, and the bit map.

#include <string>
#include <vector>

#include "acquire/ProdosVolume.h"
#include "services/Types.h"

namespace prodos_test {

// One in-use entry of a directory.
struct Listed {
  u32 block = 0;      // directory block
  u32 slot = 0;       // 0..12
  size_t offset = 0;  // byte offset of the entry in the image
  std::string name;
  u8 storageType = 0;
  u8 fileType = 0;
  u32 keyPointer = 0;
  u32 blocksUsed = 0;
  u32 eof = 0;
  u8 access = 0;
  u16 auxType = 0;
  u16 headerPointer = 0;
};

u16 word(const std::vector<u8>& image, size_t offset);
void setWord(std::vector<u8>& image, size_t offset, u16 value);

// The chain blocks of the directory at `keyBlock`, following next words.
std::vector<u32> chainOf(const std::vector<u8>& image, u32 keyBlock);
// Its in-use entries in chain and slot order (the header skipped).
std::vector<Listed> listDirectory(const std::vector<u8>& image, u32 keyBlock);
// The entry named `name` (exact) in the directory, or one with an empty name.
Listed entryNamed(const std::vector<u8>& image, u32 keyBlock, const std::string& name);
// The entry at the end of "A/B/C", starting in the volume directory.
Listed entryAt(const std::vector<u8>& image, const std::string& path);

// EOF bytes of a seedling, sapling or tree file, holes read as zeros.
std::vector<u8> readFile(const std::vector<u8>& image, const Listed& entry);
// Every block the file uses (data and index blocks, holes left out), in
// ascending order.
std::vector<u32> fileBlocks(const std::vector<u8>& image, const Listed& entry);

bool bitMapFree(const std::vector<u8>& image, u32 block);
void setBitMapFree(std::vector<u8>& image, u32 block, bool free);
// Free blocks in ascending order.
std::vector<u32> freeBlocks(const std::vector<u8>& image);

// Deterministic test contents: byte i is (i * 7 + seed) mod 251.
std::vector<u8> pattern(size_t size, u32 seed = 1);

// A formatted and opened volume.
ProdosVolume openedVolume(u32 blocks, const std::string& name);

}  // namespace prodos_test
