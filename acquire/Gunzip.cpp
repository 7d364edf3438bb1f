#include <algorithm>

#include "acquire/RawInflate.h"
#include "acquire/ZipArchive.h"
#include "core/ByteStream.h"

namespace {

constexpr u64 smallestGzip = 18;  // a 10-byte header and the 8-byte trailer
constexpr u64 fixedHeaderBytes = 10;
constexpr u64 trailerBytes = 8;
constexpr u64 largestUnpacked = 2'147'483'646;
constexpr u8 flagHeaderCrc = 0x02;
constexpr u8 flagExtra = 0x04;
constexpr u8 flagName = 0x08;
constexpr u8 flagComment = 0x10;

// The position after the zero-terminated text at `position` (the end of
// the input when there is no zero byte), appending the text to `*text`.
u64 skipZeroTerminated(std::span<const u8> input, u64 position, std::string* text) {
  const auto begin = input.begin() + static_cast<std::ptrdiff_t>(std::min<u64>(position, input.size()));
  const auto zero = std::find(begin, input.end(), u8{0});
  if (text) text->append(begin, zero);
  const u64 end = static_cast<u64>(zero - input.begin());
  return zero == input.end() ? end : end + 1;
}

}  // namespace

bool gunzip(std::span<const u8> input, std::vector<u8>& out, std::string& error, u64 cap,
            std::string* storedName) {
  out.clear();
  const u64 size = input.size();
  if (size < smallestGzip || input[0] != 0x1F || input[1] != 0x8B || input[2] != 0x08) {
    error = "not a gzip stream";
    return false;
  }
  const u8 flags = input[3];
  u64 position = fixedHeaderBytes;
  if (flags & flagExtra) position = 12 + u64{readU16LE(input.data() + 10)};
  if (flags & flagName) position = skipZeroTerminated(input, position, storedName);
  if (flags & flagComment) position = skipZeroTerminated(input, position, nullptr);
  if (flags & flagHeaderCrc) position += 2;
  if (position + trailerBytes > size) {
    error = "gzip: truncated";
    return false;
  }
  const u8* trailer = input.data() + size - trailerBytes;
  const u32 storedCrc = readU32LE(trailer);
  const u64 unpackedSize = readU32LE(trailer + 4);
  if (unpackedSize > cap || unpackedSize > largestUnpacked) {
    error = "gzip: " + std::to_string(unpackedSize) + " bytes unpacked is more than allowed";
    return false;
  }
  std::vector<u8> unpacked;
  if (!inflateRawExactly(input.subspan(position, size - trailerBytes - position), unpackedSize, unpacked)) {
    error = "gzip: inflate failed";
    return false;
  }
  if (archiveCrc32(unpacked) != storedCrc) {
    error = "gzip: CRC mismatch";
    return false;
  }
  out = std::move(unpacked);
  return true;
}
