// The rewind history's store: the XOR delta format, key frames, the count
// and byte limits, and rebuilding any kept state from its key frame.

#include "control/RewindHistory.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<u8>;

// Lays the value out low byte first, as the record headers inside a delta are stored; for example
// 202 becomes {0xCA, 0x00, 0x00, 0x00}.
Bytes le32(u32 value) {
  return {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
          static_cast<u8>(value >> 24)};
}

// A delta written out by hand: records of {offset, count, payload}.
struct Record {
  // A start index into the state, or RewindHistory::resizeMarker for a record whose count is the
  // new state length and whose payload is empty.
  u32 offset;
  u32 count;
  Bytes payload;
};
// Each record becomes its 4-byte offset, then its 4-byte count, then its payload bytes, with
// nothing between records, so an empty list gives an empty delta.
Bytes deltaOf(const std::vector<Record>& records) {
  Bytes out;
  for (const Record& r : records) {
    for (u8 b : le32(r.offset)) out.push_back(b);
    for (u8 b : le32(r.count)) out.push_back(b);
    out.insert(out.end(), r.payload.begin(), r.payload.end());
  }
  return out;
}

// The state is taken by value so the caller's base stays as it was; every index in the list must
// already lie inside the state.
Bytes withChanges(Bytes state, const std::vector<std::pair<size_t, u8>>& changes) {
  for (const auto& [at, value] : changes) state[at] = value;
  return state;
}

// Every payload byte is old XOR new over base bytes of 0x11; for one changed byte at 5, 0x11 ^
// 0x10 gives 0x01, and the bytes 0 to 4 are left out of the delta.
TEST(XorDelta, RecordsAreWorkedOutByHand) {
  const Bytes base(200, 0x11);
  const u32 resize = RewindHistory::resizeMarker;
  struct Case {
    const char* name;
    Bytes next;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"identical states give an empty delta", base, {}},
      {"one changed byte", withChanges(base, {{5, 0x10}}), deltaOf({{5, 1, {0x01}}})},
      // 16 equal bytes between two changes stay inside one run, 17 split it.
      {"a gap of 16 equal bytes is merged", withChanges(base, {{10, 0x12}, {27, 0x13}}),
       deltaOf({{10, 18,
                 [] {
                   // The run covers offsets 10 through 27 (18 bytes); the 16 equal bytes between
                   // them XOR to zero, 0x11 ^ 0x12 gives 0x03 first and 0x11 ^ 0x13 gives 0x02
                   // last.
                   Bytes run(18, 0);
                   run[0] = 0x03;
                   run[17] = 0x02;
                   return run;
                 }()}})},
      {"a gap of 17 equal bytes splits the run", withChanges(base, {{10, 0x12}, {28, 0x13}}),
       deltaOf({{10, 1, {0x03}}, {28, 1, {0x02}}})},
      {"a change behind a whole equal 64-byte block", withChanges(base, {{130, 0x10}, {199, 0x00}}),
       deltaOf({{130, 1, {0x01}}, {199, 1, {0x11}}})},
      {"a longer state: resize first, then the new bytes unchanged",
       [&] {
         // Two bytes past the old end: the resize record comes first with count 202, then the
         // bytes at 200 and 201 appear in the payload as they are.
         Bytes longer = base;
         longer.push_back(0xAA);
         longer.push_back(0xBB);
         return longer;
       }(),
       deltaOf({{resize, 202, {}}, {200, 2, {0xAA, 0xBB}}})},
      {"a shorter state: only the resize record", Bytes(base.begin(), base.begin() + 150),
       deltaOf({{resize, 150, {}}})},
  };
  // Each case is checked both ways: the encoder must give exactly the hand-written delta, and
  // applying that delta to a copy of base must give next back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes delta;
    encodeXorDelta(base, c.next, delta);
    EXPECT_EQ(delta, c.expected);
    Bytes target = base;
    ASSERT_TRUE(applyXorDelta(target, delta));
    EXPECT_EQ(target, c.next);
  }
}

