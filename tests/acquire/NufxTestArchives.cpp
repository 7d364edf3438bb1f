/*
 * Builds NuFX archive bytes for tests and includes a ShrinkIt-style LZW compressor for thread
 * data. lzwBytes cuts the input into zero-padded 4,096-byte chunks and can run-length encode each
 * one. It feeds every chunk to one LzwWriter, which keeps its dictionary across chunks for LZW/2
 * and resets it per chunk for LZW/1; BitWriter packs the codes. archive lays out the master
 * header, then each record's attributes, name and thread headers, then the thread data. The
 * optional fields of Record and Thread override computed values so that a test can make an invalid
 * archive on purpose.
 */
#include "NufxTestArchives.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/ByteStream.h"

namespace nufx_test {
namespace {

constexpr size_t chunkBytes = 4096;
constexpr u32 tableSize = 4096;
constexpr u32 firstFreeCode = 257;
constexpr u32 clearCode = 256;

// The index is (nextCode + 1) / 256, so 256 or 257 gives 9 bits, 511 gives 10 (index 2), 1023
// gives 11 (index 4), and 2047 and above give 12 (index 8 or more).
unsigned widthFor(u32 nextCode) {
  const u32 index = std::min<u32>((nextCode + 1) >> 8, 16);
  static constexpr unsigned widths[] = {8, 9, 10, 10, 11, 11, 11, 11, 12};
  return index >= 8 ? 12 : widths[index];
}

class BitWriter {
 public:
  // Code bits go out from bit 0, and a zero byte is added at each byte boundary. For example,
  // put(0x101, 9) on an empty writer gives bytes 01 01 and leaves bits at 9, so the next code
  // starts at bit 1 of the second byte.
  void put(u32 code, unsigned width) {
    for (unsigned i = 0; i < width; ++i, ++bits) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((code >> i) & 1) bytes.back() |= static_cast<u8>(1u << (bits % 8));
    }
  }
  std::vector<u8> bytes;
  // Total bits written so far; bits % 8 is the bit position inside bytes.back().
  u64 bits = 0;
};

// A run of 4 to 256 equal bytes, and any run of the escape byte (even a single one, with count 0),
// becomes escape, byte, count - 1. Shorter runs are copied as they are. With escape 0xDB, five
// 0x20 bytes become DB 20 04.
std::vector<u8> runLengthEncode(const std::vector<u8>& chunk, u8 escape) {
  std::vector<u8> out;
  for (size_t i = 0; i < chunk.size();) {
    size_t run = 1;
    while (i + run < chunk.size() && chunk[i + run] == chunk[i] && run < 256) ++run;
    if (run >= 4 || chunk[i] == escape) {
      out.insert(out.end(), {escape, chunk[i], static_cast<u8>(run - 1)});
      i += run;
    } else {
      out.push_back(chunk[i++]);
    }
  }
  return out;
}

// Greedy LZW as ShrinkIt writes it: the dictionary entry for a string and
// the next byte is made when that byte starts the next string, so the
// reader, one code behind, sees each entry when it needs it.
class LzwWriter {
 public:
  explicit LzwWriter(const LzwOptions& options) : options(options) {}

