/*
 * Reads DiskCopy 4.2 images from a byte span. probe checks the header fields and the exact file
 * length. extract reruns probe before trusting the sizes, then verifies both checksums before
 * copying the data area out. volumeName reads the stored name on its own.
 */
#include "acquire/DiskCopy42.h"

#include <algorithm>
#include <array>
#include <bit>

#include "core/ByteStream.h"

namespace {

constexpr size_t nameLengthAt = 0;
constexpr size_t nameAt = 1;
constexpr u8 longestName = 63;
constexpr size_t dataSizeAt = 64;
constexpr size_t tagSizeAt = 68;
constexpr size_t dataChecksumAt = 72;
constexpr size_t tagChecksumAt = 76;
constexpr size_t privateWordAt = 82;  // $01 $00
constexpr size_t uncheckedTagBytes = 12;
constexpr std::array<u32, 4> dataSizes = {409'600, 737'280, 819'200, 1'474'560};

}  // namespace

// Example: bytes 00 01 00 01 give rotr(0x00000001) = 0x80000000, then rotr(0x80000001) =
// 0xC0000000; the loop stops once fewer than two bytes remain, so a length of 5 reads four.
u32 DiskCopy42::checksum(const u8* bytes, size_t length) {
  u32 sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum = std::rotr(sum + readU16BE(bytes + i), 1);
  return sum;
}

bool DiskCopy42::probe(std::span<const u8> bytes) {
  if (bytes.size() < headerBytes) return false;
  const u8* header = bytes.data();
  // Both sizes are widened to u64 so the length sum below cannot wrap. An 800K disk with 19,200
  // tag bytes must be exactly 84 + 819,200 + 19,200 = 838,484 bytes.
  const u64 dataSize = readU32BE(header + dataSizeAt);
  const u64 tagSize = readU32BE(header + tagSizeAt);
  return header[privateWordAt] == 1 && header[privateWordAt + 1] == 0 &&
         header[nameLengthAt] <= longestName &&
         std::find(dataSizes.begin(), dataSizes.end(), dataSize) != dataSizes.end() && tagSize <= dataSize &&
         bytes.size() == headerBytes + dataSize + tagSize;
}

bool DiskCopy42::extract(std::span<const u8> bytes, std::vector<u8>& data, std::string& error) {
  if (!probe(bytes)) {
    error = "not a DiskCopy 4.2 image";
    return false;
  }
  const u8* header = bytes.data();
  const size_t dataSize = readU32BE(header + dataSizeAt);
  const size_t tagSize = readU32BE(header + tagSizeAt);
  const u8* dataArea = header + headerBytes;
  if (checksum(dataArea, dataSize) != readU32BE(header + dataChecksumAt)) {
    error = "the DiskCopy image's sectors fail their checksum";
    return false;
  }
  // The first 12 tag bytes never enter the tag checksum, and a tag area of 12 bytes or fewer is
  // not checked at all.
  if (tagSize > uncheckedTagBytes &&
      checksum(dataArea + dataSize + uncheckedTagBytes, tagSize - uncheckedTagBytes) !=
          readU32BE(header + tagChecksumAt)) {
    error = "the DiskCopy image's tags fail their checksum";
    return false;
  }
  data.assign(dataArea, dataArea + dataSize);
  return true;
}

std::string DiskCopy42::volumeName(std::span<const u8> bytes) {
  if (bytes.size() < headerBytes || bytes[nameLengthAt] > longestName) return {};
  return std::string(reinterpret_cast<const char*>(bytes.data() + nameAt), bytes[nameLengthAt]);
}