TEST(XorDelta, MalformedDeltasAreRefused) {
  const u32 resize = RewindHistory::resizeMarker;
  struct Case {
    const char* name;
    Bytes delta;
  };
  const std::vector<Case> cases = {
      {"a resize record after a data record", deltaOf({{0, 1, {0x01}}, {resize, 12, {}}})},
      {"a second resize record", deltaOf({{resize, 12, {}}, {resize, 14, {}}})},
      {"a payload running past the delta",
       [] {
         // The record promises 4 payload bytes but only 3 are left after pop_back.
         Bytes d = deltaOf({{0, 4, {1, 2, 3, 4}}});
         d.pop_back();
         return d;
       }()},
      {"a record past the target's end", deltaOf({{8, 3, {1, 2, 3}}})},
      {"a record at an offset near 2^32", deltaOf({{0xFFFFFFF0u, 0x20, Bytes(0x20, 1)}})},
      {"bytes left over after the last record",
       [] {
         // One trailing byte, fewer than the 8 that a record header takes.
         Bytes d = deltaOf({{0, 1, {0x01}}});
         d.push_back(0);
         return d;
       }()},
  };
  // Every case runs against the same 10 zero bytes; only the refusal is checked, not what the
  // target holds afterwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes target(10, 0);
    EXPECT_FALSE(applyXorDelta(target, c.delta));
  }
}

// Random states of varying length, changed a little or a lot between pushes.
std::vector<Bytes> randomStates(size_t count, u32 seed) {
  // A fixed seed gives the same sequence on every run, so a failing case can be repeated; the
  // changes build on one another, and even state 0 already differs from the first 3000 random
  // bytes.
  std::mt19937 random(seed);
  std::vector<Bytes> states;
  Bytes state(3000);
  for (u8& b : state) b = static_cast<u8>(random());
  for (size_t k = 0; k < count; ++k) {
    switch (random() % 5) {
      case 0:  // resize
        // One case in five resizes to 500 through 6499 bytes, and any bytes added all get one
        // random value.
        state.resize(500 + random() % 6000, static_cast<u8>(random()));
        break;
      case 1:  // a burst
        // Positions can repeat, and a second XOR with 0x5A at the same place undoes the first.
        for (int i = 0; i < 400 && !state.empty(); ++i) state[random() % state.size()] ^= 0x5A;
        break;
      default:  // a few bytes
        for (int i = 0; i < 3 && !state.empty(); ++i)
          state[random() % state.size()] = static_cast<u8>(random());
        break;
    }
    states.push_back(state);
  }
  return states;
}

// Pushing 700 states into room for 300, with a key frame every 25 and a 400,000-byte budget, makes
// both limits drop old snapshots; cycle k * 100 lets cycle / 100 find each snapshot's source state
// again.
TEST(RewindHistory, RandomStatesRebuildExactlyThroughLimitsAndCuts) {
  const std::vector<Bytes> states = randomStates(700, 1234);
  RewindHistory history(300);
  history.keyInterval = 25;
  history.byteBudget = 400'000;
  for (size_t k = 0; k < states.size(); ++k) {
    history.pushState(k * 100, k, states[k]);
    ASSERT_LE(history.size(), 300u);
    ASSERT_TRUE(history.snapshots.front().keyFrame) << "the oldest snapshot is always whole";
  }
  u64 bytes = 0;
  for (size_t i = 0; i < history.size(); ++i) {
    const RewindSnapshot& s = history.snapshots[i];
    bytes += s.data.size();
    Bytes rebuilt;
    ASSERT_TRUE(history.rebuildState(i, rebuilt));
    ASSERT_EQ(rebuilt, states[s.cycle / 100]) << "snapshot " << i;
  }
  EXPECT_EQ(history.totalBytes, bytes);
  EXPECT_LE(history.totalBytes, history.byteBudget);
  EXPECT_GT(history.snapshots.front().cycle, 0u) << "the limits dropped the oldest";

  // Cutting the future off and pushing again continues from the right base.
  const u64 cutAt = history.snapshots[history.size() / 2].cycle;
  history.discardFrom(cutAt);
  EXPECT_LT(history.snapshots.back().cycle, cutAt);
  history.truncate(history.size() - 3);
  const std::vector<Bytes> more = randomStates(60, 99);
  // The new cycles run from cutAt to cutAt + 59; they are above every cycle kept, and cycle -
  // cutAt indexes more.
  for (size_t k = 0; k < more.size(); ++k) history.pushState(cutAt + k, 0, more[k]);
  for (size_t i = 0; i < history.size(); ++i) {
    const RewindSnapshot& s = history.snapshots[i];
    Bytes rebuilt;
    ASSERT_TRUE(history.rebuildState(i, rebuilt));
    ASSERT_EQ(rebuilt, s.cycle >= cutAt ? more[s.cycle - cutAt] : states[s.cycle / 100]) << "snapshot " << i;
  }
}

