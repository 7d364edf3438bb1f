// Reading WOZ 1 and WOZ 2 files: bit streams or flux timings per quarter
// track, straight into the image's quarter-track slots.
//
// The file is kept as loaded (`wozFile`) so that the guest's writes can later
// be patched back into it; the loader records where each slot's data lies.
// Every size and offset in the file is checked in 64-bit arithmetic before
// use, and a running budget bounds what a hostile header can make us
// allocate. Track records that cannot be read do not stop the load: the disk
// mounts write-protected with a note saying what was wrong.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "media/DiskImage.h"
#include "media/WozFormat.h"
#include "services/CountText.h"
#include "services/Logger.h"

using namespace woz;

namespace {

constexpr const char* logCategory = "Disk II";
// Caps one slot: a bit track's bit count, or a flux track's byte count and the cell count derived
// from it; anything above this makes that slot unreadable.
constexpr u64 maxTrackCells = 1048576;     // cells, or flux bytes, of one slot
// Shared by all slots through context.budget. A flux slot charges its cells plus eight per flux
// byte, and a bit slot charges its bit count. Running out on a flux slot makes that slot
// unreadable, but running out on a bit slot fails the whole load.
constexpr u64 loadBudgetCells = 67108864;  // cells and flux allowances of the whole file
// Value of a TMAP or FLUX map entry for a quarter track with no track.
constexpr u8 noTrack = 0xFF;

bool chunkIs(const u8* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// Address-field prologues of the 13- and 16-sector formats as 24 cells.
constexpr u32 prologue13 = 0xD5AAB5;
constexpr u32 prologue16 = 0xD5AA96;

// One cell per bit of a track's stream, most significant bit of each byte first.
void unpackBitCells(const u8* stream, u64 bitCount, u8* cells) {
  // Bit i lies in byte i / 8 at shift 7 - i % 8; for i = 10 that is byte 1, shift 5. Every cell
  // comes out 0 or 1.
  for (u64 i = 0; i < bitCount; ++i) cells[i] = static_cast<u8>((stream[i >> 3] >> (7 - (i & 7))) & 1);
}

}  // namespace

// Returns how many bytes from offset a track may use. The bound is the end of the TRKS data when
// offset lies inside it, and otherwise the end of the file; the result is then capped by capacity.
// Zero means fewer than `needed` bytes are there. With TRKS data at 256 of size 10240 (end 10496),
// offset 9728, capacity 1024 and needed 700 give min(768, 1024) = 768.
u64 clipTrackRegion(u64 trksDataOffset, u64 trksSize, u64 fileSize, u64 offset, u64 capacity, u64 needed) {
  if (offset > fileSize) return 0;
  const u64 trksEnd = trksDataOffset + trksSize;
  const u64 limit = offset >= trksDataOffset && offset < trksEnd ? trksEnd : fileSize;
  if (offset > limit) return 0;
  const u64 available = limit - offset;
  if (available < needed) return 0;
  return std::min(available, capacity);
}

// Loads the flux track that TRKS entry `entry` describes into quarter track q. It keeps the
// transition list, its length, and where the entry and the bytes lie in the file, for the
// write-back. Every failure comes before any slot field or the budget is touched, so on false q is
// as it was.
bool DiskImage::loadWozFluxTrack(WozLoadContext& context, int quarterTrack, u8 entry) {
  const int q = quarterTrack;
  if (entry >= quarterTrackCount) return false;
  const u64 entryOffset = context.trksDataOffset + u64{entry} * woz2EntryBytes;
  if (u64{entry} * woz2EntryBytes + woz2EntryBytes > context.trksSize) return false;
  const u8* fields = context.file + entryOffset;
  const u64 startBlock = readU16LE(fields);
  const u64 blockCount = readU16LE(fields + 2);
  const u64 byteCount = readU32LE(fields + 4);
  // All three fields must be set, so even an all-zero entry that the FLUX map points at counts as
  // unreadable here.
  if (startBlock == 0 || blockCount == 0 || byteCount == 0) return false;
  if (byteCount > blockCount * blockBytes || byteCount > maxTrackCells) return false;

  // The start block counts from the start of the file, not from the start of the TRKS data.
  const u64 regionOffset = startBlock * blockBytes;
  const u64 usable = clipTrackRegion(context.trksDataOffset, context.trksSize, context.fileSize, regionOffset,
                                     blockCount * blockBytes, byteCount);
  if (usable == 0) return false;

  const u8* bytes = context.file + regionOffset;
  u64 revolution = 0;
  // Every byte, 255 included, adds to the revolution's length.
  for (u64 i = 0; i < byteCount; ++i) revolution += bytes[i];
  if (revolution < 1 || revolution > 2147483647) return false;

  // Both divisions round up. For ticks 9 and a timing of 32, cells is (36 - 4) / 32 + 1 = 2.
  const u64 ticks = (revolution * static_cast<u64>(clockHz) + 3999999) / 4000000;
  const u64 cells = (4 * ticks - 4) / static_cast<u64>(effectiveBitTiming()) + 1;
  if (cells > maxTrackCells) return false;
  const u64 allowance = cells + 8 * byteCount;
  // Compared against what remains, so the sum cannot overflow; context.budget never passes
  // loadBudgetCells.
  if (loadBudgetCells - context.budget < allowance) return false;
  context.budget += allowance;

  // Each byte adds to the time since the last transition; 255 carries on
  // without one. A revolution that ends on a transition has it at time 0.
  std::vector<u32> times;
  u64 sum = 0;
  for (u64 i = 0; i < byteCount; ++i) {
    sum += bytes[i];
    if (bytes[i] != 255 && i + 1 < byteCount) times.push_back(static_cast<u32>(sum));
  }
  // The last byte's transition falls at the full revolution, which is time 0 of the next one. It
  // is added as 0 unless a leading 0 byte already put one there. Bytes 10, 255, 5, 20 give times
  // 0, 10, 270 and length 290.
  if (bytes[byteCount - 1] != 255 && (times.empty() || times.front() != 0)) times.insert(times.begin(), 0);

  fluxTrackTimes[q] = std::move(times);
  fluxTrackLength[q] = static_cast<u32>(revolution);
  fluxTrackTicks[q] = static_cast<i32>(ticks);
  wozFluxEntryOffset[q] = entryOffset;
  trksByteOffset[q] = regionOffset;
  trksSlotBytes[q] = usable;
  // q's cached bit cells and flux times are cleared and marked invalid, so nothing built from an
  // earlier image stays with q.
  quarterTrackBits[q].clear();
  quarterTrackFluxTimes[q].clear();
  quarterTrackBitsValid[q] = false;
  quarterTrackFluxValid[q] = false;
  return true;
}

// Takes the file by value and keeps it as wozFile only on success. Each fail() sets lastError and
// unmounts. A failure after the slot reset below leaves the slots partly filled from this file.
bool DiskImage::loadWoz(std::vector<u8> bytes, const std::string& filePath) {
  const auto fail = [&](const std::string& text) {
    lastError = text;
    mounted = false;
    return false;
  };
  const u64 fileSize = bytes.size();
  if (fileSize < headerBytes || fileSize > maxFileBytes) return fail("WOZ payload truncated or too large");
  const u8* file = bytes.data();
  const bool woz2 = chunkIs(file, "WOZ2");
  if (!woz2 && !chunkIs(file, "WOZ1")) return fail("Not a WOZ file (missing WOZ1/WOZ2 magic)");
  if (file[4] != 0xFF || file[5] != 0x0A || file[6] != 0x0D || file[7] != 0x0A) {
    return fail("WOZ header sentinel bytes wrong");
  }

  std::string damage;
  const u32 storedCrc = readU32LE(file + 8);
  // A stored CRC of zero means none was recorded, so the check is skipped. A mismatch does not
  // stop the load; it becomes part of the damage note.
  wozCrcChecked = storedCrc != 0;
  wozWriteProtectAt = 0;
  if (storedCrc != 0) {
    const u32 computed = crc32(file + headerBytes, fileSize - headerBytes);
    if (computed != storedCrc) {
      char text[80];
      std::snprintf(text, sizeof text, "WOZ CRC32 mismatch (header=$%08X, computed=$%08X)", storedCrc,
                    computed);
      damage = text;
    }
  }

  // These are the defaults; an INFO field below overrides them only when the chunk is long enough
  // to hold it.
  writeProtected = false;
  fileReadOnly = false;
  bitTiming = defaultBitTiming;
  int infoVersion = woz2 ? 2 : 1;
  int diskType = 1;
  int bootSectorFormat = 0;
  u16 compatibleHardware = 0;
  u16 requiredRam = 0;
  u64 fluxBlock = 0;
  std::array<u8, quarterTrackCount> trackMap;
  trackMap.fill(noTrack);
  bool haveInfo = false;
  bool haveTrackMap = false;
  bool haveTracks = false;
  u64 trksDataOffset = 0;
  u64 trksSize = 0;

  // When a kind of chunk appears more than once, the last one's values win.
  const bool chunksFit = forEachChunk(file, fileSize, [&](const Chunk& chunk) {
    const u64 size = chunk.size;
    const u8* data = file + chunk.dataOffset;
    if (chunk.is("INFO")) {
      haveInfo = true;
      if (size >= 5) {
        infoVersion = data[0];
        diskType = data[1];
        writeProtected = data[2] != 0;
        // The file offset of the write-protect byte, kept only when that byte is set.
        wozWriteProtectAt = writeProtected ? chunk.dataOffset + 2 : 0;
      }
      // infoVersion is this chunk's own version when it held at least five bytes, and otherwise
      // the default from the magic.
      if (infoVersion >= 2) {
        if (size >= 39) bootSectorFormat = data[38];
        // A timing outside 8 to 64 is ignored and the default stays.
        if (size >= 40 && data[39] >= 8 && data[39] <= 64) bitTiming = data[39];
        if (size >= 44) {
          compatibleHardware = readU16LE(data + 40);
          requiredRam = readU16LE(data + 42);
        }
      }
      if (infoVersion >= 3 && size >= 50) {
        const u16 largestFluxTrack = readU16LE(data + infoLargestFluxTrackAt);
        // The FLUX block counts only when the largest flux track field is non-zero.
        fluxBlock = largestFluxTrack == 0 ? 0 : readU16LE(data + infoFluxBlockAt);
      }
    } else if (chunk.is("TMAP")) {
      if (size >= quarterTrackCount) {
        std::copy(data, data + quarterTrackCount, trackMap.begin());
        haveTrackMap = true;
      }
    } else if (chunk.is("TRKS")) {
      trksDataOffset = chunk.dataOffset;
      trksSize = size;
      // An empty TRKS counts as missing.
      haveTracks = size != 0;
    }
  });
  if (!chunksFit) return fail("WOZ chunk length runs past EOF");

  if (!haveInfo || !haveTrackMap || !haveTracks) return fail("WOZ file missing INFO/TMAP/TRKS");
  if (infoVersion < 1 || infoVersion > 3) {
    return fail("WOZ info_version " + std::to_string(infoVersion) + " outside supported range 1..3");
  }
  if (diskType != 1) {
    return fail("WOZ disk_type " + std::to_string(diskType) + " not supported (only 5.25\" / type 1)");
  }

  // A fresh medium: only what this file holds.
  fillTracksWithSync();
  resetTrackCaches();
  trackModified.fill(false);
  dirty = false;
  trksByteOffset.fill(0);
  trksSlotBytes.fill(0);
  trksBitCount.fill(0);
  quarterTrackModified.fill(false);
  for (auto& times : fluxTrackTimes) times.clear();
  fluxTrackLength.fill(0);
  wozFluxEntryOffset.fill(0);
  wozAddRefused.fill(false);

  const u8* fluxMap = nullptr;
  // The FLUX chunk is found by its block number. Its header and all quarterTrackCount map bytes
  // must lie in the file and its id must match; otherwise flux tracks are ignored.
  if (fluxBlock != 0 && fileSize >= fluxBlock * blockBytes + chunkHeaderBytes + quarterTrackCount &&
      chunkIs(file + fluxBlock * blockBytes, "FLUX")) {
    fluxMap = file + fluxBlock * blockBytes + chunkHeaderBytes;
  }

  WozLoadContext context{file, fileSize, trksDataOffset, trksSize, 0};
  std::vector<int> unreadable;
  int trackRecords = 0;
  int wholeTracks = 0;
  int fluxRecords = 0;

  for (int q = 0; q < quarterTrackCount; ++q) {
    const bool whole = q % 4 == 0;
    // A FLUX map entry takes precedence over the TMAP. If its track cannot be read, the slot is
    // noted unreadable and the TMAP's bit track, if any, is tried instead, so one slot can be
    // noted twice.
    if (fluxMap && fluxMap[q] != noTrack) {
      if (loadWozFluxTrack(context, q, fluxMap[q])) {
        ++trackRecords;
        ++fluxRecords;
        if (whole) ++wholeTracks;
        continue;
      }
      unreadable.push_back(q);
    }
    const u8 index = trackMap[static_cast<size_t>(q)];
    if (index == noTrack) continue;

    u64 offset = 0;
    u64 capacity = 0;
    u64 bitCount = 0;
    if (!woz2) {
      // WOZ 1 records are fixed-size and packed from the start of the TRKS data; index 2, for
      // example, lies 13312 bytes in.
      const u64 record = u64{index} * woz1RecordBytes;
      if (record + woz1RecordBytes > trksSize) {
        unreadable.push_back(q);
        continue;
      }
      offset = trksDataOffset + record;
      capacity = woz1BitBytes;
      bitCount = readU16LE(file + offset + woz1BitCountAt);
      if (bitCount > woz1MaxBits) {
        unreadable.push_back(q);
        continue;
      }
    } else {
      if (index >= quarterTrackCount || u64{index} * woz2EntryBytes + woz2EntryBytes > trksSize) {
        unreadable.push_back(q);
        continue;
      }
      const u8* entry = file + trksDataOffset + u64{index} * woz2EntryBytes;
      const u64 startBlock = readU16LE(entry);
      const u64 blockCount = readU16LE(entry + 2);
      bitCount = readU32LE(entry + 4);
      // An all-zero entry is an empty slot and is skipped without being noted; a partly zero one
      // is noted unreadable.
      if (startBlock == 0 && blockCount == 0 && bitCount == 0) continue;  // an empty slot
      if (startBlock == 0 || blockCount == 0 || bitCount == 0) {
        unreadable.push_back(q);
        continue;
      }
      offset = startBlock * blockBytes;
      capacity = blockCount * blockBytes;
      // Only a bit count that the declared blocks can hold (4096 bits per block) is clipped. A
      // larger one keeps the declared capacity and is rejected below, as is a clip that returns 0.
      // For example, start 3, count 13 and 50000 bits give offset 1536 and capacity 6656, needing
      // 6250 bytes.
      if (bitCount <= blockCount * 4096) {
        capacity = clipTrackRegion(trksDataOffset, trksSize, fileSize, offset, capacity, (bitCount + 7) / 8);
      }
    }
    // Only a WOZ 1 record can reach here with no bits; it is skipped, not noted.
    if (bitCount == 0) continue;
    if (bitCount > maxTrackCells || bitCount > capacity * 8 || offset + capacity > fileSize) {
      unreadable.push_back(q);
      continue;
    }
    // Unlike the per-slot checks, running out of budget on a bit track fails the whole load.
    if (loadBudgetCells - context.budget < bitCount)
      return fail("WOZ TRKS data implausibly large (hostile header?)");
    context.budget += bitCount;

    std::vector<u8>& cells = quarterTrackBits[static_cast<size_t>(q)];
    cells.resize(bitCount);
    unpackBitCells(file + offset, bitCount, cells.data());
    quarterTrackBitsValid[static_cast<size_t>(q)] = true;
    trksByteOffset[static_cast<size_t>(q)] = offset;
    trksSlotBytes[static_cast<size_t>(q)] = capacity;
    trksBitCount[static_cast<size_t>(q)] = bitCount;
    ++trackRecords;
    if (whole) ++wholeTracks;
  }

  // At least one slot at a multiple of four must have loaded, from either source.
  if (wholeTracks == 0) return fail("WOZ file has no usable whole tracks");

  // Some images declare a timing one step short of what their tracks fill in
  // one 200 ms revolution; the tracks are the better witness.
  if (bitTiming < defaultBitTiming) {
    std::vector<u64> counts;
    // Only whole bit tracks vote; flux tracks are left out. With an even count, the upper middle
    // value is taken.
    for (int q = 0; q < quarterTrackCount; q += 4) {
      if (trksBitCount[static_cast<size_t>(q)] != 0 && fluxTrackLength[static_cast<size_t>(q)] == 0) {
        counts.push_back(trksBitCount[static_cast<size_t>(q)]);
      }
    }
    if (!counts.empty()) {
      std::sort(counts.begin(), counts.end());
      const u64 median = counts[counts.size() / 2];
      // ceil(1600000 / median) must equal the declared timing plus one. A declared 31 with a
      // median of 50000 bits gives 32, so the timing becomes 32.
      if (median != 0 && (oneRevolution125ns + median - 1) / median == u64{bitTiming} + 1) {
        const int declared = bitTiming;
        bitTiming = static_cast<u8>(declared + 1);
        logInfo(logCategory, "WOZ declares bit timing " + std::to_string(declared) +
                                 ", its tracks fill a revolution at " + std::to_string(bitTiming));
      }
    }
  }

  // Format 2 means 13 sectors; formats 1 and 3 leave sectorsPerTrack as it is.
  if (bootSectorFormat == 2) {
    sectorsPerTrack = 13;
  } else if (bootSectorFormat < 1 || bootSectorFormat > 3) {
    // Unknown format: the first address prologue on track 0 tells.
    if (fluxTrackLength[0] != 0 && quarterTrackBits[0].empty()) rebuildFluxTrack(0);
    const std::vector<u8>& cells = quarterTrackBits[0];
    if (cells.size() >= 24) {
      u32 window = 0;
      for (size_t i = 0; i < cells.size(); ++i) {
        // The window holds the last 24 cells and is compared only once 24 have been shifted in.
        // The first prologue found decides: the 13-sector one sets 13, the 16-sector one ends the
        // scan, and finding none leaves the count as it is.
        window = ((window << 1) | cells[i]) & 0xFFFFFF;
        if (i < 23) continue;
        if (window == prologue13) {
          sectorsPerTrack = 13;
          break;
        }
        if (window == prologue16) break;
      }
    }
  }

  path = filePath;
  mounted = true;
  isWoz = true;
  isNib = isCNib2 = wrapped = false;
  sectorOrder = 0;
  wrapperHeader.clear();
  wrapperTrailer.clear();
  lastError.clear();
  wozCompatibleHardware = compatibleHardware;
  wozRequiredRam = requiredRam;
  // The loaded bytes become wozFile only here, after every check that can fail.
  wozFile = std::move(bytes);

  std::sort(unreadable.begin(), unreadable.end());
  // Sorted and deduplicated, since a slot can be noted for both its flux and its bit record.
  unreadable.erase(std::unique(unreadable.begin(), unreadable.end()), unreadable.end());
  if (!unreadable.empty()) {
    if (!damage.empty()) damage += "; ";
    damage += counted(unreadable.size(), "track record") + " unreadable (track ";
    for (size_t k = 0; k < unreadable.size() && k < 8; ++k) {
      char entry[24];
      // Shown as track.hundredths, so quarter track 6 prints as 1.50 and 13 as 3.25. Only the
      // first eight are listed.
      std::snprintf(entry, sizeof entry, "%s%d.%02d", k == 0 ? "" : ", ", unreadable[k] / 4,
                    (unreadable[k] % 4) * 25);
      damage += entry;
    }
    if (unreadable.size() > 8) damage += ", ...";
    damage += ")";
  }
  damageNote = damage;
  if (!damageNote.empty()) {
    // Any damage, whether a CRC mismatch or an unreadable record, mounts the disk write-protected
    // even when INFO did not ask for it.
    writeProtected = true;
    logWarn(logCategory, filePath + " is damaged and was mounted write-protected: " + damageNote);
  }

  std::string line = "Loaded " + filePath + " (.woz " + (woz2 ? "v2" : "v1") + ", info_v" +
                     std::to_string(infoVersion) + ", " + counted(wholeTracks, "track");
  if (trackRecords > wholeTracks) line += " + " + counted(trackRecords - wholeTracks, "quarter-track slot");
  if (fluxRecords > 0) line += " (" + std::to_string(fluxRecords) + " FLUX)";
  if (writeProtected) line += ", file-WP";
  line += ")";
  logInfo(logCategory, line);
  return true;
}
