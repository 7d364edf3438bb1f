// The built-in sequencer reading a track a cell at a time.
//
// After the pulse of a transition at tick T the sequencer's cell boundaries
// fall at T+4, T+12, T+20, ...: the first shifts in a 1, the others 0s, until
// the next transition starts over. When every transition of a track sits in
// the middle of a standard 4 us cell (tick 8i + 4), a gap of m cells between
// two transitions is 8m ticks, and the read-timing jitter of two neighbouring
// transitions differs by at most one tick (its slope is at most one tick in
// 256), so the gap is read as 8m - 1 to 8m + 1 ticks: always m boundaries,
// the first with a 1 and the rest with 0s. The bits shifted in are then the
// track's own cells, and the sequencer's registers at any tick follow from
// where the last transition was read and how many cells have been shifted in:
//
//   cells:    1  0  0  1  0  1
//   ticks:   T ... +4 ... +12 ... +20 | T'=T+24±1 ...
//            pulse  ^ 1    ^ 0    ^ 0   pulse
//
// Gaps long enough for weak bits break this, and so does the revolution's
// seam; near them the transition-by-transition run takes over.

#include <algorithm>
#include <bit>

#include "disk2/BuiltInNibbleRule.h"
#include "disk2/DiskIICard.h"
#include "disk2/SequencerProm.h"

using namespace sequencer;
using nibblerule::cellTicks;
using nibblerule::halfCell;

namespace {

// Cells at each end of a revolution left to the transition-by-transition
// run: there the head meets transitions of the revolution before or after.
constexpr i64 seamCells = 3;

bool cellIsSet(const u64* bits, i64 cell) { return ((bits[cell >> 6] >> (cell & 63)) & 1) != 0; }

// The first cell at or after `cell` holding a transition; `limit` when none comes before it.
i64 nextOne(const u64* ones, i64 cell, i64 limit) {
  while (cell < limit) {
    const u64 word = ones[cell >> 6] >> (cell & 63);
    if (word) return std::min(limit, cell + std::countr_zero(word));
    cell = (cell | 63) + 1;
  }
  return limit;
}

// The last cell at or before `cell` holding a transition; -1 when none.
i64 previousOne(const u64* ones, i64 cell) {
  while (cell >= 0) {
    const u64 word = ones[cell >> 6] << (63 - (cell & 63));
    if (word) return cell - std::countl_zero(word);
    cell = (cell & ~i64{63}) - 1;
  }
  return -1;
}

// Whether any bit from `from` to `to` (both included) is set.
bool anySet(const u64* bits, i64 from, i64 to) {
  const i64 first = from >> 6;
  const i64 last = to >> 6;
  const u64 head = ~u64{0} << (from & 63);
  const u64 tail = ~u64{0} >> (63 - (to & 63));
  if (first == last) return (bits[first] & head & tail) != 0;
  if (bits[first] & head) return true;
  for (i64 word = first + 1; word < last; ++word) {
    if (bits[word]) return true;
  }
  return (bits[last] & tail) != 0;
}

// 64 cells from `cell` on, the first in bit 0 (the list ends in a zero word).
u64 cellWindow(const u64* ones, i64 cell) {
  const size_t word = static_cast<size_t>(cell >> 6);
  const int shift = static_cast<int>(cell & 63);
  u64 bits = ones[word] >> shift;
  if (shift) bits |= ones[word + 1] << (64 - shift);
  return bits;
}

// The data register and hold flag after the cells from `from` to `to`.
u16 shiftCells(u16 state, const u64* ones, i64 from, i64 to) {
  while (from < to) {
    const i64 n = std::min<i64>(to - from, 64);
    u64 bits = cellWindow(ones, from);
    i64 left = n;
    for (; left >= 4; left -= 4, bits >>= 4)
      state = nibblerule::cellsTable<4>[size_t{state} << 4 | (bits & 15)];
    for (; left > 0; --left, bits >>= 1) state = nibblerule::cellsTable<1>[size_t{state} << 1 | (bits & 1)];
    from += n;
  }
  return state;
}

// The sequencer `quiet` ticks after the tick of a transition's pulse.
struct AfterPulse {
  i64 boundaries;  // cell boundaries crossed, the first with the transition's 1
  i32 counter;     // bitCellCounter
  bool seen;       // pulseSeen
};
AfterPulse afterPulse(i64 quiet) {
  if (quiet < halfCell - 1) return {0, static_cast<i32>(halfCell - 1 - quiet), true};
  const i64 rest = quiet - (halfCell - 1);
  return {1 + rest / cellTicks, static_cast<i32>(cellTicks - rest % cellTicks), false};
}

}  // namespace

inline i64 DiskIICard::cellTransitionTick(i64 cell) {
  FluxCursor& c = fluxCursor;
  const i64 x = c.origin + cellTicks * cell + halfCell;
  if (!c.cells->jittered) return x;
  const i64 block = x >> fluxjitter::blockShift;
  if (block != c.jitter.block) [[unlikely]]
    c.jitter = fluxjitter::knotsOf(block);
  return x + fluxjitter::between(c.jitter, x);
}

