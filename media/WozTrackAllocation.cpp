// Giving a WOZ quarter track that the file does not hold its own track
// record, the first time the guest writes there. New track data always go to
// the end of the TRKS chunk's data; everything after that point moves toward
// the end of the file, and every reference into the moved part moves with it.

#include <cstdio>
#include <cstring>

#include "core/ActivityCounters.h"
#include "media/DiskImage.h"
#include "services/Logger.h"

namespace {

constexpr u64 chunkHeaderBytes = 8;
constexpr u64 woz1RecordBytes = 6656;
constexpr u64 woz1BitBytes = 6646;
constexpr u64 woz1MaxBits = 53168;
constexpr u64 woz1MaxRecords = 255;
constexpr u64 woz2EntryTableBytes = 1280;
constexpr u64 blockBytes = 512;
constexpr u64 maxBlocks = 65535;
constexpr u64 oneRevolution125ns = 1600000;

u16 readU16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 readU32(const u8* p) {
  return static_cast<u32>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24);
}
void writeU16(u8* p, u64 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void writeU32(u8* p, u64 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

struct ChunkLayout {
  u64 trksHeader = 0;
  u64 trksData = 0;
  u64 trksSize = 0;
  u64 infoData = 0;
  u64 infoSize = 0;
  u64 tmapData = 0;
  bool haveTrks = false;
  bool haveInfo = false;
  bool haveTmap = false;
};

// The chunk walk of the loader; false when a chunk runs past the end.
bool walkChunks(const std::vector<u8>& file, ChunkLayout& layout) {
  const u64 size = file.size();
  for (u64 at = 12; size - at >= chunkHeaderBytes;) {
    const u8* header = file.data() + at;
    const u64 length = readU32(header + 4);
    const u64 data = at + chunkHeaderBytes;
    if (length > size - data) return false;
    if (std::memcmp(header, "TRKS", 4) == 0) {
      layout.trksHeader = at;
      layout.trksData = data;
      layout.trksSize = length;
      layout.haveTrks = true;
    } else if (std::memcmp(header, "INFO", 4) == 0) {
      layout.infoData = data;
      layout.infoSize = length;
      layout.haveInfo = true;
    } else if (std::memcmp(header, "TMAP", 4) == 0 && length >= DiskImage::quarterTrackCount) {
      layout.tmapData = data;
      layout.haveTmap = true;
    }
    at = data + length;
  }
  return true;
}

}  // namespace

bool DiskImage::addWozQuarterTrack(int quarterTrack) {
  if (allocateWozTrack(quarterTrack)) return true;
  if (quarterTrack >= 0 && quarterTrack < quarterTrackCount && !wozAddRefused[quarterTrack]) {
    wozAddRefused[quarterTrack] = true;
    char text[120];
    std::snprintf(text, sizeof text, "WOZ: cannot add quarter-track %f to this image; writes to it are lost",
                  quarterTrack * 0.25);
    lastError = text;
    logWarn("Disk II", lastError);
  }
  return false;
}

bool DiskImage::allocateWozTrack(int quarterTrack) {
  const int q = quarterTrack;
  if (!isWoz || q < 0 || q >= quarterTrackCount) return false;
  if (trksBitCount[q] != 0 || fluxTrackLength[q] != 0 || wozFile.size() < 12) return false;
  ChunkLayout layout;
  if (!walkChunks(wozFile, layout) || !layout.haveTrks || !layout.haveInfo || !layout.haveTmap) return false;

  // The bit count of the nearest whole track with data (the lower one on a tie).
  u64 bits = 0;
  for (int d = 0; d < quarterTrackCount && bits == 0; ++d) {
    for (const int candidate : {q - d, q + d}) {
      if (candidate >= 0 && candidate < quarterTrackCount && candidate % 4 == 0 &&
          trksBitCount[candidate] != 0) {
        bits = trksBitCount[candidate];
        break;
      }
    }
  }
  if (bits == 0) bits = oneRevolution125ns / static_cast<u64>(effectiveBitTiming());

  const u64 insertAt = layout.trksData + layout.trksSize;
  const u64 fileSize = wozFile.size();
  const bool woz2 = std::memcmp(wozFile.data(), "WOZ2", 4) == 0;
  u64 inserted = 0;
  u64 capacity = 0;
  u64 record = 0;
  if (!woz2) {
    bits = std::min(bits, woz1MaxBits);
    if (layout.trksSize % woz1RecordBytes != 0) return false;
    record = layout.trksSize / woz1RecordBytes;
    if (record + 1 > woz1MaxRecords) return false;
    if (fileSize + woz1RecordBytes > maxFileBytes) return false;
    inserted = woz1RecordBytes;
    capacity = woz1BitBytes;
  } else {
    if (layout.trksSize < woz2EntryTableBytes || insertAt % blockBytes != 0 ||
        insertAt / blockBytes > maxBlocks) {
      return false;
    }
    const u8* entries = wozFile.data() + layout.trksData;
    record = quarterTrackCount;
    for (u64 k = 0; k < quarterTrackCount; ++k) {
      if (readU16(entries + 8 * k) == 0 && readU16(entries + 8 * k + 2) == 0 &&
          readU32(entries + 8 * k + 4) == 0) {
        record = k;
        break;
      }
    }
    if (record == quarterTrackCount) return false;
    const u64 blocks = ((bits + 7) / 8 + blockBytes - 1) / blockBytes;
    if (blocks > maxBlocks || fileSize + blocks * blockBytes > maxFileBytes) return false;
    if (layout.trksSize + blocks * blockBytes > 0xFFFFFFFFull) return false;
    inserted = blocks * blockBytes;
    capacity = inserted;
  }

  wozFile.insert(wozFile.begin() + static_cast<std::ptrdiff_t>(insertAt), inserted, u8{0});
  const auto moved = [&](u64 offset) { return offset >= insertAt ? offset + inserted : offset; };
  u8* file = wozFile.data();
  writeU32(file + layout.trksHeader + 4, layout.trksSize + inserted);
  const u64 infoData = moved(layout.infoData);
  if (!woz2) {
    u8* fields = file + insertAt;
    writeU16(fields + woz1BitBytes, (bits + 7) / 8);
    writeU16(fields + 6648, bits);
    writeU16(fields + 6650, 0xFFFF);
  } else {
    const u64 blocks = inserted / blockBytes;
    u8* entries = file + layout.trksData;
    for (u64 k = 0; k < quarterTrackCount; ++k) {
      const u64 startBlock = readU16(entries + 8 * k);
      if (startBlock != 0 && startBlock * blockBytes >= insertAt)
        writeU16(entries + 8 * k, startBlock + blocks);
    }
    if (layout.infoSize >= 50) {
      const u64 fluxBlock = readU16(file + infoData + 46);
      if (fluxBlock != 0 && fluxBlock * blockBytes >= insertAt)
        writeU16(file + infoData + 46, fluxBlock + blocks);
    }
    if (layout.infoSize >= 46 && readU16(file + infoData + 44) < blocks)
      writeU16(file + infoData + 44, blocks);
    u8* entry = entries + 8 * record;
    writeU16(entry, insertAt / blockBytes);
    writeU16(entry + 2, blocks);
    writeU32(entry + 4, bits);
  }

  for (int j = 0; j < quarterTrackCount; ++j) {
    if (trksSlotBytes[j] != 0 && trksByteOffset[j] >= insertAt) trksByteOffset[j] += inserted;
  }
  file[moved(layout.tmapData) + static_cast<u64>(q)] = static_cast<u8>(record);

  trksByteOffset[q] = insertAt;
  trksSlotBytes[q] = capacity;
  trksBitCount[q] = bits;
  quarterTrackBits[q].assign(bits, 0);
  quarterTrackBitsValid[q] = true;
  quarterTrackFluxTimes[q].clear();
  quarterTrackFluxValid[q] = false;
  quarterTrackModified[q] = true;
  ++tracker.dirtyGeneration;
  dirty = true;
  ++irreversibleEffectCounter;
  return true;
}