std::vector<bool> keyFrames(const RewindHistory& history) {
  std::vector<bool> keys;
  for (const RewindSnapshot& s : history.snapshots) keys.push_back(s.keyFrame);
  return keys;
}

// A capacity of 0 is raised to 1; with 121 equal states, only snapshots 0 and 120 are key frames,
// so each key frame here heads a group of 120.
TEST(RewindHistory, KeyFramesAndTheCountLimit) {
  EXPECT_EQ(RewindHistory(0).capacity, 1u);

  RewindHistory history(1800);
  const Bytes state(64, 7);
  for (u64 k = 0; k < 121; ++k) history.pushState(k, 0, state);
  const std::vector<bool> keys = keyFrames(history);
  for (size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(keys[k], k == 0 || k == 120) << "snapshot " << k;
  EXPECT_EQ(history.deltasSinceKey, 0u);

  for (u64 k = 121; k < 1800; ++k) history.pushState(k, 0, state);
  EXPECT_EQ(history.size(), 1800u);
  // 1801 minus the dropped group of 120 leaves 1681, which now starts at the key frame for cycle
  // 120.
  history.pushState(1800, 0, state);  // the 1,801st: the oldest group of 120 goes at once
  EXPECT_EQ(history.size(), 1681u);
  EXPECT_EQ(history.snapshots.front().cycle, 120u);
  EXPECT_TRUE(history.snapshots.front().keyFrame);
}

// The key frame takes 100 bytes and each one-byte delta takes 8 header bytes plus 1 payload byte,
// so a third push makes 118 against a budget of 117; with no second key frame, snapshot 1 is made
// whole and snapshot 0 is dropped, which leaves 100 + 9 = 109.
TEST(RewindHistory, AByteBudgetWithoutASecondKeyFrameFoldsTheOldestDelta) {
  RewindHistory history(10);
  Bytes state(100, 0);
  history.pushState(0, 0, state);
  state[3] = 1;
  history.pushState(1, 0, state);  // a 9-byte delta
  history.byteBudget = 100 + 9 + 9 - 1;
  state[4] = 1;
  history.pushState(2, 0, state);  // over the budget: snapshot 1 becomes whole, snapshot 0 goes
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history.snapshots[0].cycle, 1u);
  EXPECT_TRUE(history.snapshots[0].keyFrame);
  EXPECT_EQ(history.totalBytes, 109u);
  Bytes rebuilt;
  ASSERT_TRUE(history.rebuildState(1, rebuilt));
  EXPECT_EQ(rebuilt, state);
}

// Ten states at cycles 0 to 90, each filled with its index k; the base always follows the newest
// kept snapshot, and deltasSinceKey counts the deltas after key frame 0.
TEST(RewindHistory, DiscardingAndCuttingRebaseTheNextDelta) {
  RewindHistory history(100);
  for (u64 k = 0; k < 10; ++k) history.pushState(k * 10, 0, Bytes(50, static_cast<u8>(k)));
  history.discardFrom(45);  // keeps cycles 0-40
  EXPECT_EQ(history.size(), 5u);
  EXPECT_EQ(history.base, Bytes(50, 4));
  EXPECT_EQ(history.deltasSinceKey, 4u);
  history.truncate(1);
  EXPECT_EQ(history.size(), 2u);
  EXPECT_EQ(history.base, Bytes(50, 1));
  history.truncate(5);  // past the end: nothing
  EXPECT_EQ(history.size(), 2u);
  history.discardFrom(0);  // nothing older: everything goes
  EXPECT_TRUE(history.empty());
  EXPECT_EQ(history.totalBytes, 0u);
  EXPECT_TRUE(history.base.empty());
}

}  // namespace
