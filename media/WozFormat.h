#pragma once
// The layout of a WOZ 1 or WOZ 2 file that the loader and the writers share:
// sizes of its records and the walk over its chunks.

#include <cstring>
#include <vector>

#include "core/ByteStream.h"
#include "services/Types.h"

namespace woz {

inline constexpr u64 headerBytes = 12;        // magic, FF 0A 0D 0A, CRC-32 of the rest
inline constexpr u64 crcAt = 8;               // the CRC-32 in the header
inline constexpr u64 chunkHeaderBytes = 8;    // four-letter id, 32-bit data length
inline constexpr u64 blockBytes = 512;        // WOZ 2 track data is addressed in blocks
inline constexpr u64 maxBlocks = 65535;       // a 16-bit block number
inline constexpr u64 woz1RecordBytes = 6656;  // one WOZ 1 track record
inline constexpr u64 woz1BitBytes = 6646;     // its bit stream; the counts follow
inline constexpr u64 woz1BitCountAt = 6648;   // in a record: bits used, then the splice point
inline constexpr u64 woz1MaxBits = 53168;     // what those bytes can hold
inline constexpr u64 quarterTracks = 160;     // TMAP entries; WOZ 2 TRKS entries
inline constexpr u64 woz2EntryBytes = 8;      // start block, block count, bit or byte count
inline constexpr u64 woz2EntryTableBytes = quarterTracks * woz2EntryBytes;  // at the start of TRKS
inline constexpr u64 oneRevolution125ns = 1600000;                          // 200 ms

// INFO fields of WOZ 2 (version 2 up to 44, version 3 up to 50), from the chunk's data.
inline constexpr u64 infoLargestTrackAt = 44;      // blocks of the largest bit track
inline constexpr u64 infoFluxBlockAt = 46;         // block of the FLUX chunk; 0 = none
inline constexpr u64 infoLargestFluxTrackAt = 48;  // blocks of the largest flux track

// One chunk of the file; offsets count from the start of the file.
struct Chunk {
  const u8* header;  // the id, then the length
  u64 headerOffset;
  u64 dataOffset;
  u64 size;  // data bytes

  bool is(const char* id) const { return std::memcmp(header, id, 4) == 0; }
};

// Calls visit(chunk) for every chunk after the file header, in file order.
// False when a chunk's length runs past the end of the file; the chunks
// before it have been visited.
template <class Visit>
bool forEachChunk(const u8* file, u64 fileSize, Visit&& visit) {
  if (fileSize < headerBytes) return false;
  for (u64 at = headerBytes; fileSize - at >= chunkHeaderBytes;) {
    const u8* header = file + at;
    const u64 size = readU32LE(header + 4);
    const u64 data = at + chunkHeaderBytes;
    if (size > fileSize - data) return false;
    visit(Chunk{header, at, data, size});
    at = data + size;
  }
  return true;
}

// Where the chunks that the writers patch lie (the last of each kind).
struct ChunkLayout {
  u64 trksHeader = 0;
  u64 trksData = 0;
  u64 trksSize = 0;
  u64 infoData = 0;
  u64 infoSize = 0;
  u64 tmapData = 0;  // only a TMAP that holds all 160 quarter tracks
  bool haveTrks = false;
  bool haveInfo = false;
  bool haveTmap = false;
};

// False when a chunk runs past the end of the file.
inline bool findChunks(const std::vector<u8>& file, ChunkLayout& layout) {
  return forEachChunk(file.data(), file.size(), [&](const Chunk& chunk) {
    if (chunk.is("TRKS")) {
      layout.trksHeader = chunk.headerOffset;
      layout.trksData = chunk.dataOffset;
      layout.trksSize = chunk.size;
      layout.haveTrks = true;
    } else if (chunk.is("INFO")) {
      layout.infoData = chunk.dataOffset;
      layout.infoSize = chunk.size;
      layout.haveInfo = true;
    } else if (chunk.is("TMAP") && chunk.size >= quarterTracks) {
      layout.tmapData = chunk.dataOffset;
      layout.haveTmap = true;
    }
  });
}

// Growing WOZ 2 track data moves everything from block `from` on by `blocks`
// blocks. True when every reference into the moved part (the TRKS entries'
// starting blocks, and the INFO FLUX block when `withFluxBlock`) still fits
// its 16-bit field afterwards. The file must hold the whole entry table and,
// with `withFluxBlock`, the INFO FLUX block field.
inline bool movedBlockReferencesFit(const std::vector<u8>& file, const ChunkLayout& layout, u64 from,
                                    u64 blocks, bool withFluxBlock) {
  const auto fits = [&](u64 start) { return start == 0 || start < from || start + blocks <= maxBlocks; };
  for (u64 k = 0; k < quarterTracks; ++k) {
    if (!fits(readU16LE(file.data() + layout.trksData + k * woz2EntryBytes))) return false;
  }
  return !withFluxBlock || fits(readU16LE(file.data() + layout.infoData + infoFluxBlockAt));
}

}  // namespace woz
