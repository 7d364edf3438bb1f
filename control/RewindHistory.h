#pragma once
// A bounded series of whole-machine snapshots kept in memory, one per frame
// while capture is on, so that a front end can step the machine back.
//
// Only every 120th snapshot is stored whole (a key frame); the others are
// XOR deltas against the snapshot before them:
//
//   K d d d ... d K d d ...      K = key frame, d = delta (119 between keys)
//
// A count limit and a byte budget bound the history. When either is
// exceeded the oldest snapshots go, up to the next key frame at once; with no
// second key frame, the oldest delta is first folded into a key frame.
//
// Each state is the snapshot stream that writeMachineSnapshot writes for a
// rewind point (header value 0, no environment chunk, one "SLOTn" chunk per
// card that saves a record).
//
// XOR delta format: u32 little-endian records back to back, no header.
//   resize  {$FFFFFFFF, new length}        first record only, when the two
//                                          lengths differ; new bytes are zero
//   data    {offset, count, count bytes}   XORed into the target at offset

#include <deque>
#include <vector>

#include "services/Types.h"

class M6502;
class Memory;

// One element of the history.
struct RewindSnapshot {
  u64 cycle = 0;          // machine cycle counter when taken
  u64 status = 0;         // the cassette's status word then (0 without a cassette)
  bool keyFrame = false;  // data is the whole state, else a delta against the previous state
  std::vector<u8> data;
};

// The delta that turns `base` into `next`, replacing `out`. Equal stretches
// are skipped 64 bytes at a time; runs separated by at most 16 equal bytes
// are merged into one record.
void encodeXorDelta(const std::vector<u8>& base, const std::vector<u8>& next, std::vector<u8>& out);

// Applies a delta to `target`. False when a resize record is not the first,
// a record runs past the delta or the target, or bytes are left over; the
// target may then be partly changed.
[[nodiscard]] bool applyXorDelta(std::vector<u8>& target, const std::vector<u8>& delta);

class RewindHistory {
 public:
  static constexpr u64 defaultByteBudget = 256ull * 1024 * 1024;
  static constexpr u64 defaultKeyInterval = 120;
  static constexpr u32 resizeMarker = 0xFFFFFFFF;

  std::deque<RewindSnapshot> snapshots;  // oldest first
  u64 capacity;                          // most snapshots kept (at least 1)
  u64 byteBudget = defaultByteBudget;    // most data bytes kept; 0 = no byte limit
  u64 keyInterval = defaultKeyInterval;  // a key frame every this many snapshots
  u64 deltasSinceKey = 0;                // deltas pushed since the newest key frame
  u64 totalBytes = 0;                    // sum of all data sizes
  bool enabled = false;                  // push does nothing while false
  std::vector<u8> base;                  // full state of the newest snapshot
  std::vector<u8> scratch;               // where the next state is written

  // A capacity of 0 is taken as 1.
  explicit RewindHistory(u64 capacity);

  // Captures one snapshot at the machine's current cycle (nothing while disabled).
  void push(M6502& cpu, Memory& memory, u64 status);
  // Appends an already written state taken at `cycle` (the storing half of push).
  void pushState(u64 cycle, u64 status, const std::vector<u8>& state);
  // Drops the snapshots taken at or after `cycle`.
  void discardFrom(u64 cycle);
  // Keeps snapshots 0 to `index`.
  void truncate(u64 index);
  // The full state of snapshot `index`; false when a delta does not apply.
  [[nodiscard]] bool rebuildState(u64 index, std::vector<u8>& out) const;
  // Applies the count and byte limits.
  void enforceLimits();
  // Drops everything.
  void clear();

  u64 size() const { return snapshots.size(); }
  bool empty() const { return snapshots.empty(); }

 private:
  // Stores the state in scratch as the newest snapshot and makes it the base.
  void storeScratch(u64 cycle, u64 status);
  void dropNewest();
  void dropOldest();
  // After the newest snapshots were dropped: base and deltasSinceKey again.
  void rebaseOnNewest();
};
