// Giving a WOZ quarter track that the file does not hold its own track
// record, the first time the guest writes there. New track data always go to
// the end of the TRKS chunk's data; everything after that point moves toward
// the end of the file, and every reference into the moved part moves with it.

#include <cstdio>
#include <cstring>

#include "core/ActivityCounters.h"
#include "media/DiskImage.h"
#include "media/WozFormat.h"
#include "services/Logger.h"

using namespace woz;

namespace {

// The new record's index is stored in one TMAP byte, and record + 1 may not pass this, so WOZ 1
// record indexes stay at 0..254.
constexpr u64 woz1MaxRecords = 255;

}  // namespace

// Warns only once per quarter track through wozAddRefused, so repeated writes do not flood the
// log; quarter track 5 reads as 1.250000.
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
  // Only a quarter track with neither bit data nor flux data gets a record; the file must hold at
  // least the 12-byte header.
  if (trksBitCount[q] != 0 || fluxTrackLength[q] != 0 || wozFile.size() < 12) return false;
  ChunkLayout layout;
  if (!findChunks(wozFile, layout) || !layout.haveTrks || !layout.haveInfo || !layout.haveTmap) return false;

  // The bit count of the nearest whole track with data (the lower one on a tie).
  u64 bits = 0;
  // Searches outward from q, testing q - d before q + d and only multiples of 4; for q = 6 with
  // tracks 4 and 8 both present, d = 2 picks track 4.
  for (int d = 0; d < quarterTrackCount && bits == 0; ++d) {
    for (const int candidate : {q - d, q + d}) {
      if (candidate >= 0 && candidate < quarterTrackCount && candidate % 4 == 0 &&
          trksBitCount[candidate] != 0) {
        bits = trksBitCount[candidate];
        break;
      }
    }
  }
  // Without any track to copy, the length is one revolution at the image's bit timing.
  if (bits == 0) bits = oneRevolution125ns / static_cast<u64>(effectiveBitTiming());

  const u64 insertAt = layout.trksData + layout.trksSize;
  const u64 fileSize = wozFile.size();
  const bool woz2 = std::memcmp(wozFile.data(), "WOZ2", 4) == 0;
  u64 inserted = 0;
  u64 capacity = 0;
  u64 record = 0;
  if (!woz2) {
    bits = std::min(bits, woz1MaxBits);
    // WOZ 1 records have a fixed size, so the count of existing records is also the new record's
    // index.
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
    // The first all-zero entry of the table is the free slot; if none is free, the allocation is
    // refused.
    record = quarterTrackCount;
    for (u64 k = 0; k < quarterTrackCount; ++k) {
      if (readU16LE(entries + 8 * k) == 0 && readU16LE(entries + 8 * k + 2) == 0 &&
          readU32LE(entries + 8 * k + 4) == 0) {
        record = k;
        break;
      }
    }
    if (record == quarterTrackCount) return false;
    // Rounds up twice, bits to bytes and then bytes to blocks: 51,200 bits make 6,400 bytes, which
    // is 13 blocks of 512 bytes.
    const u64 blocks = ((bits + 7) / 8 + blockBytes - 1) / blockBytes;
    if (blocks > maxBlocks || fileSize + blocks * blockBytes > maxFileBytes) return false;
    // The TRKS size field is 32-bit.
    if (layout.trksSize + blocks * blockBytes > 0xFFFFFFFFull) return false;
    // The data after the insertion point move by `blocks`: refused when a
    // block number would pass 65,535.
    if (!movedBlockReferencesFit(wozFile, layout, insertAt / blockBytes, blocks,
                                 layout.infoSize >= infoLargestFluxTrackAt + 2)) {
      return false;
    }
    inserted = blocks * blockBytes;
    capacity = inserted;
  }

  wozFile.insert(wozFile.begin() + static_cast<std::ptrdiff_t>(insertAt), inserted, u8{0});
  // Maps an offset taken before the insertion to where that byte now sits.
  const auto moved = [&](u64 offset) { return offset >= insertAt ? offset + inserted : offset; };
  u8* file = wozFile.data();
  writeU32LE(file + layout.trksHeader + 4, layout.trksSize + inserted);
  // INFO and TMAP may lie after TRKS, so their offsets are moved too.
  const u64 infoData = moved(layout.infoData);
  if (!woz2) {
    u8* fields = file + insertAt;
    writeU16LE(fields + woz1BitBytes, (bits + 7) / 8);
    writeU16LE(fields + woz1BitCountAt, bits);
    writeU16LE(fields + woz1BitCountAt + 2, 0xFFFF);
  } else {
    const u64 blocks = inserted / blockBytes;
    u8* entries = file + layout.trksData;
    for (u64 k = 0; k < quarterTrackCount; ++k) {
      const u64 startBlock = readU16LE(entries + 8 * k);
      // Start block 0 marks an unused entry; only tracks at or past the insertion point shift.
      if (startBlock != 0 && startBlock * blockBytes >= insertAt)
        writeU16LE(entries + 8 * k, startBlock + blocks);
    }
    if (layout.infoSize >= infoLargestFluxTrackAt + 2) {
      const u64 fluxBlock = readU16LE(file + infoData + infoFluxBlockAt);
      if (fluxBlock != 0 && fluxBlock * blockBytes >= insertAt)
        writeU16LE(file + infoData + infoFluxBlockAt, fluxBlock + blocks);
    }
    // Raises the largest-track field when the new track needs more blocks than it records.
    if (layout.infoSize >= infoLargestTrackAt + 2 && readU16LE(file + infoData + infoLargestTrackAt) < blocks)
      writeU16LE(file + infoData + infoLargestTrackAt, blocks);
    u8* entry = entries + 8 * record;
    writeU16LE(entry, insertAt / blockBytes);
    writeU16LE(entry + 2, blocks);
    writeU32LE(entry + 4, bits);
  }

  for (int j = 0; j < quarterTrackCount; ++j) {
    // Keeps the cached byte offsets of the other slots in step with the moved data.
    if (trksSlotBytes[j] != 0 && trksByteOffset[j] >= insertAt) trksByteOffset[j] += inserted;
  }
  file[moved(layout.tmapData) + static_cast<u64>(q)] = static_cast<u8>(record);

  // The new track starts all zero bits with no flux data; it is marked modified and dirty so that
  // a save writes it.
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
