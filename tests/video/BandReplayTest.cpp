#include "video/BandReplay.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using State = Memory::DisplayState;

constexpr u64 frameStart = 40 * 17030;  // some frame well after power-on

DisplayEvent event(int line, int position, u8 id, u8 value) {
  DisplayEvent e;
  e.cycle = frameStart + static_cast<u64>(line) * 65 + static_cast<u64>(position);
  e.line = static_cast<u16>(line);
  e.switchId = id;
  e.value = value;
  return e;
}

struct Band {
  State state;
  int first, end, c0, c1;
  u8 rgbMode;
};

std::vector<Band> replay(State start, std::vector<DisplayEvent> events, const LineCallback* lines = nullptr,
                         u8 rgbMode = 3) {
  std::vector<Band> bands;
  replaySwitchChanges(
      start, events, false, rgbMode,
      [&](const State& s, int first, int end, int c0, int c1, u8 mode) {
        bands.push_back({s, first, end, c0, c1, mode});
      },
      lines);
  return bands;
}

TEST(SwitchColumn, EachSwitchLinesUpWithTheBeam) {
  State forty, eighty;
  eighty.col80 = 1;
  struct Case {
    u8 id;
    int position;
    const State& before;
    int column;
  };
  const Case cases[] = {
      {0, 24, forty, 1},
      {1, 24, forty, 1},  // TEXT and MIXED one column later
      {3, 24, forty, 0},
      {2, 30, forty, 6},  // HIRES, PAGE2 at h
      {8, 24, forty, 1},
      {8, 64, forty, 40},  // ALTCHAR at h + 1, capped
      {5, 30, forty, 5},
      {5, 30, eighty, 6},  // DHIRES one earlier without 80COL
      {6, 24, forty, 0},
      {0, 5, forty, 0},  // clamped at the left edge
      {writeLogMarkerId, 40, forty, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(switchColumn(event(10, c.position, c.id, 1), c.before), c.column)
        << int(c.id) << " at " << c.position;
  }
}

TEST(ReplaySwitchChanges, NoEventsIsOneBand) {
  State text;
  text.text = 1;
  const auto bands = replay(text, {});
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_EQ(bands[0].first, 0);
  EXPECT_EQ(bands[0].end, 192);
  EXPECT_EQ(bands[0].c0, 0);
  EXPECT_EQ(bands[0].c1, 40);
  EXPECT_EQ(bands[0].state.text, 1);
}

TEST(ReplaySwitchChanges, OneWayPageFlipShowsTheNewPageWhole) {
  State start;
  start.hires = 1;
  auto bands = replay(start, {event(100, 40, 2, 1), event(120, 40, 2, 1)});
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_EQ(bands[0].state.page2, 1);

  // Set and cleared in one frame: the picture is split where each happens.
  bands = replay(start, {event(100, 34, 2, 1), event(150, 44, 2, 0)});
  ASSERT_EQ(bands.size(), 7u);
  // Lines 0-99 page 1; line 100 page 1 to column 10 then page 2; 101-149
  // page 2; line 150 page 2 to column 20 then page 1; 151-191 page 1.
  EXPECT_EQ(bands[0].end, 100);
  EXPECT_EQ(bands[1].first, 100);
  EXPECT_EQ(bands[1].c1, 10);
  EXPECT_EQ(bands[1].state.page2, 0);
  EXPECT_EQ(bands[2].c0, 10);
  EXPECT_EQ(bands[2].state.page2, 1);
  EXPECT_EQ(bands[3].first, 101);
  EXPECT_EQ(bands[3].end, 150);
  EXPECT_EQ(bands[4].c1, 20);
  EXPECT_EQ(bands[5].c0, 20);
  EXPECT_EQ(bands[5].state.page2, 0);
  EXPECT_EQ(bands[6].first, 151);
  EXPECT_EQ(bands[6].state.page2, 0);

  // With a line callback (write-log replay) the flip stays where it happened.
  int calls = 0;
  const LineCallback callback = [&calls](int) { ++calls; };
  bands = replay(start, {event(100, 40, 2, 1)}, &callback);
  EXPECT_EQ(bands.front().state.page2, 0);
  EXPECT_EQ(bands.back().state.page2, 1);
  EXPECT_EQ(calls, 3);  // runs 0-99, 100, 101-191
}

TEST(ReplaySwitchChanges, TextSplitMidFrame) {
  // TEXT on at the top of the frame, off at line 172.
  State graphics;
  graphics.hires = 1;
  const auto bands = replay(graphics, {event(0, 2, 0, 1), event(172, 10, 0, 0)});
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_EQ(bands[0].state.text, 1);
  EXPECT_EQ(bands[0].end, 172);
  EXPECT_EQ(bands[1].state.text, 0);
  EXPECT_EQ(bands[1].first, 172);
  EXPECT_EQ(bands[1].end, 192);
}

TEST(ReplaySwitchChanges, RunsMergeAcrossAn0AndAn3AndSplitAtMarkers) {
  State start;
  start.text = 1;
  // AN3 and AN0 alone do not split runs (AN0 has no event; AN3 does).
  auto bands = replay(start, {event(50, 10, 6, 1)});
  ASSERT_EQ(bands.size(), 1u);
  // A write-log marker forces a run boundary without a state change.
  bands = replay(start, {event(50, 10, writeLogMarkerId, 0)});
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_EQ(bands[0].end, 50);
  EXPECT_EQ(bands[1].first, 50);
  EXPECT_EQ(bands[1].c0, 0);
  EXPECT_EQ(bands[1].c1, 40);
  // Events below the picture take no part.
  bands = replay(start, {event(192, 10, 0, 0)});
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_EQ(bands[0].state.text, 1);
}

TEST(ReplaySwitchChanges, CardModeShiftsIn80ColWhenDhiresGoesOff) {
  State start;
  start.doubleHires = 1;
  start.col80 = 1;
  const auto bands = replay(start, {event(10, 30, 5, 0)}, nullptr, 1);
  EXPECT_EQ(bands.front().rgbMode, 1);
  EXPECT_EQ(bands.back().rgbMode, 3);  // (1 << 1 | 1) & 3
}

}  // namespace