bool DiskIICard::enterCells(DiskImage& disk, i64 tick) {
  FluxCursor& c = fluxCursor;
  c.cellsKnown = false;
  // The reading run's cursor: the next transition at or after the tick,
  // in the revolution that began at the origin.
  if (c.next < tick || c.pulseEnd != c.next + 1 || tick < c.origin) return false;
  const DiskImage::ReadCells* cells = disk.readCells(c.quarterTrack);
  if (!cells || cellTicks * cells->cellCount != c.length) return false;
  c.cells = cells;
  const u64* ones = cells->ones.data();
  // Jitter moves a transition less than a cell either way.
  const i64 around = (c.next - c.origin - halfCell) >> 3;
  i64 nextCell = -1;
  for (i64 cell = std::max(around - 1, seamCells); cell <= around + 1 && cell < cells->cellCount - seamCells;
       ++cell) {
    if (cellIsSet(ones, cell) && cellTransitionTick(cell) == c.next) {
      nextCell = cell;
      break;
    }
  }
  if (nextCell < 0) return false;
  const i64 lastCell = previousOne(ones, nextCell - 1);
  if (lastCell < seamCells || cellIsSet(cells->quiet.data(), lastCell)) return false;
  const i64 lastTick = cellTransitionTick(lastCell);
  if (lastTick >= tick) return false;
  // The registers must be those the last transition left: any other history
  // (a write, sensing, weak bits) leaves the run to the other path.
  const AfterPulse now = afterPulse(tick - lastTick - 1);
  if (now.counter != bitCellCounter || now.seen != pulseSeen) return false;
  c.cellsKnown = true;
  c.revision = disk.fluxRevision;
  c.lastTick = lastTick;
  c.lastCell = lastCell;
  c.nextCell = nextCell;
  c.fedEnd = lastCell + now.boundaries;
  c.tick = static_cast<u64>(tick);
  c.nibble = nibblerule::packed({dataRegister, holdNibble});
  c.counter = bitCellCounter;
  c.seen = pulseSeen;
  return true;
}

bool DiskIICard::readByCells(DiskImage& disk, i64 target) {
  FluxCursor& c = fluxCursor;
  const u16 nibble = nibblerule::packed({dataRegister, holdNibble});
  const bool standing = c.cellsKnown && c.tick == sequencerTick && c.nibble == nibble &&
                        c.counter == bitCellCounter && c.seen == pulseSeen &&
                        c.revision == disk.fluxRevision && c.cells == &disk.readCellCache && c.cells->built &&
                        c.cells->usable && c.cells->revision == c.revision &&
                        c.cells->slot == disk.nearestTrackSlot(c.quarterTrack);
  if (!standing && !enterCells(disk, static_cast<i64>(sequencerTick))) return false;

  const DiskImage::ReadCells& cells = *c.cells;
  const u64* ones = cells.ones.data();
  const i64 lastUsable = cells.cellCount - seamCells;
  const u64* quiet = cells.quiet.data();
  i64 lastCell = c.lastCell;
  i64 lastTick = c.lastTick;
  i64 nextCell = c.nextCell;
  i64 next = c.next;
  // Takes the transition of `cell`, met at `at`, as the last one read, and
  // the one after it as the next; false near the revolution's end.
  const auto take = [&](i64 cell, i64 at) {
    const i64 following = nextOne(ones, cell + 1, lastUsable);
    if (following >= lastUsable) return false;
    lastCell = cell;
    lastTick = at;
    nextCell = following;
    next = cellTransitionTick(following);
    return true;
  };
  // The transitions met before the target: one by one for the one or two
  // of a guest's polling read, else straight to the last of them.
  for (int step = 0; next < target && step < 2; ++step) {
    if (cellIsSet(quiet, nextCell) || !take(nextCell, next)) return false;
  }
  if (next < target) {
    // A transition in a cell beyond `highest` is met at or after the
    // target: jitter moves it a cell at most.
    const i64 highest = std::min((target - c.origin + halfCell - 1) >> 3, lastUsable - 1);
    i64 last = previousOne(ones, highest);
    i64 lastAt = cellTransitionTick(last);
    while (lastAt >= target) {
      last = previousOne(ones, last - 1);
      lastAt = cellTransitionTick(last);
    }
    if (anySet(quiet, nextCell, last) || !take(last, lastAt)) return false;
  }
  const AfterPulse after = afterPulse(target - lastTick - 1);
  const i64 fedEnd = lastCell + after.boundaries;
  const u16 state = shiftCells(nibble, ones, c.fedEnd, fedEnd);

  dataRegister = static_cast<u8>(state);
  holdNibble = (state & 0x100) != 0;
  bitCellCounter = after.counter;
  pulseSeen = after.seen;
  sequencerIndex = withPulse(sequencerIndex, next == target);
  sequencerTick = static_cast<u64>(target);
  c.next = next;
  c.pulseEnd = next + 1;
  c.lastTick = lastTick;
  c.lastCell = lastCell;
  c.nextCell = nextCell;
  c.fedEnd = fedEnd;
  c.tick = static_cast<u64>(target);
  c.nibble = state;
  c.counter = after.counter;
  c.seen = after.seen;
  // The batch ahead no longer follows the cursor; the next transition-by-
  // transition run fetches from where it stands.
  fluxAhead.count = fluxAhead.at = 0;
  fluxAhead.follows = true;
  fluxAhead.revision = disk.fluxRevision;
  return true;
}
