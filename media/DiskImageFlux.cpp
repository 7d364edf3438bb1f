// The read side of the bit-cell model: how a quarter track becomes a stream
// of bit cells and a list of flux-transition ticks, and how the head meets
// them in time. Two sequencer ticks pass per CPU cycle; a standard 4 us bit
// cell lasts 8 ticks.
//
// Long stretches without a transition are where a real drive's automatic gain
// control turns up the noise floor and reads random bits. Those weak bits are
// reproduced here deterministically: a hash of the revolution, the gap and the
// grid cell decides, so re-reading one revolution gives the same bits and the
// next revolution differs. WOZ media also get a small, smooth timing jitter.

#include <algorithm>

#include "media/DiskImage.h"
#include "media/FluxJitter.h"

namespace {

constexpr int cellsPerTrackReserve = 59904;  // 6,656 nibbles of at most 9 cells on average
constexpr i64 weakGapTicks = 36;             // shorter gaps never read noise
constexpr i64 weakFirstOffset = 24;          // first candidate after the previous transition
constexpr i64 weakLastOffset = 12;           // last candidate before the next one
constexpr i64 weakGridTicks = 8;
constexpr u64 weakThreshold = 0x4CCCCCCD00000000ull;  // about 0.3 of the 64-bit range
constexpr int jitterAttempts = 8;
constexpr i64 jitterLookBehind = 9;        // a transition up to 8 ticks early can still land at or after tick
constexpr i64 ticksPerMicro125 = 4000000;  // 125 ns units per second

u64 splitMixFinish(u64 z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

u64 splitMix(u64 x) { return splitMixFinish(x + 0x9E3779B97F4A7C15ull); }

i64 floorDiv(i64 a, i64 b) {
  const i64 q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The read-timing jitter at tick x. Successive reads stay in one block for
// a while, so its knots are kept.
thread_local fluxjitter::Knots jitterKnots;

[[gnu::noinline]] void loadJitterKnots(i64 block) { jitterKnots = fluxjitter::knotsOf(block); }

inline i64 jitterAt(i64 x) {
  const i64 block = x >> fluxjitter::blockShift;
  if (block != jitterKnots.block) loadJitterKnots(block);
  return fluxjitter::between(jitterKnots, x);
}

bool validQuarterTrack(int q) { return q >= 0 && q < DiskImage::quarterTrackCount; }

}  // namespace

void DiskImage::syncMap(int track, u8* widths) const {
  std::fill(widths, widths + nibblesPerTrack, u8{8});
  if (track < 0 || track >= trackCount) return;
  const u8* nibbles = trackNibbles(track);

  if (isNib) {
    // A raw nibble image says nothing about its sync bits: $FF bytes count as
    // self-sync only when the next valid nibble after them opens a field ($D5).
    int first = 0;
    while (first < nibblesPerTrack && (nibbles[first] == 0xFF || !(nibbles[first] & 0x80))) ++first;
    if (first == nibblesPerTrack) return;
    std::vector<int> pendingSync;
    for (int step = 1; step <= nibblesPerTrack; ++step) {
      const int at = (first + step) % nibblesPerTrack;
      const u8 value = nibbles[at];
      if (value == 0xFF) {
        pendingSync.push_back(at);
      } else if (value & 0x80) {
        if (value == 0xD5) {
          for (int position : pendingSync) widths[position] = 10;
        }
        pendingSync.clear();
      }
    }
    return;
  }

  // Encoded images write gaps of five or more sync bytes.
  int first = 0;
  while (first < nibblesPerTrack && nibbles[first] == 0xFF) ++first;
  if (first == nibblesPerTrack) {
    std::fill(widths, widths + nibblesPerTrack, u8{10});
    return;
  }
  int runStart = -1;
  int runLength = 0;
  for (int step = 1; step <= nibblesPerTrack; ++step) {
    const int at = (first + step) % nibblesPerTrack;
    if (nibbles[at] == 0xFF) {
      if (runLength++ == 0) runStart = at;
      continue;
    }
    if (runLength >= 5) {
      for (int k = 0; k < runLength; ++k) widths[(runStart + k) % nibblesPerTrack] = 10;
    }
    runLength = 0;
  }
}

void DiskImage::buildQuarterTrackBits(int quarterTrack) {
  if (!validQuarterTrack(quarterTrack)) return;
  if (isWoz) {
    if (fluxTrackLength[quarterTrack] != 0) {
      rebuildFluxTrack(quarterTrack);
    } else {
      quarterTrackBitsValid[quarterTrack] = true;  // the loader's cells are the data
    }
    return;
  }
  const int slot = nearestTrackSlot(quarterTrack);
  std::vector<u8>& cells = quarterTrackBits[slot];
  cells.clear();
  cells.reserve(cellsPerTrackReserve);
  const int track = slot / 4;
  if (track < trackCount) {
    std::array<u8, nibblesPerTrack> widths;
    syncMap(track, widths.data());
    const u8* nibbles = trackNibbles(track);
    for (int i = 0; i < nibblesPerTrack; ++i) {
      for (int bit = 7; bit >= 0; --bit) cells.push_back(static_cast<u8>((nibbles[i] >> bit) & 1));
      if (widths[i] == 10) cells.insert(cells.end(), 2, u8{0});
    }
  }
  quarterTrackBitsValid[slot] = true;
}

void DiskImage::rebuildFluxTrack(int quarterTrack) {
  if (!validQuarterTrack(quarterTrack)) return;
  const i64 rate = clockHz;
  const i64 ticks =
      (static_cast<i64>(fluxTrackLength[quarterTrack]) * rate + (ticksPerMicro125 - 1)) / ticksPerMicro125;
  fluxTrackTicks[quarterTrack] = static_cast<i32>(ticks);
  const i64 timing = effectiveBitTiming();
  const i64 cellCount = ticks > 0 ? (ticks - 1) * 4 / timing + 1 : 0;
  std::vector<u8>& cells = quarterTrackBits[quarterTrack];
  cells.assign(static_cast<size_t>(cellCount), 0);
  std::vector<i32>& out = quarterTrackFluxTimes[quarterTrack];
  out.clear();
  out.reserve(fluxTrackTimes[quarterTrack].size());
  for (const u32 time : fluxTrackTimes[quarterTrack]) {
    i64 tick = static_cast<i64>(time) * rate / ticksPerMicro125;
    if (tick >= ticks) tick = ticks > 0 ? ticks - 1 : 0;
    out.push_back(static_cast<i32>(tick));
    const i64 cell = tick * 4 / timing;
    if (cell < cellCount) cells[static_cast<size_t>(cell)] = 1;
  }
  quarterTrackBitsValid[quarterTrack] = true;
  quarterTrackFluxValid[quarterTrack] = true;
  ++fluxRevision;
}

const std::vector<i32>& DiskImage::quarterTrackFlux(int quarterTrack) {
  static const std::vector<i32> none;
  if (!validQuarterTrack(quarterTrack)) return none;
  const int slot = nearestTrackSlot(quarterTrack);
  if (quarterTrackFluxValid[slot]) return quarterTrackFluxTimes[slot];
  if (isWoz && fluxTrackLength[quarterTrack] != 0) {
    rebuildFluxTrack(quarterTrack);
    return quarterTrackFluxTimes[quarterTrack];
  }
  std::vector<i32>& out = quarterTrackFluxTimes[slot];
  out.clear();
  if (!quarterTrackBitsValid[slot]) buildQuarterTrackBits(quarterTrack);
  const i64 timing = effectiveBitTiming();
  const std::vector<u8>& cells = quarterTrackBits[slot];
  // One pass counts the transitions, the next writes every cell's time and
  // keeps those of the cells that hold one: no branch on the cell, which
  // would go either way at random.
  const size_t transitions =
      static_cast<size_t>(std::count_if(cells.begin(), cells.end(), [](u8 cell) { return cell != 0; }));
  out.resize(transitions + 1);
  size_t kept = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    // A transition sits in the middle of its cell.
    out[kept] = static_cast<i32>((static_cast<i64>(i) * timing + timing / 2) / 4);
    kept += cells[i] != 0 ? 1 : 0;
  }
  out.resize(transitions);
  quarterTrackFluxValid[slot] = true;
  ++fluxRevision;
  return out;
}

i32 DiskImage::trackLengthTicks(int quarterTrack) {
  if (!validQuarterTrack(quarterTrack)) return 0;
  const int slot = nearestTrackSlot(quarterTrack);
  if (fluxTrackTicks[slot] > 0) return fluxTrackTicks[slot];
  if (!quarterTrackBitsValid[slot]) buildQuarterTrackBits(quarterTrack);
  return static_cast<i32>(
      (static_cast<i64>(effectiveBitTiming()) * static_cast<i64>(quarterTrackBits[slot].size()) + 2) / 4);
}

i64 DiskImage::findFluxTransition(int quarterTrack, i64 tick, i64 origin, i64& index) {
  index = -1;
  if (!validQuarterTrack(quarterTrack)) return noTransition;
  // The slot's derived data are nearly always current: look them up directly.
  const int slot = nearestTrackSlot(quarterTrack);
  const std::vector<i32>& flux =
      quarterTrackFluxValid[slot] ? quarterTrackFluxTimes[slot] : quarterTrackFlux(quarterTrack);
  if (flux.empty()) return noTransition;
  const i64 length =
      fluxTrackTicks[slot] > 0 ? fluxTrackTicks[slot]
      : quarterTrackBitsValid[slot]
          ? (static_cast<i64>(effectiveBitTiming()) * static_cast<i64>(quarterTrackBits[slot].size()) + 2) / 4
          : trackLengthTicks(quarterTrack);
  if (length <= 0) return noTransition;
  const size_t count = flux.size();

  // This revolution's start; the head mostly stays within the revolution
  // the last search was in, which saves the division.
  const i64 start = std::max<i64>(origin, 0);
  i64 base = fluxSearchBase;
  if (fluxSearchQuarterTrack != quarterTrack || fluxSearchLength != length || fluxSearchOrigin != start ||
      tick < base || tick - base >= length) {
    base = start + length * floorDiv(tick - start, length);
    fluxSearchBase = base;
    fluxSearchLength = length;
    fluxSearchOrigin = start;
  }
  const i64 position = tick - base;

  // Resume where the last search ended; the head mostly moves a little forward.
  size_t i = fluxSearchQuarterTrack == quarterTrack ? std::min<u64>(fluxSearchIndex, count) : 0;
  const bool afterPrevious = i == 0 || flux[i - 1] < position;
  const bool atOrBeyond = i == count || flux[i] >= position;
  if (!(afterPrevious && atOrBeyond)) {
    bool found = false;
    if (i > 0 && flux[i - 1] >= position && (i == 1 || flux[i - 2] < position)) {
      --i;  // one step back, as a read just before the last one finds
      found = true;
    } else if (i < count && flux[i] < position) {
      const size_t limit = std::min(i + 8, count);
      while (i < limit) {
        ++i;
        if (i == count || flux[i] >= position) {
          found = true;
          break;
        }
      }
    }
    if (!found) {
      i = static_cast<size_t>(std::lower_bound(flux.begin(), flux.end(), position) - flux.begin());
    }
  }
  fluxSearchQuarterTrack = quarterTrack;
  fluxSearchIndex = i;

  const i64 next = i == count ? flux[0] + length : flux[i];
  const i64 previous = i == 0 ? flux[count - 1] - length : flux[i - 1];

  if (next - previous >= weakGapTicks) {
    const i64 first = base + previous + weakFirstOffset;
    const i64 last = base + next - weakLastOffset;
    i64 cell = tick < first ? 0 : (tick - first) / weakGridTicks;
    const u64 revolution = static_cast<u64>(base / length);
    for (i64 candidate = first + weakGridTicks * cell; candidate <= last;
         ++cell, candidate += weakGridTicks) {
      if (candidate <= tick) continue;
      const u64 v = splitMix(splitMix(splitMix(revolution ^ 0x4242) ^ static_cast<u64>(previous)) ^
                             static_cast<u64>(cell));
      if (v < weakThreshold) return candidate;
    }
  }

  index = i == count ? 0 : static_cast<i64>(i);
  return base + next;
}

bool DiskImage::findFluxTransitionNearLast(int quarterTrack, i64 tick, i64 start, i64& transition,
                                           i64& index) {
  constexpr size_t nearSteps = 8;
  // A search set these for a valid slot only.
  if (fluxSearchQuarterTrack != quarterTrack || fluxSearchOrigin != start) return false;
  const int slot = nearestTrackSlot(quarterTrack);
  if (!quarterTrackFluxValid[slot]) return false;
  const i64 length =
      fluxTrackTicks[slot] > 0 ? fluxTrackTicks[slot]
      : quarterTrackBitsValid[slot]
          ? (static_cast<i64>(effectiveBitTiming()) * static_cast<i64>(quarterTrackBits[slot].size()) + 2) / 4
          : 0;
  if (length <= 0 || length != fluxSearchLength) return false;
  const i64 base = fluxSearchBase;
  if (tick < base || tick - base >= length) return false;
  const std::vector<i32>& flux = quarterTrackFluxTimes[slot];
  const size_t count = flux.size();
  const i64 position = tick - base;
  size_t i = std::min<u64>(fluxSearchIndex, count);
  for (size_t step = 0; i < count && flux[i] < position; ++step, ++i) {
    if (step == nearSteps) return false;
  }
  for (size_t step = 0; i > 0 && flux[i - 1] >= position; ++step, --i) {
    if (step == nearSteps) return false;
  }
  if (i == count) return false;
  const i64 next = flux[i];
  const i64 previous = i == 0 ? flux[count - 1] - length : flux[i - 1];
  if (next - previous >= weakGapTicks) return false;
  fluxSearchIndex = i;
  index = static_cast<i64>(i);
  transition = base + next;
  return true;
}

i64 DiskImage::nextFluxTransition(int quarterTrack, i64 tick, i64 origin) {
  // The read head's usual query: the transition after the one handed out
  // last (the jitter memo), on the slot and in the revolution the last search
  // found that one in, after a gap too short for weak bits. This gives what
  // the complete search below gives for it, without its set-up.
  const i64 start = std::max<i64>(origin, 0);
  if (isWoz && fluxJitter && validQuarterTrack(quarterTrack) && jitterMemoQuarterTrack == quarterTrack &&
      jitterMemoOrigin == start && jitterMemoRevision == fluxRevision && jitterMemoTick < tick &&
      jitterMemoTransition >= tick - jitterLookBehind && fluxSearchQuarterTrack == quarterTrack &&
      fluxSearchOrigin == start && fluxTrackLength[quarterTrack] == 0 &&
      quarterTrackFluxValid[quarterTrack] && quarterTrackBitsValid[quarterTrack]) {
    const std::vector<i32>& flux = quarterTrackFluxTimes[quarterTrack];
    // As trackLengthTicks has it, in unsigned arithmetic (a shift, not a division).
    const i64 length = static_cast<i64>(
        (static_cast<u64>(effectiveBitTiming()) * quarterTrackBits[quarterTrack].size() + 2) / 4);
    const u64 last = fluxSearchIndex;
    const i64 base = fluxSearchBase;
    if (length == fluxSearchLength && last + 1 < flux.size() && base + flux[last] == jitterMemoTransition &&
        jitterMemoTransition + 1 - base < length && flux[last + 1] - flux[last] < weakGapTicks) {
      const i64 x = base + flux[last + 1];
      const i64 y = x + jitterAt(x);
      if (y >= tick) {
        fluxSearchIndex = last + 1;
        jitterMemoTransition = x;
        jitterMemoTick = y;
        return y;
      }
    }
  }
  return searchFluxTransition(quarterTrack, tick, origin);
}

int DiskImage::nextFluxTransitions(int quarterTrack, i64 tick, i64 origin, i64 until, i64* out, int room) {
  int count = 0;
  i64 y = nextFluxTransition(quarterTrack, tick, origin);
  out[count++] = y;
  const i64 start = std::max<i64>(origin, 0);
  while (count < room && y != noTransition && y < until) {
    tick = y + 1;
    // nextFluxTransition's common case, its loop-invariant conditions
    // checked once: they hold as long as only the common case runs.
    if (isWoz && fluxJitter && validQuarterTrack(quarterTrack) && jitterMemoQuarterTrack == quarterTrack &&
        jitterMemoOrigin == start && jitterMemoRevision == fluxRevision &&
        fluxSearchQuarterTrack == quarterTrack && fluxSearchOrigin == start &&
        fluxTrackLength[quarterTrack] == 0 && quarterTrackFluxValid[quarterTrack] &&
        quarterTrackBitsValid[quarterTrack]) {
      const std::vector<i32>& flux = quarterTrackFluxTimes[quarterTrack];
      const i64 length = static_cast<i64>(
          (static_cast<u64>(effectiveBitTiming()) * quarterTrackBits[quarterTrack].size() + 2) / 4);
      const i64 base = fluxSearchBase;
      const u64 size = flux.size();
      u64 last = fluxSearchIndex;
      // The memo stands on the transition handed out last: from there each
      // step's own conditions are all that can fail.
      if (length == fluxSearchLength && jitterMemoTick < tick &&
          jitterMemoTransition >= tick - jitterLookBehind && last < size &&
          base + flux[last] == jitterMemoTransition) {
        const i32* times = flux.data();
        fluxjitter::Knots knots = jitterKnots;
        i64 memoTransition = jitterMemoTransition;
        i64 memoTick = jitterMemoTick;
        i64 time = times[last];
        // Not across the revolution's end: the memo transition before its last tick.
        while (last + 1 < size && time < length - 1) {
          const i64 following = times[last + 1];
          if (following - time >= weakGapTicks) break;
          const i64 x = base + following;
          if ((x >> fluxjitter::blockShift) != knots.block)
            knots = fluxjitter::knotsOf(x >> fluxjitter::blockShift);
          const i64 next = x + fluxjitter::between(knots, x);
          if (next < tick) break;
          ++last;
          time = following;
          memoTransition = x;
          memoTick = next;
          y = next;
          out[count++] = y;
          if (count == room || y >= until) break;
          tick = y + 1;
        }
        jitterKnots = knots;
        fluxSearchIndex = last;
        jitterMemoTransition = memoTransition;
        jitterMemoTick = memoTick;
        if (count == room || y >= until) break;
      }
    }
    y = nextFluxTransition(quarterTrack, tick, origin);
    out[count++] = y;
  }
  return count;
}

i64 DiskImage::searchFluxTransition(int quarterTrack, i64 tick, i64 origin) {
  i64 index = -1;
  if (!isWoz || !fluxJitter) return findFluxTransition(quarterTrack, tick, origin, index);
  i64 from = tick - jitterLookBehind;
  // Reading on from the transition handed out last: everything up to it
  // reads before `tick`, so the search may start right after it. Jittered
  // times keep their order on bit-cell slots, whose transitions lie at
  // least two ticks apart, and no weak bit falls within 12 ticks of a real
  // transition, so none lies between `tick` and that transition either.
  const i64 start = std::max<i64>(origin, 0);
  const bool memo = jitterMemoQuarterTrack == quarterTrack && jitterMemoOrigin == start &&
                    jitterMemoRevision == fluxRevision && validQuarterTrack(quarterTrack) &&
                    fluxTrackLength[quarterTrack] == 0;
  if (memo && jitterMemoTick < tick && jitterMemoTransition >= from) {
    from = jitterMemoTransition + 1;
  }
  for (int attempt = 0; attempt < jitterAttempts; ++attempt) {
    i64 x = 0;
    if (!findFluxTransitionNearLast(quarterTrack, from, start, x, index))
      x = findFluxTransition(quarterTrack, from, origin, index);
    if (x == noTransition) return x;
    const i64 y = index >= 0 ? x + jitterAt(x) : x;
    if (y >= tick) {
      if (index >= 0) {
        jitterMemoQuarterTrack = quarterTrack;
        jitterMemoOrigin = start;
        jitterMemoRevision = fluxRevision;
        jitterMemoTransition = x;
        jitterMemoTick = y;
      }
      return y;
    }
    from = x + 1;
  }
  return findFluxTransition(quarterTrack, tick, origin, index);
}

const DiskImage::ReadCells* DiskImage::readCells(int quarterTrack) {
  if (!validQuarterTrack(quarterTrack)) return nullptr;
  const int slot = nearestTrackSlot(quarterTrack);
  if (!quarterTrackFluxValid[slot] || !quarterTrackBitsValid[slot]) return nullptr;
  ReadCells& cells = readCellCache;
  if (cells.built && cells.slot == slot && cells.revision == fluxRevision)
    return cells.usable ? &cells : nullptr;
  cells.built = true;
  cells.slot = slot;
  cells.revision = fluxRevision;
  cells.usable = false;
  // A bit-cell slot of the standard timing: its tick list holds 8i + 4 for
  // every cell i with a bit, as quarterTrackFlux derives it.
  const std::vector<u8>& bits = quarterTrackBits[slot];
  const i64 count = static_cast<i64>(bits.size());
  if (effectiveBitTiming() != 32 || fluxTrackTicks[slot] > 0 || quarterTrackFluxTimes[slot].empty())
    return nullptr;
  const size_t words = static_cast<size_t>(count / 64 + 2);
  cells.ones.assign(words, 0);
  cells.quiet.assign(words, 0);
  for (i64 cell = 0; cell < count; ++cell) {
    cells.ones[static_cast<size_t>(cell >> 6)] |= u64{bits[static_cast<size_t>(cell)] != 0} << (cell & 63);
  }
  // A gap of five cells or more (40 ticks) may read weak bits: marked on
  // the transition before it, as is the revolution's last transition.
  static_assert(weakGapTicks > 32 && weakGapTicks <= 40);
  const std::vector<u64>& ones = cells.ones;
  for (size_t w = 0; w + 1 < words; ++w) {
    u64 followed = 0;
    for (int k = 1; k <= 4; ++k) followed |= ones[w] >> k | ones[w + 1] << (64 - k);
    cells.quiet[w] = ones[w] & ~followed;
  }
  const i64 lastOne = static_cast<i64>(quarterTrackFluxTimes[slot].back() - 4) / 8;
  cells.quiet[static_cast<size_t>(lastOne >> 6)] |= u64{1} << (lastOne & 63);
  cells.cellCount = count;
  cells.jittered = isWoz && fluxJitter;
  cells.usable = true;
  return &cells;
}
