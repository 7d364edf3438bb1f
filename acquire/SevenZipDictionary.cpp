#include "acquire/SevenZipDictionary.h"

#include <lzma.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <optional>

#include "core/ByteStream.h"
#include "core/Crc32.h"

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
  kCodersUnPackSize = 0x0C,
  kEncodedHeader = 0x17,
};

constexpr std::array<u8, 3> lzmaId = {0x03, 0x01, 0x01};
constexpr std::array<u8, 1> lzma2Id = {0x21};
constexpr u8 coderIdSizeMask = 0x0F;
constexpr u8 coderIsComplex = 0x10;
constexpr u8 coderHasProperties = 0x20;
constexpr u8 coderAlternatives = 0x80;  // never written; the decoder refuses it
constexpr u64 mostStreamsPerFolder = 64;
// A packed header larger than this unpacked is not checked here: 65,536
// members, the most a 7z may hold, need a few MiB.
constexpr u64 largestCheckedHeader = 16 << 20;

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

// What a streams info record says of its first block, enough to unpack a
// packed header: 7-Zip writes one pack stream and one folder of one coder.
struct FirstBlock {
  u64 packPosition = 0;         // from the end of the start header
  u64 packSize = 0;             // bytes of the first pack stream
  u64 packStreams = 0;          // pack streams in the record
  u64 folders = 0;              // folders in the record
  u64 coders = 0;               // coders of the first folder
  std::span<const u8> coderId;  // the first folder's first coder
  std::span<const u8> coderProperties;
  u64 unpackSize = 0;   // the first folder's first output
  bool hasCrc = false;  // the first folder's CRC-32 is given
  u32 crc = 0;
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
// that are (first entry in the top bit), then four bytes for each defined
// one. The first entry's digest, when defined, goes to `*first`.
bool readDigests(HeaderCursor& cursor, u64 count, std::optional<u32>* first = nullptr) {
  u8 allDefined = 0;
  if (!cursor.byte(allDefined)) return false;
  u64 defined = count;
  bool firstDefined = count > 0;
  if (allDefined == 0) {
    std::span<const u8> bits;
    if (!cursor.take(count / 8 + (count % 8 != 0), bits)) return false;
    defined = 0;
    for (const u8 b : bits) defined += static_cast<u64>(std::popcount(b));
    firstDefined = !bits.empty() && (bits[0] & 0x80) != 0;
  }
  std::span<const u8> digests;
  if (defined > (u64{1} << 60) || !cursor.take(defined * 4, digests)) return false;
  if (first && firstDefined) *first = readU32LE(digests.data());
  return true;
}

// One folder's coders, raising `largest`; then its bind pairs and packed
// stream indices, so the next folder can be read. `outStreams` becomes the
// folder's count of output streams; the first folder fills in `first`.
bool readFolder(HeaderCursor& cursor, u64& largest, u64& outStreams, FirstBlock* first) {
  u64 coders = 0;
  if (!cursor.number(coders) || coders == 0 || coders > mostStreamsPerFolder) return false;
  u64 inStreams = 0;
  outStreams = 0;
  if (first) first->coders = coders;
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
    if (first && i == 0) {
      first->coderId = id;
      first->coderProperties = properties;
    }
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

// A streams info record up to its folders' sizes and digests, raising
// `largest` by every coder; `block`, when given, receives its first block.
bool readStreamsInfo(HeaderCursor& cursor, u64& largest, FirstBlock* block = nullptr) {
  FirstBlock ignored;
  FirstBlock& first = block ? *block : ignored;
  u8 id = 0;
  if (!cursor.byte(id)) return false;
  if (id == kPackInfo) {
    if (!cursor.number(first.packPosition) || !cursor.number(first.packStreams)) return false;
    for (;;) {
      if (!cursor.byte(id)) return false;
      if (id == kEnd) break;
      if (id == kSize) {
        for (u64 i = 0; i < first.packStreams; ++i) {
          u64 size = 0;
          if (!cursor.number(size)) return false;
          if (i == 0) first.packSize = size;
        }
      } else if (id != kCRC || !readDigests(cursor, first.packStreams)) {
        return false;
      }
    }
    if (!cursor.byte(id)) return false;
  }
  if (id != kUnPackInfo) return true;
  u8 folderId = 0;
  u8 external = 0;
  if (!cursor.byte(folderId) || folderId != kFolder || !cursor.number(first.folders) ||
      !cursor.byte(external) || external != 0)
    return false;
  u64 outputs = 0;
  for (u64 i = 0; i < first.folders; ++i) {
    u64 folderOutputs = 0;
    if (!readFolder(cursor, largest, folderOutputs, i == 0 ? &first : nullptr)) return false;
    outputs += folderOutputs;
  }
  if (!cursor.byte(id) || id != kCodersUnPackSize) return false;
  for (u64 i = 0; i < outputs; ++i) {
    u64 size = 0;
    if (!cursor.number(size)) return false;
    if (i == 0) first.unpackSize = size;
  }
  if (!cursor.byte(id)) return false;
  if (id == kCRC) {
    std::optional<u32> crc;
    if (!readDigests(cursor, first.folders, &crc)) return false;
    first.hasCrc = crc.has_value();
    first.crc = crc.value_or(0);
  }
  return true;
}

// Unpacks one LZMA or LZMA2 block with liblzma into exactly `out.size()` bytes.
bool unpackLzmaBlock(std::span<const u8> id, std::span<const u8> properties, std::span<const u8> packed,
                     std::vector<u8>& out) {
  lzma_filter filters[2] = {{LZMA_VLI_UNKNOWN, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  filters[0].id = std::ranges::equal(id, lzmaId) ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
  if (lzma_properties_decode(&filters[0], nullptr, properties.data(), properties.size()) != LZMA_OK)
    return false;
  lzma_stream stream = LZMA_STREAM_INIT;
  const bool ready = lzma_raw_decoder(&stream, filters) == LZMA_OK;
  std::free(filters[0].options);  // liblzma allocated it with malloc
  if (!ready) return false;
  stream.next_in = packed.data();
  stream.avail_in = packed.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  // 7z's LZMA data has no end mark: the block ends when its size is reached.
  const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
  const bool whole = (result == LZMA_OK || result == LZMA_STREAM_END) && stream.avail_out == 0;
  lzma_end(&stream);
  return whole;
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

bool unpackSevenZipHeader(std::span<const u8> afterStartHeader, std::span<const u8> header, u64 limit,
                          std::vector<u8>& out) {
  out.clear();
  HeaderCursor cursor(header);
  u8 id = 0;
  u64 largest = 0;
  FirstBlock block;
  if (!cursor.byte(id) || id != kEncodedHeader || !readStreamsInfo(cursor, largest, &block)) return false;
  const bool lzma = std::ranges::equal(block.coderId, lzmaId) || std::ranges::equal(block.coderId, lzma2Id);
  if (block.packStreams != 1 || block.folders != 1 || block.coders != 1 || !lzma || largest > limit ||
      block.unpackSize > std::min(limit, largestCheckedHeader) ||
      block.packPosition > afterStartHeader.size() ||
      block.packSize > afterStartHeader.size() - block.packPosition)
    return false;
  out.resize(block.unpackSize);
  if (!unpackLzmaBlock(block.coderId, block.coderProperties,
                       afterStartHeader.subspan(block.packPosition, block.packSize), out) ||
      (block.hasCrc && crc32(out.data(), out.size()) != block.crc)) {
    out.clear();
    return false;
  }
  return true;
}
