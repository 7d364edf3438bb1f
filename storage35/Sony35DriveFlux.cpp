// Sony35Drive: the track under the head as flux, read and written.
//
// A revolution of P CPU cycles is R = 7P IWM ticks, measured from the
// origin tick the IWM gives (the cycle the drive was attached, x 7):
//
//   ticks:  origin ... origin + kR ............. origin + (k+1)R
//   track:             cell 0 at 0, cell i at R x i / cellCount
//
// A captured flux list keeps its own unit (125 ns): transition q lies at
// (7Pq + L/2) / L ticks into the revolution, L being the capture's
// revolution length in those units.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "storage35/Gcr35Codec.h"
#include "storage35/Sony35Drive.h"

namespace {

// Division and remainder rounding toward minus infinity (b > 0), free of
// overflow for every a.
i64 floorDiv(i64 a, i64 b) {
  const i64 q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
i64 floorMod(i64 a, i64 b) { return (a % b + b) % b; }

// Ticks from the rotation origin further than this (about 20,000 years)
// come only from a damaged state record; such a drive shows no transitions.
constexpr i64 largestRotationTicks = i64{1} << 62;

int zoneOf(int trackNumber) { return std::min(trackNumber / 16, 4); }

}  // namespace

i64 Sony35Drive::revolutionPeriod(int trackNumber, int side) const {
  if (image && qelp::Disk35Image::isGcrCapture(image->formatCode)) {
    if (const std::vector<u8>* bits =
            image->trackBits(static_cast<unsigned>(trackNumber), static_cast<unsigned>(side))) {
      u64 t = image->revolutionTicks(static_cast<unsigned>(trackNumber), side);
      if (t == 0) t = static_cast<u64>(bits->size()) * image->ticksPerCell;
      const u64 c = static_cast<u64>(std::llround(clockHz));
      return std::max<i64>(1, static_cast<i64>((c * t + captureUnitsPerSecond / 2) / captureUnitsPerSecond));
    }
  }
  return static_cast<i64>(zonePeriods[static_cast<size_t>(zoneOf(std::max(trackNumber, 0)))]);
}

void Sony35Drive::forgetTrack() {
  positions = Positions{};
  cachedTrack = cachedSide = -1;
  cells.clear();
  fluxCells.clear();
  cellCount = 0;
  revolution = 0;
}

void Sony35Drive::loadTrack(int trackNumber, int side) {
  if (trackNumber == cachedTrack && side == cachedSide && !cells.empty()) return;
  cells.clear();
  fluxCells.clear();
  cachedTrack = trackNumber;
  cachedSide = side;
  cellCount = 0;
  revolution = 0;
  if (!diskMounted() || trackNumber < 0 || trackNumber >= trackCount || side < 0 || side > 1) return;
  const u32 format = image->formatCode;
  if (format >= qelp::Disk35Image::formatMfm && format <= 10) return;
  if (qelp::Disk35Image::isGcrCapture(format)) {
    if (const std::vector<u8>* bits =
            image->trackBits(static_cast<unsigned>(trackNumber), static_cast<unsigned>(side))) {
      cells = *bits;
    } else if (side < image->sides()) {
      cells.assign(
          static_cast<size_t>(qelp::Gcr35Codec::trackCells[static_cast<size_t>(zoneOf(trackNumber))]), 0);
    } else {
      return;
    }
  } else {
    image->encodeTrack(static_cast<unsigned>(trackNumber), static_cast<unsigned>(side), cells);
  }
  cellCount = static_cast<i32>(cells.size());
  revolution = revolutionPeriod(trackNumber, side);
  rebuildFluxCells();
}

void Sony35Drive::rebuildFluxCells() {
  positions = Positions{};
  fluxCells.clear();
  for (size_t i = 0; i < cells.size(); ++i) {
    if (cells[i]) fluxCells.push_back(static_cast<i32>(i));
  }
}

void Sony35Drive::preparePositions(const void* source, size_t size, i64 revolutionTicks) {
  if (positions.revolution == revolutionTicks && positions.source == source && positions.size == size) return;
  positions = Positions{};
  positions.source = source;
  positions.size = size;
  positions.revolution = revolutionTicks;
}

u64 Sony35Drive::nextPosition(u64 t, u64 originTick) {
  const std::vector<i64>& at = positions.at;
  const i64 R = positions.revolution;
  const i64 u = static_cast<i64>(t - originTick);
  if (u > largestRotationTicks || u < -largestRotationTicks) return noTransition;
  // Usually the same revolution as the last answer: no division then.
  i64 start = positions.revolutionStart;
  if (u < start || u - start >= R) start = floorDiv(u, R) * R;
  positions.revolutionStart = start;
  const i64 r = u - start;
  // The IWM asks from the transition it was given last (the hint), or again
  // from a tick before it (the one before the hint).
  const auto fits = [&](size_t i) {
    return i <= at.size() && (i == at.size() || at[i] > r) && (i == 0 || at[i - 1] <= r);
  };
  size_t i = positions.hint;
  if (!fits(i)) {
    i = i > 0 && fits(i - 1) ? i - 1
                             : static_cast<size_t>(std::upper_bound(at.begin(), at.end(), r) - at.begin());
  }
  positions.hint = i + 1;
  // On the IWM's unsigned timeline, where the origin lies.
  if (i < at.size()) return originTick + static_cast<u64>(start + at[i]);
  positions.hint = 1;
  return originTick + static_cast<u64>(start + R + at.front());
}

u64 Sony35Drive::nextFluxTransition(u64 t, u64 originTick) {
  if (!diskMounted()) return noTransition;
  const int side = headSelect ? 1 : 0;
  // The track side answered last, unchanged: straight to the positions.
  if (positions.track == track && positions.side == side && !positions.at.empty() &&
      positions.bitstream == image->bitstream.get() &&
      (positions.bitstream ||
       (cachedTrack == track && cachedSide == side && positions.source == fluxCells.data()))) {
    return nextPosition(t, originTick);
  }

  if (const std::vector<u32>* flux = image->fluxTrack(static_cast<unsigned>(track), side)) {
    if (flux->empty()) return noTransition;
    const i64 period = revolutionPeriod(track, side);
    const i64 length = image->revolutionTicks(static_cast<unsigned>(track), side);
    if (length <= 0) return noTransition;
    const i64 R = 7 * period;
    preparePositions(flux->data(), flux->size(), R);
    if (positions.at.empty()) {
      positions.at.reserve(flux->size());
      // Transition q (capture units) lies (7Pq + L/2) / L ticks into the revolution.
      for (const u32 q : *flux) positions.at.push_back((R * static_cast<i64>(q) + length / 2) / length);
    }
    positions.track = track;
    positions.side = side;
    positions.bitstream = image->bitstream.get();
    return nextPosition(t, originTick);
  }

  loadTrack(track, side);
  if (fluxCells.empty() || revolution <= 0 || cellCount <= 0) return noTransition;
  const i64 R = 7 * revolution;
  preparePositions(fluxCells.data(), fluxCells.size(), R);
  if (positions.at.empty()) {
    positions.at.reserve(fluxCells.size());
    // Cell i lies R x i / cellCount ticks into the revolution.
    for (const i32 cell : fluxCells) positions.at.push_back(R * cell / cellCount);
  }
  positions.track = track;
  positions.side = side;
  positions.bitstream = nullptr;
  return nextPosition(t, originTick);
}

void Sony35Drive::beginWrite() {
  lastWriteEnd = noWriteEnd;
  if (diskMounted() && motorOn) {
    latchedTrack = static_cast<u32>(track);
    latchedSide = headSelect ? 1 : 0;
    writeLatched = true;
  } else {
    writeLatched = false;
  }
}

void Sony35Drive::writeFlux(u64 start, u64 end, const u64* times, u32 count, u64 originTick, i64 cellTicks) {
  const int trackNumber = writeLatched ? static_cast<int>(latchedTrack) : track;
  const int side = writeLatched ? static_cast<int>(latchedSide) : (headSelect ? 1 : 0);
  if (!diskMounted() || trackNumber >= trackCount || image->isWriteProtected()) return;
  loadTrack(trackNumber, side);
  if (cells.empty() || cellCount <= 0 || revolution <= 0 || end <= start) return;
  if (count > static_cast<u32>(largestFluxWrite) || (count > 0 && !times)) return;
  if (qelp::Disk35Image::isGcrCapture(image->formatCode)) {
    writeCapture(trackNumber, side, start, end, times, count, originTick);
  } else {
    writeCells(trackNumber, side, start, end, times, count, originTick, cellTicks);
  }
}

// Only the last revolution of the window is written; it replaces that
// stretch of the capture, in the capture's own unit.
void Sony35Drive::writeCapture(int trackNumber, int side, u64 start, u64 end, const u64* times, u32 count,
                               u64 originTick) {
  i64 P = image->revolutionTicks(static_cast<unsigned>(trackNumber), side);
  if (P == 0) {
    const i64 c = static_cast<i64>(clockHz);
    if (c <= 0) return;
    P = (revolution * static_cast<i64>(captureUnitsPerSecond) + c / 2) / c;
  }
  // Unsigned from here: the window is at most a revolution long.
  const u64 R = static_cast<u64>(7 * revolution);
  const u64 units = static_cast<u64>(P);
  const u64 v = end - start > R ? end - R : start;
  const u64 offset = (v % R + R - originTick % R) % R;
  const u64 B = (R / 2 + units * offset) / R;
  const auto position = [&](u64 x) { return B + ((x - v) * units + R / 2) / R; };

  std::vector<u64> converted;
  converted.reserve(count);
  for (u32 i = 0; i < count; ++i) {
    if (times[i] >= v && times[i] < end) converted.push_back(position(times[i]));
  }
  if (image->writeFluxTrack(static_cast<unsigned>(trackNumber), side, static_cast<i64>(B),
                            static_cast<i64>(position(end)), converted.data(),
                            static_cast<int>(converted.size()), static_cast<u32>(P))) {
    forgetTrack();
  }
}

i32 Sony35Drive::cellOfTick(u64 x, u64 originTick, i64 R) const {
  const i64 g = cellCount;
  const i64 cell = (g * floorMod(static_cast<i64>(x - originTick), R) + R / 2) / R;
  return static_cast<i32>(cell >= g ? cell - g : cell);
}

// A block image's track: the written stretch of cells is cleared and the
// written transitions set, then the sectors that decode go to the blocks.
void Sony35Drive::writeCells(int trackNumber, int side, u64 start, u64 end, const u64* times, u32 count,
                             u64 originTick, i64 cellTicks) {
  const i64 g = cellCount;
  const i64 R = 7 * revolution;
  const u64 m = static_cast<u64>(cellTicks > 0 ? cellTicks : std::max<i64>(1, R / g));
  const i64 first =
      static_cast<i64>(start) == lastWriteEnd ? nextWriteCell : cellOfTick(start, originTick, R);
  const u64 span = end - start;
  u64 n;
  if (cellTicks > 0) {
    n = span / m + (span % m >= (m + 1) / 2 ? 1 : 0);  // (span + m/2) / m without overflow
  } else if (span >= static_cast<u64>(R)) {
    n = static_cast<u64>(g);
  } else {
    n = static_cast<u64>((cellOfTick(end, originTick, R) - first + g) % g);
  }

  if (n >= static_cast<u64>(g)) {
    std::fill(cells.begin(), cells.end(), u8{0});
  } else {
    for (u64 i = 0; i < n; ++i)
      cells[static_cast<size_t>((static_cast<u64>(first) + i) % static_cast<u64>(g))] = 0;
  }
  for (u32 i = 0; i < count; ++i) {
    const u64 x = times[i];
    i64 cell;
    if (cellTicks > 0) {
      // Cells counted from the write's start; a time before it is its first cell.
      const u64 d = x > start ? x - start : 0;
      const u64 k = d / m + (d % m >= (m + 1) / 2 ? 1 : 0);
      cell = static_cast<i64>((k % static_cast<u64>(g) + static_cast<u64>(first)) % static_cast<u64>(g));
    } else {
      cell = cellOfTick(x, originTick, R);
    }
    cells[static_cast<size_t>(cell)] = 1;
  }
  lastWriteEnd = static_cast<i64>(end);
  nextWriteCell = static_cast<i32>((n % static_cast<u64>(g) + static_cast<u64>(first)) % static_cast<u64>(g));
  rebuildFluxCells();
  if (diskMounted() && !cells.empty() && (side == 0 || side == 1)) storeDecodedSectors(trackNumber, side);
}

void Sony35Drive::storeDecodedSectors(int trackNumber, int side) {
  const std::vector<u8> bytes = qelp::Gcr35Codec::packCells(cells);
  qelp::Gcr35Codec::decodeSectors(bytes, trackNumber, [&](int t, int s, int sector, const u8* data) {
    if (s != side) return;
    const int block = image->blockIndex(static_cast<unsigned>(t), s, sector);
    if (block < 0 || static_cast<unsigned>(block) >= image->blockCount()) return;
    u8 current[qelp::Disk35Image::blockBytes];
    if (!image->readBlock(static_cast<unsigned>(block), current) ||
        std::memcmp(current, data, sizeof current) != 0) {
      (void)image->writeBlock(static_cast<unsigned>(block), data);
    }
  });
}
