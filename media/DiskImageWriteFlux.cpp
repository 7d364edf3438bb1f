// The write side of the bit-cell model: the card's captured write flux (the
// ticks at which its write signal changed level, each one a flux transition
// on the disk) merged into the medium under the head.
//
// A WOZ track held as bit cells has the cells under the write window
// overwritten; a WOZ FLUX track has the transitions inside the window
// replaced; every other medium keeps nibbles, so the cells are assembled into
// bytes the way a reading controller would and stored into the nibble track,
// with a little state per track that carries a half-built nibble (and a cell
// cut by the end of a batch) from one batch to the next.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/ActivityCounters.h"
#include "media/DiskImage.h"

namespace {

constexpr i64 unitsPerSecond125ns = 4000000;
constexpr i64 resumeGapCells = 64;  // a pause this short continues the nibble run

i64 floorDiv(i64 a, i64 b) {
  const i64 q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

i64 ceilDiv(i64 a, i64 b) { return -floorDiv(-a, b); }

// Position of tick x in a revolution of `length` ticks that started at `origin`.
i64 positionIn(i64 x, i64 origin, i64 length) {
  const i64 r = (x - std::max<i64>(origin, 0)) % length;
  return r < 0 ? r + length : r;
}

bool traceWriteFlux() {
  static const bool on = std::getenv("QELP_TRACE_WRITEFLUX") != nullptr;
  return on;
}

// Sorted cell indices (relative to the window's first cell) that hold a transition.
class CellMarks {
 public:
  void add(i64 cell) { cells.push_back(cell); }
  void finish() {
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  }
  bool has(i64 cell) const { return std::binary_search(cells.begin(), cells.end(), cell); }

 private:
  std::vector<i64> cells;
};

}  // namespace

void DiskImage::mergeWriteFlux(int quarterTrack, i64 start, i64 end, int count, const i64* times,
                               i64 origin) {
  if (!mounted || quarterTrack < 0 || quarterTrack >= quarterTrackCount || start >= end) return;
  if (writeProtected || fileReadOnly) return;
  if (count < 0) count = 0;
  if (isWoz) {
    if (fluxTrackLength[quarterTrack] != 0) {
      writeFluxRange(quarterTrack, start, end, count, times, origin);
    } else {
      mergeWozBits(quarterTrack, start, end, count, times, origin);
    }
    return;
  }
  mergeNibbles(quarterTrack, start, end, count, times, origin);
}

void DiskImage::mergeWozBits(int q, i64 start, i64 end, int count, const i64* times, i64 origin) {
  if (trksBitCount[q] == 0 && !addWozQuarterTrack(q)) return;  // the batch is lost
  const i64 length = trackLengthTicks(q);
  if (length < 1) return;
  const i64 p0 = positionIn(start, origin, length);
  const i64 p1 = p0 + (end - start);
  if (p1 > length) {
    // The window passes the end of the revolution: two merges.
    const i64 split = start + length - p0;
    std::vector<i64> before;
    std::vector<i64> after;
    for (int i = 0; i < count; ++i) (times[i] < split ? before : after).push_back(times[i]);
    mergeWriteFlux(q, start, split, static_cast<int>(before.size()), before.data(), origin);
    mergeWriteFlux(q, split, end, static_cast<int>(after.size()), after.data(), origin);
    return;
  }

  const i64 timing = effectiveBitTiming();
  const i64 firstCell = 4 * p0 / timing;
  const i64 endCell = (4 * p1 - 4) / timing + 1;
  const i64 cellCount = endCell - firstCell;
  CellMarks marks;
  for (int i = 0; i < count; ++i) {
    const i64 position = positionIn(times[i] - start + p0, 0, length);
    const i64 cell = 4 * position / timing - firstCell;
    if (cell >= 0 && cell < cellCount) marks.add(cell);
  }
  marks.finish();

  // Slots that the track map points at the same track data change with it.
  std::vector<int> slots{q};
  for (int j = 0; j < quarterTrackCount; ++j) {
    if (j != q && trksBitCount[j] == trksBitCount[q] && trksByteOffset[j] == trksByteOffset[q] &&
        quarterTrackBits[j].size() == quarterTrackBits[q].size()) {
      slots.push_back(j);
    }
  }

  const i64 cells = static_cast<i64>(quarterTrackBits[q].size());
  if (cells == 0) return;
  const bool startsOnCell = ceilDiv(firstCell * timing, 4) == p0;
  const bool endsOnCell = ceilDiv(endCell * timing, 4) == p1;
  bool changed = false;
  for (i64 k = 0; k < cellCount; ++k) {
    const bool marked = marks.has(k);
    // A cell cut by either end of the window keeps its old value unless a
    // transition fell into the part written.
    if (k == 0 && !startsOnCell && !marked) continue;
    if (k == cellCount - 1 && !endsOnCell && !marked) continue;
    const u8 value = marked ? 1 : 0;
    const size_t at = static_cast<size_t>(positionIn(firstCell + k, 0, cells));
    for (int slot : slots) {
      u8& cell = quarterTrackBits[slot][at];
      if (cell != value) {
        cell = value;
        changed = true;
      }
    }
  }
  if (!changed) return;
  quarterTrackModified[q] = true;
  dirty = true;
  ++tracker.dirtyGeneration;
  ++irreversibleEffectCounter;
  for (int slot : slots) {
    quarterTrackFluxValid[slot] = false;
    quarterTrackFluxTimes[slot].clear();
  }
}

void DiskImage::writeFluxRange(int q, i64 start, i64 end, int count, const i64* times, i64 origin) {
  const i64 length = trackLengthTicks(q);
  if (length <= 0 || start >= end) return;
  if (end - start > length) start = end - length;  // only the last revolution's worth counts
  const i64 p0 = positionIn(start, origin, length);
  const i64 p1 = p0 + (end - start);
  if (p1 > length) {
    const i64 split = start + length - p0;
    writeFluxRange(q, start, split, count, times, origin);
    writeFluxRange(q, split, end, count, times, origin);
    return;
  }

  const i64 units = fluxTrackLength[q];
  const i64 hz = clockHz;
  const i64 first = std::min(units, ceilDiv(p0 * unitsPerSecond125ns, hz));
  const i64 last = p1 == length ? units : std::min(units, ceilDiv(p1 * unitsPerSecond125ns, hz));
  if (first >= last) return;

  std::vector<u32> written;
  for (int i = 0; i < count; ++i) {
    const i64 v = times[i];
    if (v < start || v >= end) continue;
    const i64 unit = ceilDiv(positionIn(v - start + p0, 0, length) * unitsPerSecond125ns, hz);
    if (unit >= first && unit < last) written.push_back(static_cast<u32>(unit));
  }
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());

