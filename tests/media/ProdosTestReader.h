#pragma once
// A ProDOS reader of the tests' own, written from the published volume
// format (directory blocks of 13 entries of 39 bytes chained at +2, seedling,
// sapling and tree files with split index pointers), so that what the
// folder write-back produced can be checked against an independent listing.

#include <string>
#include <vector>

#include "services/Types.h"

namespace prodostest {

struct File {
  std::string folder;  // ProDOS names of the directories above it, joined by '/' ("" at the top)
  std::string name;    // as stored
  u8 storage = 0;      // storage type (1-3 have data; others are listed without)
  u8 fileType = 0;
  u16 auxType = 0;
  u8 access = 0;
  std::vector<u8> data;  // EOF bytes, holes as zeros
};

struct Listing {
  std::string volumeName;
  std::vector<std::string> folders;  // every subdirectory, as "A/B"
  std::vector<File> files;
};

// Walks the volume directory at block 2 and every subdirectory; records a
// test failure for a structure it cannot follow.
Listing readVolume(const std::vector<u8>& image);

// The 2IMG container's data (the bytes at its data offset and length).
std::vector<u8> twoImgData(const std::vector<u8>& file);

}  // namespace prodostest
