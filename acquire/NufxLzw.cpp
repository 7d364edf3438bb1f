// ShrinkIt's two compressions. A thread is cut into 4,096-byte chunks; each
// chunk is first run-length encoded (skipped when that would not shrink it)
// and then, when that helps, LZW-compressed with codes of 9 to 12 bits.
//
//   LZW/1   thread: CRC-16 of the data, volume, RLE escape
//           chunk:  length after RLE (2), LZW flag (1)
//           the dictionary starts afresh in every chunk; the CRC runs over
//           whole 4,096-byte chunks, the filler of a short last one included
//   LZW/2   thread: volume, RLE escape
//           chunk:  bit 15 LZW, bits 0-12 length after RLE (2), and for an
//                   LZW chunk its total length in the thread (2)
//           the dictionary carries on from chunk to chunk until a clear code
//           (256) or a chunk stored without LZW; no thread-level check

#include <algorithm>
#include <memory>

#include "acquire/NufxArchive.h"
#include "core/ByteStream.h"

namespace {

// Code width by min((nextCode + 1) >> 8, 16).
constexpr std::array<u8, 17> codeWidths = {8, 9, 10, 10, 11, 11, 11, 11, 12, 12, 12, 12, 12, 12, 12, 12, 12};

// Example: nextCode 257 gives 258 >> 8 = 1, width 9, and nextCode 511 gives 512 >> 8 = 2, width
// 10. The width therefore steps up one code before nextCode itself needs the extra bit. The clamp
// at 16 keeps the index inside the table once nextCode passes 4,095, so the width stays at 12.
unsigned codeWidth(u32 nextCode) { return codeWidths[std::min<u32>((nextCode + 1) >> 8, 16)]; }

// Forgets every code from firstFreeCode up. Clearing the resume flag makes the next chunk begin
// with a 9-bit literal code.
void resetDictionary(NufxArchive::LzwState& state) {
  state.nextCode = NufxArchive::firstFreeCode;
  state.resumeAfterFirstCode = false;
}

}  // namespace

// Bits are packed low bit first. The bytes from the one holding the first wanted bit to the one
// holding the last are gathered with the later byte higher, then shifted down by the bit offset.
// Example: bitsRead 5, width 9 spans bytes 0 and 1, so value = ((bytes[1] << 8 | bytes[0]) >> 5) &
// 0x1FF. A read that would pass `available` bytes fails and consumes nothing.
bool NufxArchive::BitReader::read(unsigned width, u32& value) {
  if (bitsRead + width > available * 8) return false;
  const u64 first = bitsRead >> 3;
  const u64 last = (bitsRead + width - 1) >> 3;
  u32 window = 0;
  for (u64 b = last + 1; b-- > first;) window = window << 8 | bytes[b];
  value = (window >> (bitsRead & 7)) & ((1u << width) - 1);
  bitsRead += width;
  return true;
}

// Prefix links lead from code back to a single byte and yield the string last byte first. The
// suffixes are therefore pushed on a stack and written out reversed after that byte. A code
// outside the dictionary, a chain longer than the stack (a loop of links) or a string that does
// not fit before targetLength fails.
bool NufxArchive::expandLzwString(LzwState& state, u32 code, std::array<u8, chunkBytes>& chunk,
                                  size_t& written, size_t targetLength) {
  std::array<u8, dictionarySize> stack;
  size_t depth = 0;
  while (code > 255) {
    if (code >= dictionarySize || depth == stack.size()) return false;
    stack[depth++] = state.suffix[code];
    code = state.prefix[code];
  }
  // lzwExpand uses this first byte as the suffix of the next dictionary entry.
  state.firstChar = static_cast<u8>(code);
  if (depth + 1 > targetLength - written) return false;
  chunk[written++] = static_cast<u8>(code);
  while (depth > 0) chunk[written++] = stack[--depth];
  return true;
}

