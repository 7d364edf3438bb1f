// Disk35Image: the captured tracks. Flux written by the drive replaces one
// window of a track side's transitions and rebuilds its bit cells (by the
// rules of FluxCells.h); the cells are decoded into blocks when one of them
// is read next.

#include <algorithm>
#include <cstring>

#include "storage35/Disk35Image.h"
#include "storage35/FluxCells.h"
#include "storage35/Gcr35Codec.h"
#include "storage35/MfmTrack.h"

namespace qelp {

namespace {

int slotOf(unsigned cylinder, int side) { return static_cast<int>(cylinder) * 2 + side; }

}  // namespace

const std::vector<u8>* Disk35Image::trackBits(unsigned cylinder, unsigned side) const {
  if (!mounted || (!isGcrCapture(formatCode) && formatCode != formatMfm) || !trackCells) return nullptr;
  if (cylinder >= static_cast<unsigned>(cylinderCount) || side >= 2) return nullptr;
  const std::vector<u8>& cells = (*trackCells)[static_cast<size_t>(slotOf(cylinder, static_cast<int>(side)))];
  return cells.empty() ? nullptr : &cells;
}

const std::vector<u32>* Disk35Image::fluxTrack(unsigned cylinder, int side) const {
  if (!bitstream || cylinder >= static_cast<unsigned>(cylinderCount) || side < 0 || side >= sides()) {
    return nullptr;
  }
  const size_t slot = static_cast<size_t>(slotOf(cylinder, side));
  return bitstream->revolutionTicks[slot] == 0 ? nullptr : &bitstream->flux[slot];
}

u32 Disk35Image::revolutionTicks(unsigned cylinder, int side) const {
  if (!bitstream || cylinder >= static_cast<unsigned>(cylinderCount) || side < 0 || side >= sides()) return 0;
  return bitstream->revolutionTicks[static_cast<size_t>(slotOf(cylinder, side))];
}

// The window is on the drive's running clock; the track is one revolution
// long, so a window position maps onto the track modulo the revolution:
//
//   running clock:  ... windowStart ........ start ==== windowEnd
//                                            |<- len ->| (at most one revolution)
//   track:          0 ..... m ==== ... (wraps at rev) ...
//
// The transitions in [start, windowEnd) replace every old one in the len
// ticks from m on.
bool Disk35Image::writeFluxTrack(unsigned cylinder, int side, i64 windowStart, i64 windowEnd,
                                 const u64* transitions, int count, u32 revolutionHint) {
  if (!mounted || !bitstream) return false;
  if (writeProtected || writeBlocked || readOnlyFile || !autosaveEnabled) return false;
  if (cylinder >= static_cast<unsigned>(cylinderCount) || side < 0 || side >= sides()) return false;
  if (windowStart >= windowEnd || count < 0 || count > largestFluxWrite || (count > 0 && !transitions)) {
    return false;
  }
  const size_t slot = static_cast<size_t>(slotOf(cylinder, side));
  const u64 rev = bitstream->revolutionTicks[slot] != 0 ? bitstream->revolutionTicks[slot] : revolutionHint;
  if (rev == 0 || ticksPerCell == 0 || rev > static_cast<u64>(ticksPerCell) * largestRevolutionCells) {
    return false;
  }

  // windowEnd > windowStart, so the difference is exact in unsigned arithmetic.
  const u64 windowLength = static_cast<u64>(windowEnd) - static_cast<u64>(windowStart);
  const u64 len = std::min(rev, windowLength);
  const i64 start = windowEnd - static_cast<i64>(len);
  const i64 signedRev = static_cast<i64>(rev);
  const u64 m = static_cast<u64>(((start % signedRev) + signedRev) % signedRev);

  std::vector<u32> written;
  written.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const u64 t = transitions[i];
    // A time beyond the signed range lies past windowEnd.
    if (t > static_cast<u64>(INT64_MAX) || static_cast<i64>(t) < start || static_cast<i64>(t) >= windowEnd) {
      continue;
    }
    written.push_back(static_cast<u32>((m + (t - static_cast<u64>(start))) % rev));
  }
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());

  const std::vector<u32>& current = bitstream->flux[slot];
  std::vector<u32> merged;
  merged.reserve(current.size() + written.size());
  for (const u32 e : current) {
    if ((e + rev - m) % rev >= len) merged.push_back(e);
  }
  merged.insert(merged.end(), written.begin(), written.end());
  std::sort(merged.begin(), merged.end());
  if (merged == current && bitstream->revolutionTicks[slot] != 0) return true;

  // A save in flight may hold the bitstream or the cells: change a copy.
  if (bitstream.use_count() > 1) bitstream = std::make_shared<Disk35Bitstream>(*bitstream);
  if (!trackCells) {
    trackCells = std::make_shared<TrackCells>();
  } else if (trackCells.use_count() > 1) {
    trackCells = std::make_shared<TrackCells>(*trackCells);
  }

  bitstream->flux[slot] = std::move(merged);
  bitstream->revolutionTicks[slot] = static_cast<u32>(rev);
  bitstream->changed[slot] = true;

  const std::vector<u32>& stored = bitstream->flux[slot];
  (*trackCells)[slot] = formatCode == formatMfm ? cellsOnFluxGrid(stored, rev, ticksPerCell)
                                                : cellsOfFluxIntervals(stored, rev, ticksPerCell);
  needsDecode[slot] = true;
  noteChange();
  return true;
}

std::vector<u8> Disk35Image::withWrapExtension(const std::vector<u8>& cells) {
  const size_t extension = std::min(cells.size(), wrapExtensionCells);
  std::vector<u8> work;
  work.reserve(cells.size() + extension);
  work.assign(cells.begin(), cells.end());
  work.insert(work.end(), cells.begin(), cells.begin() + static_cast<ptrdiff_t>(extension));
  return work;
}

void Disk35Image::decodeTrack(int slot) {
  const unsigned index = static_cast<unsigned>(slot);
  if (index >= static_cast<unsigned>(slotCount) || !needsDecode[index] || !trackCells) return;
  const unsigned cylinder = index / 2;
  const int side = static_cast<int>(index % 2);
  const int first = blockIndex(cylinder, side, 0);
  if (first < 0) return;

  // Sectors not found on the track read as zeros.
  const int sectors = formatCode == formatMfm ? mfmSectorsPerTrack : zoneSectorsPerTrack(cylinder);
  const size_t from = static_cast<size_t>(first) * blockBytes;
  const size_t to = std::min(blocks.size(), from + static_cast<size_t>(sectors) * blockBytes);
  if (from < to) {
    std::fill(blocks.begin() + static_cast<ptrdiff_t>(from), blocks.begin() + static_cast<ptrdiff_t>(to), 0);
  }

  const std::vector<u8> work = withWrapExtension((*trackCells)[index]);

  if (formatCode == formatMfm) {
    decodeMfmTrack(work, static_cast<int>(cylinder), side, blocks, first);
  } else {
    const std::vector<u8> bytes = Gcr35Codec::packCells(work);
    const unsigned n = blockCount();
    Gcr35Codec::decodeSectors(
        bytes, static_cast<int>(cylinder), [&](int track, int sectorSide, int sector, const u8* data) {
          if (sectorSide != side) return;
          const int block = blockIndex(static_cast<unsigned>(track), sectorSide, sector);
          if (block < 0 || static_cast<unsigned>(block) >= n) return;
          std::memcpy(blocks.data() + static_cast<size_t>(block) * blockBytes, data, blockBytes);
        });
  }
  needsDecode[index] = false;
}

}  // namespace qelp
