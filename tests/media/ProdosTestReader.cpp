/*
 * Reads a ProDOS image without using the code under test. readVolume takes the volume name from
 * the header in block 2 and starts the walk there. readDirectory follows each directory's block
 * chain, lists folders and recurses into them, and rebuilds each file's bytes through fileData.
 * fileData picks the layout by storage type and uses readIndex to copy the blocks one index block
 * names. Structures it cannot follow are reported as gtest failures.
 */
#include "ProdosTestReader.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace prodostest {

namespace {

// Little-endian 16-bit value at a byte offset. .at() throws if either byte lies outside the image.
u32 word(const std::vector<u8>& image, size_t at) { return image.at(at) | image.at(at + 1) << 8; }

// Appends up to `remaining` bytes of the data blocks an index block names.
void readIndex(const std::vector<u8>& image, u32 index, u32& remaining, std::vector<u8>& out) {
  for (u32 i = 0; i < 256 && remaining > 0; ++i) {
    // Index pointers are split: the low byte is at i and the high byte at i+256. For example, 0x34
    // at i and 0x01 at i+256 give block 0x134.
    const u32 block = image.at(index * 512 + i) | image.at(index * 512 + 256 + i) << 8;
    const u32 count = std::min<u32>(remaining, 512);
    // A zero pointer is a sparse hole and reads as zeros, 512 of them or fewer at the end of the
    // file.
    if (block == 0) {
      out.insert(out.end(), count, 0);
    } else {
      out.insert(out.end(), image.begin() + block * 512, image.begin() + block * 512 + count);
    }
    remaining -= count;
  }
}

std::vector<u8> fileData(const std::vector<u8>& image, u8 storage, u32 key, u32 eof) {
  std::vector<u8> out;
  u32 remaining = eof;
  if (storage == 1) {
    out.assign(image.begin() + key * 512, image.begin() + key * 512 + std::min<u32>(eof, 512));
    out.resize(eof, 0);
  } else if (storage == 2) {
    readIndex(image, key, remaining, out);
  } else if (storage == 3) {
    for (u32 i = 0; i < 256 && remaining > 0; ++i) {
      const u32 index = image.at(key * 512 + i) | image.at(key * 512 + 256 + i) << 8;
      if (index == 0) {
        // A missing index block in a tree file stands for 256 data blocks, so 256 * 512 = 131072
        // zero bytes, cut to what remains of EOF.
        const u32 count = std::min<u32>(remaining, 131072);
        out.insert(out.end(), count, 0);
        remaining -= count;
      } else {
        readIndex(image, index, remaining, out);
      }
    }
  }
  EXPECT_EQ(out.size(), eof);
  return out;
}

void readDirectory(const std::vector<u8>& image, u32 key, const std::string& folder, Listing& listing,
                   int depth) {
  // The depth limit of 20 and the 1000-block chain limit turn cycles and runaway nesting into
  // failures. An ASSERT in a void function returns only from this call.
  ASSERT_LT(depth, 20) << "directories nest too deep in " << folder;
  int blocks = 0;
  for (u32 block = key; block != 0; block = word(image, block * 512 + 2)) {
    ASSERT_LT(++blocks, 1000) << "directory chain does not end in " << folder;
    for (u32 slot = 0; slot < 13; ++slot) {
      // Each entry sits after the 4 bytes of chain pointers, in 13 slots of 39 bytes.
      const size_t at = block * 512 + 4 + slot * 39;
      const u8 storage = image.at(at) >> 4;
      const u32 length = image.at(at) & 0x0F;
      // Deleted slots (storage 0), empty names and header entries (0xE, 0xF) are skipped.
      if (storage == 0 || length == 0 || storage >= 0xE) continue;
      const std::string name(image.begin() + static_cast<long>(at) + 1,
                             image.begin() + static_cast<long>(at) + 1 + length);
      const u32 entryKey = word(image, at + 0x11);
      if (storage == 0xD) {
        const std::string path = folder.empty() ? name : folder + "/" + name;
        listing.folders.push_back(path);
        readDirectory(image, entryKey, path, listing, depth + 1);
        continue;
      }
      File file;
      file.folder = folder;
      file.name = name;
      file.storage = storage;
      file.fileType = image.at(at + 0x10);
      file.auxType = static_cast<u16>(word(image, at + 0x1F));
      file.access = image.at(at + 0x1E);
      // EOF is a 3-byte little-endian length at +0x15.
      const u32 eof = image.at(at + 0x15) | image.at(at + 0x16) << 8 | image.at(at + 0x17) << 16;
      if (storage <= 3) file.data = fileData(image, storage, entryKey, eof);
      listing.files.push_back(std::move(file));
    }
  }
}

}  // namespace

Listing readVolume(const std::vector<u8>& image) {
  Listing listing;
  // Block 2's header entry follows its 4 chain bytes. Its low nibble is the name length.
  const size_t header = 2 * 512 + 4;
  listing.volumeName.assign(image.begin() + header + 1,
                            image.begin() + header + 1 + (image.at(header) & 0x0F));
  readDirectory(image, 2, "", listing, 0);
  return listing;
}

// Reads the little-endian data offset at byte 24 and the length at byte 28, then returns that
// slice. The bounds check adds the two in 64 bits so the sum cannot wrap.
std::vector<u8> twoImgData(const std::vector<u8>& file) {
  const auto u32At = [&](size_t at) {
    return u32{file.at(at)} | u32{file.at(at + 1)} << 8 | u32{file.at(at + 2)} << 16 |
           u32{file.at(at + 3)} << 24;
  };
  const u32 offset = u32At(24);
  const u32 length = u32At(28);
  EXPECT_LE(u64{offset} + length, file.size());
  return std::vector<u8>(file.begin() + offset, file.begin() + offset + length);
}

}  // namespace prodostest