bool NufxArchive::lzwExpand(LzwState& state, bool isLzw2, BitReader& bits, size_t chunkLength,
                            std::array<u8, chunkBytes>& chunk, std::string& error) {
  const auto fail = [&](const char* text) {
    error = text;
    return false;
  };
  if (!isLzw2) resetDictionary(state);
  // A chunk starts with a literal code only when the dictionary is fresh. The exception is a
  // previous LZW/2 chunk that ended right after its own literal. In that case nextCode is still
  // firstFreeCode, but the next code is an ordinary one that defines the first entry.
  bool firstCode = state.nextCode == firstFreeCode && !state.resumeAfterFirstCode;
  state.resumeAfterFirstCode = false;
  size_t written = 0;
  while (written < chunkLength) {
    u32 code = 0;
    if (firstCode) {
      state.nextCode = firstFreeCode;
      if (!bits.read(9, code)) return fail("LZW data ends early");
      if (code > 255) return fail("invalid first LZW code");
      chunk[written++] = static_cast<u8>(code);
      state.previousCode = code;
      state.firstChar = static_cast<u8>(code);
      // Remembers that the literal filled the chunk, so the next chunk does not read its first
      // code as another literal.
      if (isLzw2 && written == chunkLength) state.resumeAfterFirstCode = true;
      firstCode = false;
      continue;
    }
    if (!bits.read(codeWidth(state.nextCode), code)) return fail("LZW data ends early");
    // After a clear, the next code is again a 9-bit literal. When the clear ends a full chunk, the
    // fresh nextCode makes the next call read that literal first.
    if (isLzw2 && code == clearCode) {
      state.nextCode = firstFreeCode;
      if (written == chunkLength) break;
      firstCode = true;
      continue;
    }
    // Only codes already defined, or the one about to be defined, can appear.
    if (code > state.nextCode) return fail("invalid LZW code");
    if (code == state.nextCode) {
      // The string being defined: the previous one and its own first byte.
      if (!expandLzwString(state, state.previousCode, chunk, written, chunkLength) || written == chunkLength)
        return fail("LZW string overruns the chunk");
      chunk[written++] = state.firstChar;
    } else if (!expandLzwString(state, code, chunk, written, chunkLength)) {
      return fail("LZW string overruns the chunk");
    }
    // Each code after a literal defines the previous string plus the first byte of the current
    // one. Once nextCode reaches dictionarySize, no more entries are added.
    if (state.nextCode < dictionarySize) {
      state.suffix[state.nextCode] = state.firstChar;
      state.prefix[state.nextCode] = static_cast<u16>(state.previousCode);
      ++state.nextCode;
    }
    state.previousCode = code;
  }
  return true;
}

// The input is literal bytes and three-byte runs: escape, value, count minus one. Example with
// escape 0xDB: DB 41 03 yields four 0x41 bytes. The output must come to exactly chunkBytes. Input
// left over once the chunk is full, a run past its end or a total short of it all fail.
bool NufxArchive::rleExpand(const u8* input, size_t length, u8 escape, std::array<u8, chunkBytes>& output,
                            std::string& error) {
  const auto fail = [&](const char* text) {
    error = text;
    return false;
  };
  size_t in = 0;
  size_t out = 0;
  while (in < length) {
    if (out == chunkBytes) return fail("RLE data longer than its chunk");
    if (input[in] != escape) {
      output[out++] = input[in++];
      continue;
    }
    if (length - in < 3) return fail("RLE data ends early");
    const size_t count = size_t{input[in + 2]} + 1;
    if (count > chunkBytes - out) return fail("RLE run overruns the chunk");
    std::fill_n(output.begin() + static_cast<ptrdiff_t>(out), count, input[in + 1]);
    out += count;
    in += 3;
  }
  if (out < chunkBytes) return fail("RLE data ends early");
  return true;
}

