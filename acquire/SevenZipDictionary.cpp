#include "acquire/SevenZipDictionary.h"

#include <algorithm>
#include <array>
#include <bit>

#include "core/ByteStream.h"

namespace {

// Property IDs of the 7z header.
enum PropertyId : u8 {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kPackInfo = 0x06,
  kUnPackInfo = 0x07,
  kSize = 0x09,
  kCRC = 0x0A,
  kFolder = 0x0B,
  kEncodedHeader = 0x17,
};

constexpr std::array<u8, 3> lzmaId = {0x03, 0x01, 0x01};
constexpr std::array<u8, 1> lzma2Id = {0x21};
constexpr u8 coderIdSizeMask = 0x0F;
constexpr u8 coderIsComplex = 0x10;
constexpr u8 coderHasProperties = 0x20;
constexpr u8 coderAlternatives = 0x80;  // never written; the decoder refuses it
constexpr u64 mostStreamsPerFolder = 64;

// A forward reader over the header; every read fails past the end.
class HeaderCursor {
 public:
  explicit HeaderCursor(std::span<const u8> header) : bytes(header) {}

  bool byte(u8& value) {
    if (at >= bytes.size()) return false;
    value = bytes[at++];
    return true;
  }

  // 7z's variable-length number: the leading one bits of the first byte
  // count the little-endian bytes that follow.
  bool number(u64& value) {
    u8 first = 0;
    if (!byte(first)) return false;
    value = 0;
    u8 mask = 0x80;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        value |= u64{static_cast<u8>(first & (mask - 1))} << (8 * i);
        return true;
      }
      u8 next = 0;
      if (!byte(next)) return false;
      value |= u64{next} << (8 * i);
      mask >>= 1;
    }
    return true;
  }

  bool take(u64 count, std::span<const u8>& out) {
    if (count > bytes.size() - at) return false;
    out = bytes.subspan(at, count);
    at += count;
    return true;
  }

  bool skip(u64 count) {
    std::span<const u8> ignored;
    return take(count, ignored);
  }

 private:
  std::span<const u8> bytes;  // the whole next header
  size_t at = 0;              // the next byte to read
};

// The dictionary one coder declares, 0 for other methods.
u64 dictionaryOf(std::span<const u8> id, std::span<const u8> properties) {
  if (std::ranges::equal(id, lzmaId) && properties.size() >= 5) return readU32LE(properties.data() + 1);
  if (std::ranges::equal(id, lzma2Id) && !properties.empty()) {
    const u8 bits = properties[0];
    if (bits > 40) return 0;  // invalid; the decoder refuses it
    if (bits == 40) return 0xFFFF'FFFF;
    return u64{2u | (bits & 1u)} << (bits / 2 + 11);
  }
  return 0;
}

// A digest list of `count` entries: all defined, or a bit vector of those
// that are, then four bytes for each defined one.
bool skipDigests(HeaderCursor& cursor, u64 count) {
  u8 allDefined = 0;
  if (!cursor.byte(allDefined)) return false;
  u64 defined = count;
  if (allDefined == 0) {
    std::span<const u8> bits;
    if (!cursor.take(count / 8 + (count % 8 != 0), bits)) return false;
    defined = 0;
    for (const u8 b : bits) defined += static_cast<u64>(std::popcount(b));
  }
  return defined <= (u64{1} << 60) && cursor.skip(defined * 4);
}

// One folder's coders, raising `largest`; then its bind pairs and packed
// stream indices, so the next folder can be read.
bool readFolder(HeaderCursor& cursor, u64& largest) {
  u64 coders = 0;
  if (!cursor.number(coders) || coders == 0 || coders > mostStreamsPerFolder) return false;
  u64 inStreams = 0;
  u64 outStreams = 0;
  for (u64 i = 0; i < coders; ++i) {
    u8 flags = 0;
    std::span<const u8> id;
    if (!cursor.byte(flags) || (flags & coderAlternatives) || !cursor.take(flags & coderIdSizeMask, id))
      return false;
    u64 in = 1;
    u64 out = 1;
    if ((flags & coderIsComplex) && (!cursor.number(in) || !cursor.number(out))) return false;
    if (in > mostStreamsPerFolder || out > mostStreamsPerFolder) return false;
    inStreams += in;
    outStreams += out;
    std::span<const u8> properties;
    u64 propertiesSize = 0;
    if ((flags & coderHasProperties) &&
        (!cursor.number(propertiesSize) || !cursor.take(propertiesSize, properties)))
      return false;
    largest = std::max(largest, dictionaryOf(id, properties));
  }
  const u64 bindPairs = outStreams - 1;
  if (bindPairs > inStreams) return false;
  for (u64 i = 0; i < bindPairs * 2; ++i) {
    u64 index = 0;
    if (!cursor.number(index)) return false;
  }
  const u64 packedStreams = inStreams - bindPairs;
  for (u64 i = 0; packedStreams > 1 && i < packedStreams; ++i) {
    u64 index = 0;
    if (!cursor.number(index)) return false;
  }
  return true;
}

// A streams info record up to and including its folders.
bool readStreamsInfo(HeaderCursor& cursor, u64& largest) {
  u8 id = 0;
  if (!cursor.byte(id)) return false;
  if (id == kPackInfo) {
    u64 packPosition = 0;
    u64 packStreams = 0;
    if (!cursor.number(packPosition) || !cursor.number(packStreams)) return false;
    for (;;) {
      if (!cursor.byte(id)) return false;
      if (id == kEnd) break;
      if (id == kSize) {
        for (u64 i = 0; i < packStreams; ++i) {
          u64 size = 0;
          if (!cursor.number(size)) return false;
        }
      } else if (id != kCRC || !skipDigests(cursor, packStreams)) {
        return false;
      }
    }
    if (!cursor.byte(id)) return false;
  }
  if (id != kUnPackInfo) return true;
  u8 folderId = 0;
  u64 folders = 0;
  u8 external = 0;
  if (!cursor.byte(folderId) || folderId != kFolder || !cursor.number(folders) || !cursor.byte(external) ||
      external != 0)
    return false;
  for (u64 i = 0; i < folders; ++i)
    if (!readFolder(cursor, largest)) return false;
  return true;
}

}  // namespace

u64 largestSevenZipDictionary(std::span<const u8> header) {
  HeaderCursor cursor(header);
  u64 largest = 0;
  u8 id = 0;
  if (!cursor.byte(id)) return 0;
  if (id == kEncodedHeader) {
    readStreamsInfo(cursor, largest);
    return largest;
  }
  if (id != kHeader || !cursor.byte(id)) return 0;
  if (id == kArchiveProperties) {
    for (;;) {
      u8 type = 0;
      u64 size = 0;
      if (!cursor.byte(type)) return largest;
      if (type == kEnd) break;
      if (!cursor.number(size) || !cursor.skip(size)) return largest;
    }
    if (!cursor.byte(id)) return largest;
  }
  // The decoder refuses additional streams, but their coders still count.
  if (id == kAdditionalStreamsInfo || id == kMainStreamsInfo) readStreamsInfo(cursor, largest);
  return largest;
}
