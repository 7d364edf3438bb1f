#pragma once
// The read-timing jitter of WOZ media: a pseudo-random value of -8..8 ticks
// at every 4,096-tick block boundary, and a straight line between them, so
// neighbouring transitions are read with nearly the same offset. Shared by
// the transition queries and the sequencer's cell-by-cell read, which must
// agree on it exactly.

#include <cstdint>

#include "services/Types.h"

namespace fluxjitter {

constexpr int blockShift = 12;
constexpr i64 blockTicks = i64{1} << blockShift;

// The knot at the start of `block`.
inline i64 knot(i64 block) {
  u64 z = static_cast<u64>(block) * 0xD1B54A32D192ED03ull;
  z = (z ^ (z >> 30) ^ 0x6A17) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<i64>(z % 17) - 8;
}

// One block's two knots; successive reads stay in one block for a while.
struct Knots {
  i64 block = INT64_MIN;
  i64 here = 0;
  i64 next = 0;
};

inline Knots knotsOf(i64 block) { return Knots{block, knot(block), knot(block + 1)}; }

// The jitter at tick x of the knots' block. The floor division by the block
// is a shift, the remainder a mask, and the division toward zero a shift with
// the usual rounding fix.
inline i64 between(const Knots& knots, i64 x) {
  const i64 fraction = x & (blockTicks - 1);
  const i64 rise = (knots.next - knots.here) * fraction;
  return knots.here + ((rise + ((rise >> 63) & (blockTicks - 1))) >> blockShift);
}

}  // namespace fluxjitter
