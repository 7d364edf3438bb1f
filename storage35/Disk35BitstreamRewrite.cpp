// Disk35Bitstream: writing a changed capture file again.
//
// The new file is the old one up to the end of its TRKS chunk, with the
// changed track sides stored as flux tracks (in their old TRKS entry when it
// is theirs alone and has room, else appended to the TRKS data), then the
// chunks that followed TRKS without the old FLUX chunk, a JUNK chunk up to a
// block boundary and a new FLUX chunk of one block:
//
//   header | INFO | TMAP | TRKS: entries, old track data, appended tracks |
//   META, WRIT ... | JUNK (padding) | FLUX (504 bytes: flux map, zeros)
//
// Every save starts again from the capture as first read.

#include <algorithm>
#include <bitset>

#include "core/ByteStream.h"
#include "core/Crc32.h"
#include "media/WozFormat.h"
#include "storage35/Disk35Bitstream.h"

namespace qelp {

namespace {

using woz::chunkHeaderBytes;
constexpr u64 mapBytes = woz::quarterTracks;  // TMAP and FLUX: one entry per track slot
constexpr u64 trackTableBytes = woz::woz2EntryTableBytes;
constexpr u64 entryBytes = woz::woz2EntryBytes;
constexpr u8 noTrack = 0xFF;
constexpr u64 blockBytes = woz::blockBytes;
constexpr u64 largestTrackFluxBytes = 1'048'576;
constexpr u32 newFluxDataBytes = 504;  // with its header, one block

// INFO data: the sizes that hold the fields the rewrite sets, and the MOOF
// layout's offsets of them (WozFormat.h has the WOZ 2 ones).
constexpr u64 wozInfoBytes = 50;
constexpr u64 moofInfoBytes = 44;
constexpr u64 moofLargestTrackAt = 38;
constexpr u64 moofFluxBlockAt = 40;

constexpr const char* truncatedChunk = "Truncated bitstream chunk.";
constexpr const char* unsafeLayout = "Capture layout cannot be rewritten safely.";
constexpr const char* invalidTrackMap = "Invalid capture track map.";
constexpr const char* trackOutsideTrks = "Track data lies outside its TRKS chunk.";
constexpr const char* noFreeDescriptor = "No free capture track descriptor.";
constexpr const char* overLimit = "Capture rewrite exceeds the 16 MiB limit.";

u16 readU16(const std::vector<u8>& b, u64 at) { return readU16LE(b.data() + at); }
// Values are checked to fit before they are stored.
void writeU16(std::vector<u8>& b, u64 at, u64 v) { writeU16LE(b.data() + at, static_cast<u16>(v)); }
void writeU32(std::vector<u8>& b, u64 at, u64 v) { writeU32LE(b.data() + at, static_cast<u32>(v)); }

// A slot's TRKS entry: the flux map's when it names one, else the track map's.
u8 trackOf(const Disk35Bitstream::CaptureLayout& layout, size_t slot) {
  return layout.fluxMap[slot] != noTrack ? layout.fluxMap[slot] : layout.tmap[slot];
}

// The entries that slots other than `slot` name in either map. A slot with
// both a flux entry and a bit-track entry keeps both: readers that do not
// take flux tracks still read its bit track.
std::bitset<Disk35Bitstream::slotCount> entriesOfOtherSlots(const Disk35Bitstream::CaptureLayout& layout,
                                                            size_t slot) {
  std::bitset<Disk35Bitstream::slotCount> used;
  for (size_t other = 0; other < Disk35Bitstream::slotCount; ++other) {
    if (other == slot) continue;
    for (const u8 entry : {layout.fluxMap[other], layout.tmap[other]}) {
      if (entry < Disk35Bitstream::slotCount) used.set(entry);
    }
  }
  return used;
}

// The flux bytes of one revolution: the intervals between the transitions,
// the last one wrapping round to the first; an empty track is one interval
// of a whole revolution. False when they would exceed `limit` bytes.
bool encodeFluxTrack(const std::vector<u32>& flux, u32 revolution, u64 limit, std::vector<u8>& bytes) {
  std::vector<u64> intervals;
  if (flux.empty()) {
    intervals.push_back(revolution);
  } else {
    intervals.reserve(flux.size());
    for (size_t i = 1; i < flux.size(); ++i)
      intervals.push_back(flux[i] >= flux[i - 1] ? flux[i] - flux[i - 1] : 0);
    const u64 wrapEnd = static_cast<u64>(revolution) + flux.front();
    intervals.push_back(wrapEnd >= flux.back() ? wrapEnd - flux.back() : 0);
  }
  u64 count = 0;
  for (const u64 interval : intervals) {
    count += interval / 255 + 1;
    if (count > limit) return false;
  }
  bytes.clear();
  bytes.reserve(count);
  for (u64 interval : intervals) {
    for (; interval >= 255; interval -= 255) bytes.push_back(255);
    bytes.push_back(static_cast<u8>(interval));
  }
  return true;
}

bool fail(std::vector<u8>& out, std::string& error, const char* message) {
  out.clear();
  error = message;
  return false;
}

}  // namespace

std::optional<std::string> Disk35Bitstream::checkCaptureLayout(CaptureLayout& out) const {
  const std::vector<u8>& file = captureBytes;
  out = CaptureLayout{};
  bool haveInfo = false;
  bool haveTmap = false;
  bool haveTrks = false;
  u64 walked = woz::headerBytes;  // just past the last whole chunk
  const bool whole = woz::forEachChunk(file.data(), file.size(), [&](const woz::Chunk& chunk) {
    walked = chunk.dataOffset + chunk.size;
    if (chunk.is("INFO")) {
      haveInfo = true;
      out.infoData = chunk.dataOffset;
      out.infoSize = chunk.size;
    } else if (chunk.is("TMAP") && chunk.size >= mapBytes) {
      haveTmap = true;
      out.tmapData = chunk.dataOffset;
    } else if (chunk.is("TRKS") && chunk.size >= trackTableBytes) {
      haveTrks = true;
      out.trksData = chunk.dataOffset;
      out.trksEnd = walked;
    } else if (chunk.is("FLUX") && chunk.size >= mapBytes) {
      out.fluxChunk = chunk.headerOffset;
      out.fluxEnd = walked;
    }
  });
  // A chunk cut short, or a piece of a chunk header after the last one.
  if (file.size() >= woz::headerBytes && (!whole || walked != file.size())) return truncatedChunk;

  if (!haveInfo || out.infoSize < (moofLayout ? moofInfoBytes : wozInfoBytes) || !haveTmap || !haveTrks ||
      out.trksEnd % blockBytes != 0 || out.infoData >= out.trksData || out.tmapData >= out.trksData ||
      (out.fluxChunk != 0 && out.fluxChunk < out.trksEnd)) {
    return unsafeLayout;
  }
  out.fluxBlockField = moofLayout ? moofFluxBlockAt : woz::infoFluxBlockAt;
  std::copy_n(file.begin() + static_cast<ptrdiff_t>(out.tmapData), mapBytes, out.tmap.begin());
  if (out.fluxChunk != 0) {
    std::copy_n(file.begin() + static_cast<ptrdiff_t>(out.fluxChunk + chunkHeaderBytes), mapBytes,
                out.fluxMap.begin());
  } else {
    out.fluxMap.fill(noTrack);
  }

  for (size_t slot = 0; slot < slotCount; ++slot) {
    const u8 track = trackOf(out, slot);
    if (track == noTrack) continue;
    if (track >= slotCount) return invalidTrackMap;
    const u64 entry = out.trksData + track * entryBytes;
    const u64 start = static_cast<u64>(readU16(file, entry)) * blockBytes;
    const u64 length = static_cast<u64>(readU16(file, entry + 2)) * blockBytes;
    if (start < out.trksData + trackTableBytes || start > out.trksEnd || length > out.trksEnd - start) {
      return trackOutsideTrks;
    }
  }
  return std::nullopt;
}

bool Disk35Bitstream::rewriteCapture(std::vector<u8>& out, std::string& error) const {
  CaptureLayout layout;
  if (const std::optional<std::string> message = checkCaptureLayout(layout)) {
    out.clear();
    error = *message;
    return false;
  }
  out.assign(captureBytes.begin(), captureBytes.begin() + static_cast<ptrdiff_t>(layout.trksEnd));
  const auto entryAt = [&](u64 track) { return layout.trksData + track * entryBytes; };

  std::vector<u8> fluxBytes;
  for (size_t slot = 0; slot < slotCount; ++slot) {
    if (!changed[slot]) continue;
    const std::bitset<slotCount> used = entriesOfOtherSlots(layout, slot);
    if (used.all()) return fail(out, error, noFreeDescriptor);
    u64 freeEntry = 0;
    while (used.test(freeEntry)) ++freeEntry;
    const u8 own = trackOf(layout, slot);
    const u64 track = own < slotCount && !used.test(own) ? own : freeEntry;

    if (!encodeFluxTrack(flux[slot], revolutionTicks[slot], largestTrackFluxBytes, fluxBytes)) {
      return fail(out, error, overLimit);
    }
    const u64 blocksNeeded = (fluxBytes.size() + blockBytes - 1) / blockBytes;
    if (blocksNeeded > woz::maxBlocks || out.size() / blockBytes > woz::maxBlocks) {
      return fail(out, error, overLimit);
    }

    const u64 entry = entryAt(track);
    const u64 start = readU16(out, entry);
    const u64 count = readU16(out, entry + 2);
    bool inPlace = track == own && start * blockBytes >= layout.trksData + trackTableBytes &&
                   start * blockBytes <= out.size() && count >= blocksNeeded &&
                   (start + count) * blockBytes <= out.size();
    for (size_t other = 0; inPlace && other < slotCount; ++other) {
      if (!used.test(other)) continue;
      const u64 otherStart = readU16(out, entryAt(other));
      const u64 otherCount = readU16(out, entryAt(other) + 2);
      if (otherCount != 0 && count != 0 && otherStart < start + count && start < otherStart + otherCount) {
        inPlace = false;
      }
    }
    if (inPlace) {
      const auto at = out.begin() + static_cast<ptrdiff_t>(start * blockBytes);
      std::copy(fluxBytes.begin(), fluxBytes.end(), at);
      std::fill(at + static_cast<ptrdiff_t>(fluxBytes.size()),
                at + static_cast<ptrdiff_t>(count * blockBytes), 0);
    } else {
      if (out.size() + blocksNeeded * blockBytes > largestRewriteBytes) return fail(out, error, overLimit);
      writeU16(out, entry, out.size() / blockBytes);
      writeU16(out, entry + 2, blocksNeeded);
      out.insert(out.end(), fluxBytes.begin(), fluxBytes.end());
      out.resize(out.size() + (blockBytes - out.size() % blockBytes) % blockBytes, 0);
    }
    writeU32(out, entry + 4, fluxBytes.size());
    layout.fluxMap[slot] = static_cast<u8>(track);
    layout.tmap[slot] = noTrack;
  }
  writeU32(out, layout.trksData - 4, out.size() - layout.trksData);

  // The chunks after TRKS, without the old FLUX chunk.
  const auto tail = captureBytes.begin();
  if (layout.fluxChunk != 0) {
    out.insert(out.end(), tail + static_cast<ptrdiff_t>(layout.trksEnd),
               tail + static_cast<ptrdiff_t>(layout.fluxChunk));
    out.insert(out.end(), tail + static_cast<ptrdiff_t>(layout.fluxEnd), captureBytes.end());
  } else {
    out.insert(out.end(), tail + static_cast<ptrdiff_t>(layout.trksEnd), captureBytes.end());
  }

  if (out.size() % blockBytes != 0) {
    const u64 padding = (blockBytes - (out.size() + chunkHeaderBytes) % blockBytes) % blockBytes;
    const u64 at = out.size();
    out.resize(at + chunkHeaderBytes + padding, 0);
    std::copy_n("JUNK", 4, out.begin() + static_cast<ptrdiff_t>(at));
    writeU32(out, at + 4, padding);
  }
  const u64 fluxChunk = out.size();
  out.resize(fluxChunk + chunkHeaderBytes + newFluxDataBytes, 0);
  std::copy_n("FLUX", 4, out.begin() + static_cast<ptrdiff_t>(fluxChunk));
  writeU32(out, fluxChunk + 4, newFluxDataBytes);
  std::copy(layout.fluxMap.begin(), layout.fluxMap.end(),
            out.begin() + static_cast<ptrdiff_t>(fluxChunk + chunkHeaderBytes));
  if (out.size() > largestRewriteBytes || fluxChunk / blockBytes > woz::maxBlocks) {
    return fail(out, error, overLimit);
  }

  std::copy(layout.tmap.begin(), layout.tmap.end(), out.begin() + static_cast<ptrdiff_t>(layout.tmapData));
  if (!moofLayout) out[layout.infoData] = std::max<u8>(out[layout.infoData], 3);
  u64 largestFlux = 0;
  u64 largestTrack = 0;
  for (size_t track = 0; track < slotCount; ++track)
    largestTrack = std::max<u64>(largestTrack, readU16(out, entryAt(track) + 2));
  for (const u8 track : layout.fluxMap) {
    if (track < slotCount) largestFlux = std::max<u64>(largestFlux, readU16(out, entryAt(track) + 2));
  }
  writeU16(out, layout.infoData + layout.fluxBlockField, fluxChunk / blockBytes);
  writeU16(out, layout.infoData + layout.fluxBlockField + 2, largestFlux);
  writeU16(out, layout.infoData + (moofLayout ? moofLargestTrackAt : woz::infoLargestTrackAt), largestTrack);
  writeU32(out, woz::crcAt, crc32(out.data() + woz::headerBytes, out.size() - woz::headerBytes));
  return true;
}

}  // namespace qelp
