/*
 * Reads ProDOS block images directly, in 512-byte blocks, to check what the editor wrote. chainOf
 * follows a directory's blocks, and listDirectory decodes their 39-byte entries into Listed
 * values. entryNamed and entryAt resolve names and slash paths starting from the volume directory
 * at block 2. readFile and fileBlocks walk seedling, sapling and tree blocks from an entry, and
 * the bit-map helpers find the bit map through the volume header. The helpers keep no state.
 */
#include "ProdosTestVolumes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace prodos_test {

namespace {

constexpr size_t block = 512;

// Each block has 4 pointer bytes, then 39-byte entries. Block 2, slot 0 is byte 1,028, the volume
// directory header.
size_t slotOffset(u32 blockNumber, u32 slot) { return blockNumber * block + 4 + slot * 39; }

// Pointer i of the index block at `blockNumber`: low byte i, high byte 256 + i.
u32 pointer(const std::vector<u8>& image, u32 blockNumber, u32 i) {
  return image[blockNumber * block + i] | image[blockNumber * block + 256 + i] << 8;
}

}  // namespace

u16 word(const std::vector<u8>& image, size_t offset) {
  // Little-endian; at() throws std::out_of_range past the end of the image.
  return static_cast<u16>(image.at(offset) | image.at(offset + 1) << 8);
}

void setWord(std::vector<u8>& image, size_t offset, u16 value) {
  image.at(offset) = static_cast<u8>(value);
  image.at(offset + 1) = static_cast<u8>(value >> 8);
}

std::vector<u32> chainOf(const std::vector<u8>& image, u32 keyBlock) {
  std::vector<u32> chain;
  // The next-block word is at byte 2 of each block, and 0 ends the chain. The 70,000 cap stops a
  // chain that loops.
  for (u32 b = keyBlock; b != 0 && chain.size() < 70000; b = word(image, b * block + 2)) chain.push_back(b);
  return chain;
}

std::vector<Listed> listDirectory(const std::vector<u8>& image, u32 keyBlock) {
  std::vector<Listed> entries;
  const std::vector<u32> chain = chainOf(image, keyBlock);
  for (size_t i = 0; i < chain.size(); ++i) {
    // Slot 0 of the key block is the directory header; each block has 13 slots.
    for (u32 slot = i == 0 ? 1 : 0; slot < 13; ++slot) {
      const size_t at = slotOffset(chain[i], slot);
      // A zero storage-type/name-length byte marks a free slot.
      if (image[at] == 0) continue;
      Listed e;
      e.block = chain[i];
      e.slot = slot;
      e.offset = at;
      // The low four bits are the name length and the high four bits the storage type.
      e.name.assign(reinterpret_cast<const char*>(&image[at + 1]), image[at] & 15);
      e.storageType = image[at] >> 4;
      e.fileType = image[at + 0x10];
      e.keyPointer = word(image, at + 0x11);
      e.blocksUsed = word(image, at + 0x13);
      // EOF is three bytes, low byte first.
      e.eof = image[at + 0x15] | image[at + 0x16] << 8 | image[at + 0x17] << 16;
      e.access = image[at + 0x1E];
      e.auxType = word(image, at + 0x1F);
      e.headerPointer = word(image, at + 0x25);
      entries.push_back(e);
    }
  }
  return entries;
}

Listed entryNamed(const std::vector<u8>& image, u32 keyBlock, const std::string& name) {
  for (const Listed& e : listDirectory(image, keyBlock)) {
    if (e.name == name) return e;
  }
  // Callers detect "not found" by the empty name of this default entry.
  return {};
}

Listed entryAt(const std::vector<u8>& image, const std::string& path) {
  // Block 2 is the volume directory's key block. Names compare exactly, so components must be
  // spelled as stored. The walk stops at the first missing component and returns that component's
  // empty entry.
  u32 directory = 2;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const Listed e = entryNamed(image, directory, path.substr(start, slash - start));
    if (slash == std::string::npos || e.name.empty()) return e;
    // The key pointer is followed as a directory without checking the storage type.
    directory = e.keyPointer;
    start = slash + 1;
  }
}

