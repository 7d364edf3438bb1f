// The two pieces of an image's write side that the Disk II card's state
// record carries per drive, so that restoring a machine state also puts back
// the disk as the guest had written it: the per-track state of the write-flux
// assembly (a half-built nibble, a held-back cell) and a copy of the 35
// nibble tracks with their modification marks.

#include <cstring>

#include "core/ByteStream.h"
#include "media/DiskImage.h"

namespace {

constexpr u64 maxTick = (u64{1} << 61) - 1;  // the largest tick a record may hold
constexpr i64 maxCellIndex = 16777216;
constexpr size_t marksOffset = static_cast<size_t>(DiskImage::trackCount) * DiskImage::nibblesPerTrack;

u64 readU64LE(const u8* p) { return u64{readU32LE(p)} | u64{readU32LE(p + 4)} << 32; }

bool inRange(i64 value, i64 low, i64 high) { return value >= low && value <= high; }

// One 32-byte entry, every field checked; false for the first one out of range.
bool readEntry(const u8* p, DiskImage::NibbleWriteState& entry) {
  const u64 lastEndTick = readU64LE(p);
  const i32 nibblePosition = static_cast<i32>(readU32LE(p + 8));
  const u8 shiftRegister = p[12];
  const u8 bitCount = p[13];
  const u64 windowStartTick = readU64LE(p + 14);
  const i32 lastCell = static_cast<i32>(readU32LE(p + 22));
  const u8 pendingCell = p[26];
  const u8 pendingCellValue = p[27];
  const i32 pendingCellIndex = static_cast<i32>(readU32LE(p + 28));

  if (lastEndTick != static_cast<u64>(INT64_MIN) && lastEndTick > maxTick) return false;
  if (!inRange(nibblePosition, -1, DiskImage::nibblesPerTrack - 1)) return false;
  if (bitCount > 7) return false;
  if (windowStartTick > maxTick) return false;
  if (!inRange(lastCell, -1, maxCellIndex)) return false;
  if (pendingCell > 1 || pendingCellValue > 1) return false;
  if (!inRange(pendingCellIndex, -1, maxCellIndex)) return false;

  entry.lastEndTick = static_cast<i64>(lastEndTick);
  entry.nibblePosition = nibblePosition;
  entry.shiftRegister = shiftRegister;
  entry.bitCount = bitCount;
  entry.windowStartTick = static_cast<i64>(windowStartTick);
  entry.lastCell = lastCell;
  entry.pendingCell = pendingCell != 0;
  entry.pendingCellValue = pendingCellValue != 0;
  entry.pendingCellIndex = pendingCellIndex;
  return true;
}

}  // namespace

void DiskImage::saveTrackState(std::vector<u8>& out) const {
  out.reserve(out.size() + trackStateBytes);
  for (const NibbleWriteState& entry : nibbleWriteState) {
    appendU64LE(out, static_cast<u64>(entry.lastEndTick));
    appendU32LE(out, static_cast<u32>(entry.nibblePosition));
    appendU8(out, entry.shiftRegister);
    appendU8(out, static_cast<u8>(entry.bitCount));
    appendU64LE(out, static_cast<u64>(entry.windowStartTick));
    appendU32LE(out, static_cast<u32>(entry.lastCell));
    appendU8(out, entry.pendingCell ? 1 : 0);
    appendU8(out, entry.pendingCellValue ? 1 : 0);
    appendU32LE(out, static_cast<u32>(entry.pendingCellIndex));
  }
}

bool DiskImage::loadTrackState(const u8* bytes, size_t length) {
  if (!bytes || length != trackStateBytes) return false;
  PerTrack<NibbleWriteState> loaded{};
  for (size_t t = 0; t < loaded.size(); ++t) {
    if (!readEntry(bytes + t * trackStateEntryBytes, loaded[t])) return false;
  }
  nibbleWriteState = loaded;
  return true;
}

void DiskImage::saveNibbleSnapshot(std::vector<u8>& out) const {
  out.reserve(out.size() + nibbleSnapshotBytes);
  out.insert(out.end(), nibbleTracks.begin(), nibbleTracks.end());
  for (const bool marked : trackModified) out.push_back(marked ? 1 : 0);
}

void DiskImage::restoreNibbleSnapshot(const u8* bytes, size_t length) {
  if (!bytes || length < nibbleSnapshotBytes || nibbleTracks.size() != marksOffset) return;
  PerTrack<bool> changed{};
  for (int t = 0; t < trackCount; ++t) {
    u8* track = trackNibbles(t);
    const u8* recorded = bytes + static_cast<size_t>(t) * nibblesPerTrack;
    changed[t] = trackModified[t] || std::memcmp(track, recorded, nibblesPerTrack) != 0;
    std::memcpy(track, recorded, nibblesPerTrack);
  }
  dirty = false;
  for (int t = 0; t < trackCount; ++t) {
    const u8* track = trackNibbles(t);
    // A track of zeros holds nothing a save could write back.
    static constexpr TrackNibbles zeros{};
    const bool empty = std::memcmp(track, zeros.data(), nibblesPerTrack) == 0;
    trackModified[t] = (bytes[marksOffset + static_cast<size_t>(t)] != 0 || changed[t]) && !empty;
    dirty = dirty || trackModified[t];
  }
  ++tracker.dirtyGeneration;
  // The read paths rebuild bit cells and flux from the restored nibbles.
  resetTrackCaches();
}