  std::vector<u32>& current = fluxTrackTimes[q];
  const auto from = std::lower_bound(current.begin(), current.end(), static_cast<u32>(first));
  const auto to = std::lower_bound(from, current.end(), static_cast<u32>(last));
  if (std::equal(from, to, written.begin(), written.end())) return;
  const auto at = current.erase(from, to);
  current.insert(at, written.begin(), written.end());

  for (int j = 0; j < quarterTrackCount; ++j) {
    if (fluxTrackLength[j] == 0 || wozFluxEntryOffset[j] != wozFluxEntryOffset[q]) continue;
    if (j != q) fluxTrackTimes[j] = current;
    rebuildFluxTrack(j);
  }
  quarterTrackModified[q] = true;
  dirty = true;
  ++tracker.dirtyGeneration;
  ++irreversibleEffectCounter;
}

void DiskImage::mergeNibbles(int q, i64 start, i64 end, int count, const i64* times, i64 origin) {
  const int track = (q + 1) / 4;  // quarter tracks 4t-1 .. 4t+2 write track t
  if (track >= trackCount) return;
  const i64 length = trackLengthTicks(q);
  if (length < 1) return;
  const i64 period = bitTiming / 4 == 0 ? 8 : bitTiming / 4;  // ticks per cell
  NibbleWriteState& state = nibbleWriteState[static_cast<size_t>(track)];

  const char* mode;
  if (start == state.lastEndTick && state.nibblePosition >= 0) {
    mode = "cont";
  } else if (state.nibblePosition >= 0 && state.lastEndTick < start &&
             state.lastEndTick >= start - resumeGapCells * period) {  // no overflow for a restored INT64_MIN
    mode = "res ";
    state.windowStartTick = start;
  } else {
    mode = "NEW ";
    state.windowStartTick = start;
  }
  const bool continuation = mode[0] == 'c';
  const i64 window = state.windowStartTick;
  const i64 firstCell = floorDiv(start - window, period);
  i64 endCell = ceilDiv(end - window, period);
  const i64 p0 = positionIn(start, origin, length);

  CellMarks marks;
  for (int i = 0; i < count; ++i) {
    const i64 cell = floorDiv(times[i] - window, period) - firstCell;
    if (cell >= 0 && cell <= endCell - firstCell - 1) marks.add(cell);
  }

  if (mode[0] == 'r') {
    const i64 gapCells = (start - state.lastEndTick) / period;
    state.nibblePosition = static_cast<i32>((state.nibblePosition + gapCells / 8) % nibblesPerTrack);
  } else if (mode[0] == 'N') {
    // Place the write by the track's sync map: the nibble whose cells hold
    // the start, or the next one when the start falls inside it.
    std::array<u8, nibblesPerTrack> widths;
    syncMap(track, widths.data());
    const i64 cell = p0 / period;
    i64 sum = 0;
    i32 position = 0;
    for (int k = 0; k < nibblesPerTrack; ++k) {
      if (cell < sum + widths[static_cast<size_t>(k)]) {
        position = cell == sum ? k : k + 1;
        break;
      }
      sum += widths[static_cast<size_t>(k)];
    }
    state.nibblePosition = position % nibblesPerTrack;
  }
  if (!continuation) {
    state.pendingCell = false;
    state.lastCell = static_cast<i32>(firstCell);
    state.bitCount = 0;
    state.shiftRegister = 0;
  }
  const i32 anchor = state.nibblePosition;

  if (state.pendingCell && state.pendingCellIndex == firstCell && state.pendingCellValue &&
      endCell > firstCell) {
    marks.add(0);  // the held-back cell had a transition
  }
  state.pendingCell = false;
  marks.finish();

  i64 from = firstCell;
  if (continuation && firstCell <= state.lastCell && state.lastCell <= endCell) from = state.lastCell;
  if ((end - window) % period != 0 && from < endCell) {
    // The window ends inside a cell: hold it back for the next batch.
    state.pendingCell = true;
    state.pendingCellIndex = static_cast<i32>(endCell - 1);
    state.pendingCellValue = marks.has(endCell - 1 - firstCell);
    --endCell;
  }

  u8* nibbles = trackNibbles(track);
  bool changed = false;
  for (i64 i = from; i < endCell; ++i) {
    const int bit = marks.has(i - firstCell) ? 1 : 0;
    if (state.bitCount == 0) {
      if (bit) {  // zeros between nibbles are skipped
        state.shiftRegister = 1;
        state.bitCount = 1;
      }
      continue;
    }
    state.shiftRegister = static_cast<u8>(state.shiftRegister * 2 + bit);
    if (++state.bitCount < 8) continue;
    u8& stored = nibbles[state.nibblePosition];
    if (stored != state.shiftRegister) {
      stored = state.shiftRegister;
      changed = true;
    }
    state.nibblePosition = (state.nibblePosition + 1) % nibblesPerTrack;
    state.shiftRegister = 0;
    state.bitCount = 0;
  }
  state.lastCell = static_cast<i32>(endCell);
  state.lastEndTick = end;

  if (traceWriteFlux()) {
    std::fprintf(
        stderr,
        "[WF] t%02d %s per=%d rev=%lld mod=%lld start=%lld end=%lld n=%d cells[%d,%d) anchor=%d -> nib=%d "
        "accBits=%d\n",
        track, mode, static_cast<int>(length), static_cast<long long>(origin), static_cast<long long>(p0),
        static_cast<long long>(start), static_cast<long long>(end), count, static_cast<int>(from),
        static_cast<int>(endCell), anchor, state.nibblePosition, state.bitCount);
  }

  if (!changed) return;
  trackModified[static_cast<size_t>(track)] = true;
  dirty = true;
  ++tracker.dirtyGeneration;
  invalidateTrack(track);
}
