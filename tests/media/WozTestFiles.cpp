/*
 * Builds small WOZ1 and WOZ2 files in memory for the media tests. cellsOfNibbles turns nibbles
 * into one byte per bit cell, packCells packs those cells into bytes, and buildWoz lays out the
 * header, INFO, TMAP, TRKS and an optional FLUX chunk from a WozLayout. buildWoz uses chunkData to
 * find INFO again after TRKS is written, so it can patch the track-size and FLUX fields. fixCrc
 * covers every byte after the 12-byte header, so it must run after all other edits.
 */
#include "WozTestFiles.h"

#include <cstring>

#include "media/DiskImage.h"

namespace woztest {
namespace {

void putU16(Bytes& b, size_t at, u32 v) {
  b[at] = static_cast<u8>(v);
  b[at + 1] = static_cast<u8>(v >> 8);
}
void putU32(Bytes& b, size_t at, u32 v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<u8>(v >> (8 * i));
}
// A chunk is a 4-byte id, then its data size as a little-endian u32, then the data with no
// padding.
void appendChunk(Bytes& file, const char* id, const Bytes& data) {
  const size_t at = file.size();
  file.resize(at + 8);
  std::memcpy(&file[at], id, 4);
  putU32(file, at + 4, static_cast<u32>(data.size()));
  file.insert(file.end(), data.begin(), data.end());
}

}  // namespace

Bytes cellsOfNibbles(const Bytes& nibbles, const std::vector<int>& widths) {
  Bytes cells;
  for (size_t i = 0; i < nibbles.size(); ++i) {
    for (int bit = 7; bit >= 0; --bit) cells.push_back(static_cast<u8>((nibbles[i] >> bit) & 1));
    // A width of 10 adds two zero cells after the nibble, as a sync byte takes: 0xFF at width 10
    // gives 1111111100. Nibbles past the end of `widths` stay 8 cells.
    if (i < widths.size() && widths[i] == 10) cells.insert(cells.end(), 2, u8{0});
  }
  return cells;
}

Bytes packCells(const Bytes& cells) {
  // Rounds up, so 10 cells give 2 bytes, and the last six bits stay zero.
  Bytes packed((cells.size() + 7) / 8, 0);
  for (size_t i = 0; i < cells.size(); ++i) {
    if (cells[i]) packed[i / 8] |= static_cast<u8>(0x80 >> (i % 8));
  }
  return packed;
}

Bytes buildWoz(const WozLayout& layout) {
  Bytes file(12, 0);
  std::memcpy(file.data(), layout.woz2 ? "WOZ2" : "WOZ1", 4);
  // Bytes 8..11 stay zero here for the CRC.
  file[4] = 0xFF;
  file[5] = 0x0A;
  file[6] = 0x0D;
  file[7] = 0x0A;

  bool anyFlux = false;
  // Any map entry other than 0xFF means a FLUX chunk is needed.
  for (u8 e : layout.fluxMap) anyFlux |= e != 0xFF;

  Bytes info(layout.infoSize, 0);
  // INFO fields are written only as far as infoSize reaches, so tests can build short INFO chunks.
  if (info.size() >= 5) {
    info[0] = layout.infoVersion;
    info[1] = layout.diskType;
    info[2] = layout.writeProtected;
  }
  if (info.size() >= 37) std::memcpy(&info[5], "QELP test                       ", 32);
  if (info.size() >= 40) {
    info[37] = 1;
    info[38] = layout.bootSectorFormat;
    info[39] = layout.bitTiming;
  }
  appendChunk(file, "INFO", info);
  appendChunk(file, "TMAP", Bytes(layout.tmap.begin(), layout.tmap.end()));

  if (!layout.woz2) {
    Bytes trks;
    for (const Track& t : layout.tracks) {
      Bytes record(6656, 0);
      const Bytes packed = packCells(t.cells);
      // A WOZ1 record holds 6656 bytes: at most 6646 bytes of bits, then the byte count, the bit
      // count and 0xFFFF at 6646, 6648 and 6650.
      std::memcpy(record.data(), packed.data(), std::min<size_t>(packed.size(), 6646));
      putU16(record, 6646, static_cast<u32>(packed.size()));
      putU16(record, 6648, static_cast<u32>(t.cells.size()));
      putU16(record, 6650, 0xFFFF);
      trks.insert(trks.end(), record.begin(), record.end());
    }
    appendChunk(file, "TRKS", trks);
  } else {
    // Entries at 256 + 8, data from block 3; an optional FLUX chunk after.
    const size_t trksHeader = file.size();
    // 160 entries of 8 bytes. With the default 60-byte INFO, the entries start at 12 + 68 + 168 +
    // 8 = 256 and end at 1536, which is block 3.
    Bytes entries(1280, 0);
    Bytes data;
    u32 block = 3;
    u16 largest = 0;
    u16 largestFlux = 0;
    for (size_t k = 0; k < layout.tracks.size(); ++k) {
      const Track& t = layout.tracks[k];
      // A track with flux bytes stores them; otherwise it stores its packed cells.
      const Bytes payload = t.flux.empty() ? packCells(t.cells) : Bytes(t.flux.begin(), t.flux.end());
      // Rounds up to whole blocks, so 6250 bytes take 13 blocks.
      const u32 blocks = static_cast<u32>((payload.size() + 511) / 512);
      putU16(entries, k * 8, block);
      putU16(entries, k * 8 + 2, blocks);
      // The count is bits for a cell track and bytes for a flux track.
      putU32(entries, k * 8 + 4, static_cast<u32>(t.flux.empty() ? t.cells.size() : t.flux.size()));
      Bytes padded = payload;
      padded.resize(blocks * 512, 0);
      data.insert(data.end(), padded.begin(), padded.end());
      block += blocks;
      if (t.flux.empty()) {
        largest = std::max<u16>(largest, static_cast<u16>(blocks));
      } else {
        largestFlux = std::max<u16>(largestFlux, static_cast<u16>(blocks));
      }
    }
    Bytes trks = entries;
    trks.insert(trks.end(), data.begin(), data.end());
    appendChunk(file, "TRKS", trks);
    (void)trksHeader;
    // INFO is looked up after TRKS is appended. Its data offsets 44, 46 and 48 take the largest
    // bit track, the FLUX block and the largest flux track.
    const size_t infoData = chunkData(file, "INFO");
    if (layout.infoSize >= 46) putU16(file, infoData + 44, largest);
    if (anyFlux && layout.infoSize >= 50) {
      // The FLUX chunk starts on the next block boundary.
      file.resize((file.size() + 511) / 512 * 512, 0);
      // The FLUX chunk header starts at this block; putU16 keeps only the low 16 bits.
      putU16(file, infoData + 46, static_cast<u32>(file.size() / 512));
      putU16(file, infoData + 48, std::max<u16>(largestFlux, 1));
      appendChunk(file, "FLUX", Bytes(layout.fluxMap.begin(), layout.fluxMap.end()));
    }
  }
  // Comes last so the CRC covers the INFO patches and the FLUX chunk.
  if (layout.fixCrc) fixCrc(file);
  return file;
}

size_t chunkData(const Bytes& file, const char* id) {
  // Starts after the 12-byte header and stops when fewer than 8 bytes remain for a chunk header.
  for (size_t at = 12; at + 8 <= file.size();) {
    const u32 size =
        static_cast<u32>(file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | file[at + 7] << 24);
    // Returns the offset past the 8-byte header. Data can never start at 0, so 0 can mean absent.
    if (std::memcmp(&file[at], id, 4) == 0) return at + 8;
    at += 8 + size;
  }
  return 0;
}

void fixCrc(Bytes& file) { putU32(file, 8, crc32(file.data() + 12, file.size() - 12)); }

}  // namespace woztest