  // streamPosition is where this chunk starts in the plain input. clearBefore positions are
  // therefore matched against that start plus the offset into this chunk's LZW input, which comes
  // after any run-length stage.
  std::vector<u8> chunk(const std::vector<u8>& input, size_t streamPosition) {
    // LZW/1 starts every chunk with an empty dictionary. LZW/2 carries the table, the next code
    // and the previous code over from the writer's earlier call.
    if (!options.lzw2) reset();
    BitWriter out;
    for (size_t at = 0; at < input.size();) {
      // LZW/1 never clears. LZW/2 clears at a listed position or, with clearWhenFull, once next
      // has reached 4,096.
      const bool clear = options.lzw2 && (options.clearBefore.count(streamPosition + at) != 0 ||
                                          (options.clearWhenFull && next >= tableSize));
      // A clear is skipped when no code has been written since the last reset, so no two clear
      // codes follow each other. The clear code uses the width for the current next code.
      if (clear && !firstCode) {
        out.put(clearCode, widthFor(next));
        reset();
      }
      // This is the deferred entry: the previous string extended by the first byte of the string
      // about to be matched. Adding it before the match lets the match use it. Nothing is added
      // for a first code or once 4,096 codes exist.
      if (!firstCode && next < tableSize) {
        table[key(previous, input[at])] = static_cast<u16>(next);
        ++next;
      }
      // Greedy longest match: the code extends while the dictionary knows the string plus the next
      // byte, and length counts the matched bytes.
      u32 code = input[at];
      size_t length = 1;
      while (at + length < input.size()) {
        const auto found = table.find(key(code, input[at + length]));
        if (found == table.end()) break;
        code = found->second;
        ++length;
      }
      // A first code takes 9 bits. Later codes use the width for next - 1, the highest code
      // assigned so far, which gives 10 bits once next - 1 reaches 511.
      out.put(code, firstCode ? 9 : widthFor(next - 1));
      firstCode = false;
      previous = code;
      at += length;
    }
    return out.bytes;
  }

 private:
  static u32 key(u32 prefix, u8 byte) { return prefix << 8 | byte; }
  // Codes restart at 257 because 256 is the clear code.
  void reset() {
    table.clear();
    next = firstFreeCode;
    firstCode = true;
  }

  LzwOptions options;
  std::unordered_map<u32, u16> table;
  u32 next = firstFreeCode;
  u32 previous = 0;
  bool firstCode = true;
};

}  // namespace

