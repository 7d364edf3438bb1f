/*
 * Keeps a history of machine states as whole key frames plus XOR deltas. push and pushState first
 * discard every snapshot at or after the new cycle, put the new state in scratch, and then call
 * storeScratch. storeScratch stores the state either whole or as a delta against base, which is
 * the full state of the newest snapshot, and then trims the history with enforceLimits.
 * rebuildState walks back to a key frame and applies deltas forward. After the newest snapshots
 * are dropped, base is rebuilt from the snapshot that is now newest, and the whole history is
 * cleared if any delta fails to apply.
 */
#include "control/RewindHistory.h"

#include <algorithm>
#include <cstring>

#include "core/ByteStream.h"
#include "core/MachineSnapshot.h"

namespace {

constexpr size_t blockBytes = 64;     // equal stretches are skipped this many bytes at a time
constexpr size_t mergeGapBytes = 16;  // equal stretches up to this long stay inside a run
// A record header is two little-endian u32 values: the offset and the count.
constexpr size_t recordHeaderBytes = 8;

// The first position from `from` on (below `end`) where a and b differ, or end.
size_t firstDifference(const u8* a, const u8* b, size_t from, size_t end) {
  while (from + blockBytes <= end && std::memcmp(a + from, b + from, blockBytes) == 0) from += blockBytes;
  while (from < end && a[from] == b[from]) ++from;
  return from;
}

// Callers must leave four readable bytes; applyXorDelta checks that a full 8-byte header remains
// before each pair of reads.
u32 readU32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

}  // namespace

// Example: if the states differ only at bytes 10 and 20, the gap is 20-11=9 equal bytes, so one
// record {10, 11 bytes} is written; if they differ at 10 and 30 instead, the gap is 19, so two
// records {10,1} and {30,1} are written.
void encodeXorDelta(const std::vector<u8>& base, const std::vector<u8>& next, std::vector<u8>& out) {
  out.clear();
  // The resize record goes first because applyXorDelta rejects it anywhere else, and the target
  // must be resized before the tail record writes past the old length.
  if (base.size() != next.size()) {
    appendU32LE(out, RewindHistory::resizeMarker);
    appendU32LE(out, static_cast<u32>(next.size()));
  }
  const size_t n = std::min(base.size(), next.size());
  const u8* was = base.data();
  const u8* now = next.data();
  size_t i = firstDifference(was, now, 0, n);
  while (i < n) {
    // The run [i, end) ends before the first equal stretch longer than the gap.
    size_t end = i + 1;
    for (;;) {
      const size_t differs = firstDifference(was, now, end, n);
      // differs - end counts the equal bytes between the current run and the next difference.
      if (differs >= n || differs - end > mergeGapBytes) break;
      end = differs + 1;
    }
    appendU32LE(out, static_cast<u32>(i));
    appendU32LE(out, static_cast<u32>(end - i));
    const size_t at = out.size();
    out.resize(at + (end - i));
    // XOR makes the record undo itself: base ^ (next ^ base) gives next.
    for (size_t k = i; k < end; ++k) out[at + (k - i)] = static_cast<u8>(now[k] ^ was[k]);
    i = firstDifference(was, now, end, n);
  }
  // The grown tail lands on bytes that the resize record filled with zero, so XORing the raw new
  // bytes leaves exactly those bytes.
  if (next.size() > n) {
    appendU32LE(out, static_cast<u32>(n));
    appendU32LE(out, static_cast<u32>(next.size() - n));
    out.insert(out.end(), next.begin() + static_cast<std::ptrdiff_t>(n), next.end());
  }
}

bool applyXorDelta(std::vector<u8>& target, const std::vector<u8>& delta) {
  size_t pos = 0;
  bool first = true;
  // pos never passes delta.size(), so this subtraction cannot wrap; an empty delta leaves the
  // target unchanged and returns true.
  while (delta.size() - pos >= recordHeaderBytes) {
    const u32 offset = readU32(delta.data() + pos);
    const u32 count = readU32(delta.data() + pos + 4);
    pos += recordHeaderBytes;
    const bool resize = offset == RewindHistory::resizeMarker;
    if (resize && !first) return false;
    first = false;
    if (resize) {
      target.resize(count, 0);
      continue;
    }
    // offset is widened to u64 so that offset + count cannot wrap around u32 and slip past the
    // bounds check.
    if (count > delta.size() - pos || static_cast<u64>(offset) + count > target.size()) return false;
    u8* to = target.data() + offset;
    const u8* from = delta.data() + pos;
    for (u32 k = 0; k < count; ++k) to[k] ^= from[k];
    pos += count;
  }
  // A trailing fragment of 1 to 7 bytes, too short for a header, makes the delta fail.
  return pos == delta.size();
}

RewindHistory::RewindHistory(u64 capacity) : capacity(capacity == 0 ? 1 : capacity) {}