std::vector<u8> readFile(const std::vector<u8>& image, const Listed& entry) {
  std::vector<u8> data;
  auto appendBlock = [&](u32 b) {
    if (b == 0) {
      data.insert(data.end(), block, 0);
    } else {
      data.insert(data.end(), image.begin() + b * block, image.begin() + (b + 1) * block);
    }
  };
  // At least one block is read, so EOF 0 still reads the key block; EOF 513 needs 2 blocks.
  const u32 blocks = std::max<u32>(1, (entry.eof + block - 1) / block);
  if (entry.storageType == 1) {
    appendBlock(entry.keyPointer);
  } else if (entry.storageType == 2) {
    for (u32 i = 0; i < blocks; ++i) appendBlock(pointer(image, entry.keyPointer, i));
  } else if (entry.storageType == 3) {
    for (u32 i = 0; i < blocks; ++i) {
      // i / 256 picks the index block and i % 256 the data block, so i = 256 is pointer 0 of the
      // second index block. A zero index pointer reads as holes.
      const u32 index = pointer(image, entry.keyPointer, i / 256);
      appendBlock(index == 0 ? 0 : pointer(image, index, i % 256));
    }
  } else {
    ADD_FAILURE() << entry.name << " has storage type " << int{entry.storageType};
  }
  // Drops the bytes of the last block that lie beyond EOF.
  data.resize(entry.eof);
  return data;
}

std::vector<u32> fileBlocks(const std::vector<u8>& image, const Listed& entry) {
  // The key block always counts. For saplings and trees, all 256 pointers are scanned whatever the
  // EOF, and zeros are skipped.
  std::vector<u32> blocks{entry.keyPointer};
  auto addIndex = [&](u32 index) {
    for (u32 i = 0; i < 256; ++i) {
      if (const u32 p = pointer(image, index, i)) blocks.push_back(p);
    }
  };
  if (entry.storageType == 2) addIndex(entry.keyPointer);
  if (entry.storageType == 3) {
    for (u32 i = 0; i < 256; ++i) {
      if (const u32 index = pointer(image, entry.keyPointer, i)) {
        blocks.push_back(index);
        addIndex(index);
      }
    }
  }
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

bool bitMapFree(const std::vector<u8>& image, u32 blockNumber) {
  // The volume header holds the bit-map block at +0x23. A set bit means free, most significant bit
  // first, so block 9 is mask 0x40 of byte 1.
  const u32 bitMap = word(image, slotOffset(2, 0) + 0x23);
  return (image.at(bitMap * block + blockNumber / 8) & (0x80 >> (blockNumber % 8))) != 0;
}

void setBitMapFree(std::vector<u8>& image, u32 blockNumber, bool free) {
  const u32 bitMap = word(image, slotOffset(2, 0) + 0x23);
  u8& byte = image.at(bitMap * block + blockNumber / 8);
  const u8 mask = static_cast<u8>(0x80 >> (blockNumber % 8));
  byte = free ? static_cast<u8>(byte | mask) : static_cast<u8>(byte & ~mask);
}

std::vector<u32> freeBlocks(const std::vector<u8>& image) {
  // Total block count, from volume header +0x25.
  const u32 total = word(image, slotOffset(2, 0) + 0x25);
  std::vector<u32> blocks;
  for (u32 b = 0; b < total; ++b) {
    if (bitMapFree(image, b)) blocks.push_back(b);
  }
  return blocks;
}

std::vector<u8> pattern(size_t size, u32 seed) {
  std::vector<u8> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>((i * 7 + seed) % 251);
  return bytes;
}

// EXPECT lets the test go on after a failed format or open; the volume returned may then be
// unopened.
ProdosVolume openedVolume(u32 blocks, const std::string& name) {
  std::string error;
  std::vector<u8> image = ProdosVolume::format(blocks, name, error);
  EXPECT_FALSE(image.empty()) << error;
  ProdosVolume volume;
  EXPECT_TRUE(volume.open(std::move(image), error)) << error;
  return volume;
}

}  // namespace prodos_test