u16 crc16(u16 seed, const std::vector<u8>& bytes) {
  u16 crc = seed;
  for (const u8 byte : bytes) {
    crc ^= static_cast<u16>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<u16>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::vector<u8> packCodes(const std::vector<std::pair<u32, unsigned>>& codes) {
  BitWriter out;
  for (const auto& [code, width] : codes) out.put(code, width);
  return out.bytes;
}

Thread storedThread(const std::vector<u8>& plain, u16 kind) {
  return {.threadClass = 2,
          .format = 0,
          .kind = kind,
          .crc = crc16(0xFFFF, plain),
          .eof = static_cast<u32>(plain.size()),
          .data = plain};
}

std::vector<u8> lzwBytes(const std::vector<u8>& plain, const LzwOptions& options) {
  LzwWriter writer(options);
  std::vector<u8> chunks;
  std::vector<u8> padded;  // every chunk whole, for the LZW/1 CRC
  // Each 4,096-byte slice is one chunk, and the last one is padded with zeros. So 5,000 bytes give
  // two chunks, and an empty input gives only the thread header.
  for (size_t at = 0; at < plain.size(); at += chunkBytes) {
    std::vector<u8> chunk(plain.begin() + static_cast<ptrdiff_t>(at),
                          plain.begin() + static_cast<ptrdiff_t>(std::min(plain.size(), at + chunkBytes)));
    chunk.resize(chunkBytes, 0);
    padded.insert(padded.end(), chunk.begin(), chunk.end());
    std::vector<u8> input = chunk;
    if (options.runLength) {
      std::vector<u8> packed = runLengthEncode(chunk, options.escape);
      // The run-length result is kept only when it is shorter than 4,096 bytes.
      if (packed.size() < chunkBytes) input = std::move(packed);
    }
    const std::vector<u8> codes = writer.chunk(input, at);
    if (options.lzw2) {
      // LZW/2 chunk header: the LZW input length with bit 0x8000 set, then the code byte count
      // plus the 4 header bytes.
      appendU16LE(chunks, static_cast<u16>(0x8000 | input.size()));
      appendU16LE(chunks, static_cast<u16>(codes.size() + 4));
    } else {
      appendU16LE(chunks, static_cast<u16>(input.size()));
      chunks.push_back(1);
    }
    chunks.insert(chunks.end(), codes.begin(), codes.end());
  }
  std::vector<u8> thread;
  // Only LZW/1 has this CRC. It is seeded 0 and computed over the padded chunks, so it includes
  // the final chunk's zero padding.
  if (!options.lzw2) appendU16LE(thread, crc16(0, padded));
  thread.push_back(0);  // volume number
  thread.push_back(options.escape);
  thread.insert(thread.end(), chunks.begin(), chunks.end());
  return thread;
}

Thread lzwThread(const std::vector<u8>& plain, const LzwOptions& options, u16 kind) {
  return {.threadClass = 2,
          .format = static_cast<u16>(options.lzw2 ? 3 : 2),
          .kind = kind,
          .crc = crc16(0xFFFF, plain),
          .eof = static_cast<u32>(plain.size()),
          .data = lzwBytes(plain, options)};
}

std::vector<u8> archive(const std::vector<Record>& records, std::optional<u32> totalRecords) {
  std::vector<u8> out = {0x4E, 0xF5, 0x46, 0xE9, 0x6C, 0xE5, 0, 0};  // "NuFile", master CRC (unread)
  appendU32LE(out, totalRecords.value_or(static_cast<u32>(records.size())));
  out.resize(48, 0);
  for (const Record& record : records) {
    // The attribute bytes start zeroed, and the writes reach offset 31. attribCount must therefore
    // be at least 32, and the bytes from 32 to attribCount - 3 stay zero.
    std::vector<u8> header(record.attribCount, 0);
    const std::vector<u8> id = {0x4E, 0xF5, 0x46, 0xD8};
    std::copy(id.begin(), id.end(), header.begin());
    writeU16LE(header.data() + 6, record.attribCount);
    writeU16LE(header.data() + 8, record.version);
    writeU32LE(header.data() + 10, record.totalThreads.value_or(static_cast<u32>(record.threads.size())));
    writeU16LE(header.data() + 14, record.fileSysId);
    writeU16LE(header.data() + 16, record.fileSysInfo);
    writeU32LE(header.data() + 18, record.access);
    writeU32LE(header.data() + 22, record.fileType);
    writeU32LE(header.data() + 26, record.extraType);
    writeU16LE(header.data() + 30, record.storageType);
    writeU16LE(header.data() + record.attribCount - 2,
               record.nameLength.value_or(static_cast<u16>(record.name.size())));
    header.insert(header.end(), record.name.begin(), record.name.end());
    for (const Thread& thread : record.threads) {
      appendU16LE(header, thread.threadClass);
      appendU16LE(header, thread.format);
      appendU16LE(header, thread.kind);
      appendU16LE(header, thread.crc);
      appendU32LE(header, thread.eof);
      appendU32LE(header, thread.compEof.value_or(static_cast<u32>(thread.data.size())));
    }
    // The CRC is seeded 0 and covers everything from offset 6 through the last thread header,
    // unless headerCrc overrides it.
    const u16 crc = record.headerCrc.value_or(crc16(0, std::vector<u8>(header.begin() + 6, header.end())));
    writeU16LE(header.data() + 4, crc);
    out.insert(out.end(), header.begin(), header.end());
    for (const Thread& thread : record.threads) out.insert(out.end(), thread.data.begin(), thread.data.end());
  }
  return out;
}

std::vector<u8> patternBytes(size_t size, u32 seed) {
  std::vector<u8> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>((i * 7 + seed) % 251);
  return bytes;
}

std::vector<u8> textBytes(size_t size, u32 seed) {
  using namespace std::literals;
  static constexpr std::string_view words[] = {
      "the "sv, "disk "sv, "ShrinkIt "sv, "archive "sv, "\r"sv,  "        "sv, "LZW "sv,      "chunk "sv,
      "of "sv,  "4096 "sv, "bytes "sv,    "APPLE "sv,   "II "sv, "\xDB"sv,     "\0\0\0\0\0"sv};
  std::vector<u8> bytes;
  // The seed is mixed into the 32-bit state, which wraps around. Each step picks a word from bits
  // 16 and up.
  u32 state = seed * 2654435761u + 1;
  while (bytes.size() < size) {
    state = state * 1103515245u + 12345u;
    const std::string_view word = words[(state >> 16) % std::size(words)];
    bytes.insert(bytes.end(), word.begin(), word.end());
  }
  // The last word is cut so that the result has exactly size bytes.
  bytes.resize(size);
  return bytes;
}

}  // namespace nufx_test