void RewindHistory::push(M6502& cpu, Memory& memory, u64 status) {
  if (!enabled) return;
  const u64 cycle = memory.cycleCounter;
  discardFrom(cycle);  // a capture after going back in time replaces the future
  {
    // The block ends the writer before storeScratch reads scratch.
    SnapshotWriter writer(&scratch, 0);
    writeMachineSnapshot(writer, cpu, memory, true);
    writer.finish();
  }
  storeScratch(cycle, status);
}

// Unlike push, this ignores enabled.
void RewindHistory::pushState(u64 cycle, u64 status, const std::vector<u8>& state) {
  discardFrom(cycle);
  scratch = state;
  storeScratch(cycle, status);
}

void RewindHistory::storeScratch(u64 cycle, u64 status) {
  RewindSnapshot snapshot;
  snapshot.cycle = cycle;
  snapshot.status = status;
  // The first snapshot is always a key frame. With keyInterval 120, deltasSinceKey climbs from 0
  // to 119, and then 119+1 < 120 fails, so 119 deltas sit between keys. A keyInterval of 0 or 1
  // makes every snapshot a key frame.
  if (!snapshots.empty() && deltasSinceKey + 1 < keyInterval) {
    encodeXorDelta(base, scratch, snapshot.data);
    snapshot.keyFrame = false;
    ++deltasSinceKey;
  } else {
    snapshot.data = scratch;
    snapshot.keyFrame = true;
    deltasSinceKey = 0;
  }
  totalBytes += snapshot.data.size();
  snapshots.push_back(std::move(snapshot));
  // The old base left in scratch is overwritten by the next capture.
  base.swap(scratch);  // the new state is the reference for the next delta
  enforceLimits();
}

void RewindHistory::discardFrom(u64 cycle) {
  // Snapshots stay in cycle order because each push first removes those at or after its own cycle,
  // so the newest one decides whether anything needs to go.
  if (snapshots.empty() || snapshots.back().cycle < cycle) return;
  size_t keep = snapshots.size();
  while (keep > 0 && snapshots[keep - 1].cycle >= cycle) --keep;
  if (keep == 0) {
    clear();
    return;
  }
  while (snapshots.size() > keep) dropNewest();
  // base must again equal the newest remaining state, or the next delta would be encoded against a
  // state that was dropped.
  rebaseOnNewest();
}

void RewindHistory::truncate(u64 index) {
  if (index >= snapshots.size()) return;
  while (snapshots.size() > index + 1) dropNewest();
  rebaseOnNewest();
}

bool RewindHistory::rebuildState(u64 index, std::vector<u8>& out) const {
  if (index >= snapshots.size()) return false;
  // Walks back to the nearest key frame, stopping at index 0.
  u64 key = index;
  while (key > 0 && !snapshots[key].keyFrame) --key;
  out = snapshots[key].data;
  for (u64 k = key + 1; k <= index; ++k) {
    if (!applyXorDelta(out, snapshots[k].data)) return false;
  }
  return true;
}

void RewindHistory::enforceLimits() {
  for (;;) {
    const u64 count = snapshots.size();
    // A lone snapshot is kept even when it is over the byte budget.
    if (count <= capacity && (byteBudget == 0 || totalBytes <= byteBudget || count <= 1)) return;
    // Whole groups go at once: everything before the next key frame.
    size_t nextKey = 1;
    while (nextKey < snapshots.size() && !snapshots[nextKey].keyFrame) ++nextKey;
    if (nextKey < snapshots.size()) {
      for (size_t k = 0; k < nextKey; ++k) dropOldest();
      continue;
    }
    if (count < 2) return;
    // No second key frame: fold the oldest delta into a key frame.
    std::vector<u8> state = snapshots[0].data;
    if (!applyXorDelta(state, snapshots[1].data)) {
      clear();
      return;
    }
    // The delta's size is swapped for the full state's size, so the total can grow for a moment
    // until the loop drops more.
    totalBytes -= snapshots[1].data.size();
    totalBytes += state.size();
    snapshots[1].data = std::move(state);
    snapshots[1].keyFrame = true;
    dropOldest();
  }
}

void RewindHistory::clear() {
  snapshots.clear();
  totalBytes = 0;
  deltasSinceKey = 0;
  base.clear();
}

void RewindHistory::dropNewest() {
  totalBytes -= snapshots.back().data.size();
  snapshots.pop_back();
}

void RewindHistory::dropOldest() {
  totalBytes -= snapshots.front().data.size();
  snapshots.pop_front();
}

void RewindHistory::rebaseOnNewest() {
  // The callers always leave at least one snapshot, so size() - 1 is a valid index.
  if (!rebuildState(snapshots.size() - 1, base)) {
    clear();
    return;
  }
  u64 deltas = 0;
  // Counts the trailing deltas so the next key frame arrives on the same schedule as if nothing
  // had been dropped.
  for (size_t k = snapshots.size(); k-- > 0 && !snapshots[k].keyFrame;) ++deltas;
  deltasSinceKey = deltas;
}
