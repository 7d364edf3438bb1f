// DiskImage: FLUX tracks of a WOZ file written back at save time. The
// guest's writes change a FLUX track's transition list in memory; the save
// re-encodes the list into flux bytes in the file's TRKS data, moving the
// track to new, larger blocks at the end of the TRKS data when its bytes no
// longer fit where they were.

#include <cstdio>
#include <cstring>

#include "media/DiskImage.h"
#include "media/WozFormat.h"

using namespace woz;

namespace {

constexpr u64 minInfoBytesForFlux = 50;
constexpr u8 fluxCarry = 255;  // a flux byte that adds 255 ticks without a transition

void appendDelta(std::vector<u8>& out, i64 delta) {
  if (delta < 0) delta = 0;  // the list is ascending; never write a wrapped gap
  for (; delta >= fluxCarry; delta -= fluxCarry) out.push_back(fluxCarry);
  out.push_back(static_cast<u8>(delta));
}

// Flux bytes of one revolution of `length` units that starts at the first
// transition; read back, the track comes out turned so that it falls on 0.
std::vector<u8> encodeFluxTrack(const std::vector<u32>& times, u32 length) {
  std::vector<u8> bytes;
  if (times.empty()) {
    appendDelta(bytes, length);
    return bytes;
  }
  for (size_t i = 1; i < times.size(); ++i) appendDelta(bytes, i64{times[i]} - i64{times[i - 1]});
  appendDelta(bytes, i64{length} + i64{times.front()} - i64{times.back()});
  return bytes;
}

std::string quarterTrackText(int q) {
  char text[32];
  std::snprintf(text, sizeof text, "%f", q * 0.25);
  return text;
}

}  // namespace

bool DiskImage::rewriteWozFluxTracks() {
  struct Encoded {
    int quarterTrack;
    std::vector<u8> bytes;
  };
  std::vector<Encoded> pending;
  for (int q = 0; q < quarterTrackCount; ++q) {
    if (!quarterTrackModified[q] || fluxTrackLength[q] == 0) continue;
    std::vector<u8> bytes = encodeFluxTrack(fluxTrackTimes[q], fluxTrackLength[q]);
    if (bytes.size() > trksSlotBytes[q] && !growFluxTrackAllocation(q, bytes.size())) {
      lastError =
          "WOZ FLUX track " + quarterTrackText(q) + " cannot grow its TRKS allocation; nothing was saved";
      return false;
    }
    const bool fits = trksSlotBytes[q] != 0 && trksByteOffset[q] <= wozFile.size() &&
                      trksSlotBytes[q] <= wozFile.size() - trksByteOffset[q] && wozFluxEntryOffset[q] != 0 &&
                      wozFluxEntryOffset[q] + woz2EntryBytes <= wozFile.size() &&
                      bytes.size() <= trksSlotBytes[q];
    if (!fits) {
      lastError = "WOZ FLUX track " + quarterTrackText(q) + " needs " + std::to_string(bytes.size()) +
                  " bytes but its TRKS slot holds " + std::to_string(trksSlotBytes[q]) +
                  "; nothing was saved and changes remain in memory";
      return false;
    }
    pending.push_back({q, std::move(bytes)});
  }
  // Only once every track passed does anything change.
  for (const Encoded& track : pending) {
    const size_t q = static_cast<size_t>(track.quarterTrack);
    std::memcpy(wozFile.data() + trksByteOffset[q], track.bytes.data(), track.bytes.size());
    writeU32LE(wozFile.data() + wozFluxEntryOffset[q] + 4, track.bytes.size());
  }
  return true;
}

bool DiskImage::growFluxTrackAllocation(int quarterTrack, u64 need) {
  if (quarterTrack < 0 || quarterTrack >= quarterTrackCount) return false;
  const u64 blocks = (need + blockBytes - 1) / blockBytes;
  const u64 inserted = blocks * blockBytes;
  if (blocks < 1 || blocks > maxBlocks || wozFile.size() < 12 || wozFile.size() + inserted > maxFileBytes) {
    return false;
  }
  ChunkLayout layout;
  if (!findChunks(wozFile, layout) || !layout.haveTrks || !layout.haveInfo ||
      layout.trksSize < woz2EntryTableBytes || layout.infoSize < minInfoBytesForFlux) {
    return false;
  }
  const u64 entry = wozFluxEntryOffset[quarterTrack];
  const u64 end = layout.trksData + layout.trksSize;  // where the new blocks go
  if (entry < layout.trksData || entry + woz2EntryBytes > layout.trksData + woz2EntryTableBytes ||
      layout.infoData >= end || end % blockBytes != 0 || end / blockBytes > maxBlocks ||
      layout.trksSize + inserted > 0xFFFFFFFFull) {
    return false;
  }
  // The block numbers of the data that move stay within 16 bits; otherwise
  // the write-back is refused.
  if (!movedBlockReferencesFit(wozFile, layout, end / blockBytes, blocks, true)) return false;

  wozFile.insert(wozFile.begin() + static_cast<std::ptrdiff_t>(end), inserted, u8{0});
  u8* file = wozFile.data();
  writeU32LE(file + layout.trksHeader + 4, layout.trksSize + inserted);
  const u64 endBlock = end / blockBytes;
  for (u64 e = 0; e < woz2EntryTableBytes / woz2EntryBytes; ++e) {
    u8* fields = file + layout.trksData + e * woz2EntryBytes;
    const u64 start = readU16LE(fields);
    if (start != 0 && start >= endBlock) writeU16LE(fields, start + blocks);
  }
  u8* info = file + layout.infoData;
  const u64 fluxBlock = readU16LE(info + infoFluxBlockAt);
  if (fluxBlock != 0 && fluxBlock >= endBlock) writeU16LE(info + infoFluxBlockAt, fluxBlock + blocks);
  if (blocks > readU16LE(info + infoLargestFluxTrackAt)) writeU16LE(info + infoLargestFluxTrackAt, blocks);

  for (int q = 0; q < quarterTrackCount; ++q) {
    if (trksSlotBytes[q] != 0 && trksByteOffset[q] >= end) trksByteOffset[q] += inserted;
  }
  for (int q = 0; q < quarterTrackCount; ++q) {
    if (fluxTrackLength[q] == 0 || wozFluxEntryOffset[q] != entry) continue;
    trksByteOffset[q] = end;
    trksSlotBytes[q] = inserted;
  }
  writeU16LE(file + entry, endBlock);
  writeU16LE(file + entry + 2, blocks);
  return true;
}
