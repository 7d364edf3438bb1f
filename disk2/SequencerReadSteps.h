#pragma once
// Many ticks of the P6 sequencer PROM at once, while the controller reads
// (Q6 and Q7 off) and its read-pulse input holds still.
//
// Between two flux transitions the sequencer's inputs are fixed, so where it
// ends up depends only on its state (the PROM address, which carries the
// pulse input and QA, the data register's top bit) and on the data register.
// For each of those 64 x 256 starting points the tables hold where 1, 2, 4
// and 8 ticks lead, so a run of a dozen ticks between transitions takes a few
// lookups instead of one PROM step each. Reading uses only the clear, no-op
// and shift-left commands; a way through a load (LD) or shift-right (SR)
// command, which depend on the write latch and the protect sense of the
// moment, is marked and left to tick-by-tick stepping.

#include <array>

#include "disk2/DiskIIProms.h"
#include "services/Types.h"

class SequencerReadSteps {
 public:
  // The sequencer as the tables see it: a read-mode PROM address has bits 2
  // and 3 (Q6, Q7) clear, and its other six bits above the data register
  // make a 14-bit state.
  using State = u16;
  static constexpr State pulseAbsent = 0x0400;  // PROM address bit 4, the read pulse inverted

  static State packed(u8 index, u8 data) {
    return static_cast<State>(((index & 0x03) | ((index >> 2) & 0x3C)) << 8 | data);
  }
  static u8 indexOf(State state) {
    const unsigned bits = state >> 8;
    return static_cast<u8>((bits & 0x03) | ((bits & 0x3C) << 2));
  }
  static u8 dataOf(State state) { return static_cast<u8>(state); }

  // Builds the tables from a sequencer PROM page.
  explicit SequencerReadSteps(const DiskIIProms::Page& prom);

  // Advances the state by up to `ticks` ticks and returns how many it took:
  // all of them, unless the way passes an LD or SR command, where it stops
  // short. Whole moves of 8 ticks first, then the rest by its bits.
  i64 advance(State& state, i64 ticks) const {
    i64 left = ticks;
    const auto& eight = moves[levels - 1];
    while (left >= 8) {
      const State to = eight[state];
      if (to == blocked) return ticks - left;
      if (to == state) {
        left &= 7;  // back where it started: so after every further move of 8
        break;
      }
      state = to;
      left -= 8;
    }
    for (int level = levels - 2; level >= 0; --level) {
      if (!(left & (i64{1} << level))) continue;
      const State to = moves[static_cast<size_t>(level)][state];
      if (to == blocked) break;
      state = to;
      left -= i64{1} << level;
    }
    return ticks - left;
  }

 private:
  static constexpr int levels = 4;          // moves of 1, 2, 4 and 8 ticks
  static constexpr State blocked = 0xFFFF;  // the move passes LD or SR (no read-mode state is $FFFF)
  static constexpr size_t stateCount = 64 * 256;

  // moves[k][state]: the state after 2^k ticks, or `blocked`.
  std::array<std::array<State, stateCount>, levels> moves;
};