// Reads the thread header, then one chunk per 4,096 bytes of output until `expected` bytes are
// out. The thread's length never ends the loop; a chunk header or body missing from the thread
// fails.
bool NufxArchive::decodeLzwThread(unsigned format, const u8* thread, u64 threadLength, u64 expected,
                                  bool strict, std::vector<u8>& output, std::string& error) {
  const auto fail = [&](const char* text) {
    error = text;
    return false;
  };
  if (format != 2 && format != 3) return fail("not an LZW thread");
  const bool isLzw2 = format == 3;
  u16 storedCrc = 0;
  u8 escape = 0;
  u64 at = 0;
  if (!isLzw2) {
    if (threadLength < 2) return fail("LZW/1 thread too short");
    // LZW/1 keeps the CRC in bytes 0-1, the volume in byte 2 and the escape in byte 3. LZW/2 keeps
    // the volume in byte 0 and the escape in byte 1.
    storedCrc = readU16LE(thread);
    if (threadLength < 4) return fail("LZW thread too short");
    escape = thread[3];
    at = 4;
  } else {
    if (threadLength < 2) return fail("LZW thread too short");
    escape = thread[1];
    at = 2;
  }

  // One state serves every chunk, which lets LZW/2 carry its dictionary across them.
  auto state = std::make_unique<LzwState>();
  std::array<u8, chunkBytes> lzwOut;
  std::array<u8, chunkBytes> chunk;
  u16 crc = 0;
  output.clear();
  output.reserve(expected);
  while (output.size() < expected) {
    // Example: expected 5,000 gives chunks yielding 4,096 and then 904 bytes.
    const size_t out = static_cast<size_t>(std::min<u64>(expected - output.size(), chunkBytes));
    const u64 left = threadLength - at;
    size_t lengthAfterRle = 0;
    bool compressed = false;
    u64 statedLzwBytes = 0;
    if (isLzw2) {
      if (left < 2) return fail("LZW/2 chunk header missing");
      const u16 word = readU16LE(thread + at);
      compressed = (word & 0x8000) != 0;
      lengthAfterRle = word & 0x1FFF;
      if (compressed) {
        if (left < 4) return fail("LZW/2 chunk header missing");
        const u16 total = readU16LE(thread + at + 2);
        if (total < 4) return fail("LZW/2 chunk length invalid");
        // The stated total includes this 4-byte header. In strict mode the LZW bytes read must
        // match what is left exactly.
        statedLzwBytes = total - 4u;
        at += 4;
      } else {
        at += 2;
      }
    } else {
      if (left < 3) return fail("LZW/1 chunk header missing");
      lengthAfterRle = readU16LE(thread + at);
      const u8 flag = thread[at + 2];
      if (flag > 1) return fail("garbled LZW/1 chunk header");
      compressed = flag == 1;
      at += 3;
    }
    if (lengthAfterRle < 1 || lengthAfterRle > chunkBytes) return fail("LZW chunk length invalid");
    // A length of exactly 4,096 means RLE was skipped; a shorter one is the size of the RLE
    // stream.
    const bool runLengthEncoded = lengthAfterRle < chunkBytes;

    if (compressed) {
      BitReader bits{thread + at, threadLength - at, 0};
      if (!lzwExpand(*state, isLzw2, bits, lengthAfterRle, lzwOut, error)) return false;
      if (isLzw2 && strict && bits.bytesUsed() != statedLzwBytes)
        return fail("LZW/2 chunk does not use its stated length");
      at += bits.bytesUsed();
      if (runLengthEncoded) {
        if (!rleExpand(lzwOut.data(), lengthAfterRle, escape, chunk, error)) return false;
      } else {
        chunk = lzwOut;
      }
    } else {
      // A chunk stored with neither LZW nor RLE holds only the bytes still wanted, for example 904
      // in a short last chunk. The rest is zero filler that the CRC still covers.
      const size_t stored = runLengthEncoded ? lengthAfterRle : out;
      if (stored > threadLength - at) return fail("LZW thread ends early");
      if (runLengthEncoded) {
        if (!rleExpand(thread + at, stored, escape, chunk, error)) return false;
      } else {
        std::copy_n(thread + at, stored, chunk.begin());
        std::fill(chunk.begin() + static_cast<ptrdiff_t>(stored), chunk.end(), u8{0});
      }
      at += stored;
      // A chunk without LZW ends the LZW/2 dictionary, so the next LZW chunk starts afresh.
      resetDictionary(*state);
    }
    if (!isLzw2) crc = crc16Xmodem(crc, chunk.data(), chunk.size());
    // Only `out` bytes join the output, which leaves the filler of a short last chunk behind.
    output.insert(output.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(out));
  }
  if (!isLzw2 && crc != storedCrc) return fail("LZW/1 data fails its CRC");
  return true;
}
