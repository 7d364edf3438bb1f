#pragma once
// DiskCopy 4.2 disk images (Macintosh and Apple II 3.5-inch disks): an
// 84-byte big-endian header, the disk's data and an optional area of tag
// bytes, each area with its own add-and-rotate checksum.
//
//   0   name length (0..63)       64  data size     72  data checksum
//   1   disk name (63 bytes)      68  tag size      76  tag checksum
//   80  disk format, format byte (not read)         82  private word 01 00
//   84  data, then the tags

#include <span>
#include <string>
#include <vector>

#include "services/Types.h"

class DiskCopy42 {
 public:
  static constexpr size_t headerBytes = 84;

  // The header's private word, name length and data size (400K, 720K, 800K
  // or 1440K), a tag area no larger than the data, and a file of exactly
  // header + data + tags.
  static bool probe(std::span<const u8> bytes);

  // probe, both checksums (the tags' without their first 12 bytes, and only
  // for more than 12), then the data area unchanged.
  [[nodiscard]] static bool extract(std::span<const u8> bytes, std::vector<u8>& data, std::string& error);

  // The disk name as stored; empty when the header is short or its name
  // length passes 63.
  static std::string volumeName(std::span<const u8> bytes);

  // For each big-endian 16-bit word: add it, then rotate right by one bit.
  // An odd last byte is ignored.
  static u32 checksum(const u8* bytes, size_t length);
};
