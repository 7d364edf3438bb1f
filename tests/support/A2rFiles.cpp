/*
 * Builds A2R 2 and A2R 3 files in memory for tests. Each file is an eight-byte signature followed
 * by chunks, and appendChunk writes each chunk as a four-letter tag, a little-endian size and the
 * data. a2r2File puts every capture into one STRM stream. a2r3File splits the captures by their
 * solved flag into RWCP and SLVD chunks built by captureChunk, with INFO placed before or after
 * them. capturesFromWoz1 turns a WOZ 1 image's tracks into captures, and their intervals then go
 * through a2rFluxBytes like any others.
 */
#include "A2rFiles.h"

#include <cstring>

#include "core/ByteStream.h"

namespace qelp::test {
namespace {

// Copies the text without its terminating zero, so a chunk tag takes exactly four bytes.
void appendText(std::vector<u8>& out, const char* text) {
  out.insert(out.end(), text, text + std::strlen(text));
}

void appendChunk(std::vector<u8>& file, const char* id, const std::vector<u8>& data) {
  appendText(file, id);
  // The size counts only the data, not the tag or this size field.
  appendU32LE(file, static_cast<u32>(data.size()));
  file.insert(file.end(), data.begin(), data.end());
}

std::vector<u8> signature(char version) {
  std::vector<u8> file = {'A', '2', 'R', static_cast<u8>(version), 0xFF, 0x0A, 0x0D, 0x0A};
  return file;
}

// INFO: version, creator (32 blanks), then the drive type at 33, write
// protection at 34, synchronised at 35 and, in A2R 3, hard sectors at 36.
std::vector<u8> infoChunk(size_t size, u8 driveType, bool writeProtected, u8 hardSectors) {
  std::vector<u8> info(size, 0);
  // Byte 0 is the INFO version, always 1 here; byte 35 (synchronised) is left zero.
  info[0] = 1;
  std::memset(info.data() + 1, ' ', 32);
  info[33] = driveType;
  info[34] = writeProtected ? 1 : 0;
  // Only a chunk longer than 36 bytes has room for hard sectors, so the 36-byte A2R 2 INFO never
  // gets this byte.
  if (size > 36) info[36] = hardSectors;
  return info;
}

// A capture chunk of A2R 3: version, resolution, reserved up to 16, the
// captures, then 'X'.
std::vector<u8> captureChunk(const std::vector<A2rTestCapture>& captures, bool solved, u32 resolution) {
  std::vector<u8> data = {1};
  appendU32LE(data, resolution);
  // Pads with zeros from byte 5 up to 16, so the first capture starts at byte 16.
  data.resize(16, 0);
  for (const A2rTestCapture& capture : captures) {
    // Each call keeps only captures of its own kind, so a mixed list is split between the RWCP and
    // SLVD chunks by the two calls in a2r3File.
    if (capture.solved != solved) continue;
    const std::vector<u8> flux = a2rFluxBytes(capture.intervals);
    if (solved) {
      data.push_back('T');
      appendU16LE(data, static_cast<u16>(capture.location));
      data.insert(data.end(), 8, 0);
    } else {
      data.push_back('C');
      data.push_back(capture.captureType);
      appendU16LE(data, static_cast<u16>(capture.location));
    }
    // The count of index signals, then each signal as 32 bits, then the flux length in bytes and
    // the flux.
    data.push_back(static_cast<u8>(capture.indexSignals.size()));
    for (const u32 time : capture.indexSignals) appendU32LE(data, time);
    appendU32LE(data, static_cast<u32>(flux.size()));
    data.insert(data.end(), flux.begin(), flux.end());
  }
  data.push_back('X');
  return data;
}

}  // namespace

std::vector<u8> a2rFluxBytes(const std::vector<u64>& intervals) {
  std::vector<u8> bytes;
  for (u64 interval : intervals) {
    // An interval of 600 becomes 255, 255, 90. An interval of exactly 255 becomes 255, 0, so a
    // byte below 255 always ends an interval.
    for (; interval >= 255; interval -= 255) bytes.push_back(255);
    bytes.push_back(static_cast<u8>(interval));
  }
  return bytes;
}

std::vector<u8> a2r2File(const std::vector<A2rTestCapture>& captures, const A2r2Options& options) {
  std::vector<u8> file = signature('2');
  if (options.withInfo)
    appendChunk(file, "INFO", infoChunk(36, options.driveType, options.writeProtected, 0));
  std::vector<u8> stream;
  for (const A2rTestCapture& capture : captures) {
    const std::vector<u8> flux = a2rFluxBytes(capture.intervals);
    // A2R 2 stores the location in one byte, where A2R 3 uses 16 bits.
    stream.push_back(static_cast<u8>(capture.location));
    stream.push_back(capture.captureType);
    appendU32LE(stream, static_cast<u32>(flux.size()));
    appendU32LE(stream, capture.loopPoint);
    stream.insert(stream.end(), flux.begin(), flux.end());
  }
  // 0xFF after the last capture ends the stream.
  stream.push_back(0xFF);
  appendChunk(file, "STRM", stream);
  return file;
}

std::vector<u8> a2r3File(const std::vector<A2rTestCapture>& captures, const A2r3Options& options) {
  std::vector<u8> file = signature('3');
  const std::vector<u8> info = infoChunk(37, options.driveType, options.writeProtected, options.hardSectors);
  if (options.infoFirst) appendChunk(file, "INFO", info);
  bool anyRaw = false;
  bool anySolved = false;
  // The conditional picks which flag to set, so each flag is true when at least one capture of
  // that kind exists.
  for (const A2rTestCapture& capture : captures) (capture.solved ? anySolved : anyRaw) = true;
  if (anyRaw) appendChunk(file, "RWCP", captureChunk(captures, false, options.resolution));
  if (anySolved) appendChunk(file, "SLVD", captureChunk(captures, true, options.resolution));
  if (!options.infoFirst) appendChunk(file, "INFO", info);
  appendChunk(file, "META", {'x', '\t', 'y', '\n'});  // skipped by readers
  return file;
}

std::vector<A2rTestCapture> capturesFromWoz1(const std::vector<u8>& woz1, const FluxFromWoz& flux) {
  constexpr size_t recordBytes = 6656;
  // Each TRKS record has a fixed size, with the track's bit count stored as 16 bits near its end.
  constexpr size_t bitCountAt = 6648;
  std::vector<A2rTestCapture> captures;
  const u8* tmap = nullptr;
  const u8* trks = nullptr;
  size_t trksSize = 0;
  // Chunks start after the 12-byte header. The loop stops once fewer than 8 bytes remain for a tag
  // and size.
  for (size_t at = 12; at + 8 <= woz1.size();) {
    const u32 size = readU32LE(woz1.data() + at + 4);
    if (std::memcmp(woz1.data() + at, "TMAP", 4) == 0) tmap = woz1.data() + at + 8;
    if (std::memcmp(woz1.data() + at, "TRKS", 4) == 0) {
      trks = woz1.data() + at + 8;
      trksSize = size;
    }
    at += 8 + size;
  }
  // Without both TMAP and TRKS the result is empty.
  if (!tmap || !trks) return captures;
  u32 random = flux.seed;
  // Stepping by 4 visits only whole tracks, 40 of the 160 quarter-track entries.
  for (int location = 0; location < 160; location += 4) {
    const u8 index = tmap[location];
    // Skips unmapped tracks and any index whose record would run past the TRKS data.
    if (index == 0xFF || (index + 1u) * recordBytes > trksSize) continue;
    const u8* record = trks + index * recordBytes;
    const u64 bitCount = readU16LE(record + bitCountAt);
    const u64 cells =
        flux.solved ? bitCount : static_cast<u64>(flux.revolutions * static_cast<double>(bitCount));
    A2rTestCapture capture;
    capture.location = location;
    capture.solved = flux.solved;
    // The loop point assumes 32 ticks a cell, whatever ticksPerCell is.
    capture.loopPoint = static_cast<u32>(bitCount * 32);
    capture.indexSignals = {static_cast<u32>(bitCount * flux.ticksPerCell)};
    u64 previous = 0;
    for (u64 k = 0; k < cells; ++k) {
      const u64 bit = k % bitCount;
      // Bits are read from the most significant bit of each byte first.
      if (((record[bit / 8] >> (7 - bit % 8)) & 1) == 0) continue;
      random = random * 1103515245u + 12345u;
      const i64 offset =
          static_cast<i64>((random >> 16) % (2 * flux.jitter + 1)) - static_cast<i64>(flux.jitter);
      // A transition falls at the end of its cell. With cells 0 and 2 set, 32 ticks a cell and no
      // jitter, the times are 32 and 96, giving intervals of 32 and 64.
      const u64 time = static_cast<u64>(static_cast<i64>((k + 1) * flux.ticksPerCell) + offset);
      capture.intervals.push_back(time - previous);
      previous = time;
    }
    captures.push_back(std::move(capture));
  }
  return captures;
}

}  // namespace qelp::test
