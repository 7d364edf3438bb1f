#include "video/ColourBurst.h"

#include <gtest/gtest.h>

namespace {

constexpr u64 frameNtsc = 262 * 65;

// TEXT switched on at the top of the frame and off again at `graphicsFrom`,
// in frame number 5 (cycles are absolute video cycles).
std::vector<SwitchChange> textTopGraphicsFrom(int graphicsFrom) {
  const u64 frame = 5 * frameNtsc;
  return {{frame + 2, 0, 1}, {frame + static_cast<u64>(graphicsFrom) * 65 + 10, 0, 0}};
}

int firstColourLineFrom(const std::vector<LineColourDecision>& lines, int from) {
  for (int line = from; line < 192; ++line) {
    if (lines[line].state == 0) return line;
  }
  return 192;
}

TEST(ColourBurst, RecordsWithoutChanges) {
  auto text = buildLineBurstRecords(true, {}, 262, 0, false);
  EXPECT_TRUE(text.noLineBurst);
  EXPECT_EQ(text.lines[10].burstMask, 0);
  auto mixed = buildLineBurstRecords(false, {}, 262, 0, true);
  EXPECT_TRUE(mixed.allLinesBurst);
  EXPECT_EQ(mixed.lines[159].graphicsLine, 1);
  EXPECT_EQ(mixed.lines[160].graphicsLine, 0);
  EXPECT_EQ(mixed.lines[192].graphicsLine, 1);
  EXPECT_FLOAT_EQ(mixed.lines[0].burstAmplitude, burstResponse(15));
  EXPECT_EQ(burstResponse(0), 0.0f);
}

TEST(ColourBurst, MaskSamplesTextAcrossTheBurstWindow) {
  // TEXT turns off 14 cycles into line 3: the burst samples (cycles 12-15
  // of the line) see text, text, graphics, graphics.
  auto records = buildLineBurstRecords(true, {{3 * 65 + 14, 0, 0}}, 262, 0, false);
  EXPECT_EQ(records.lines[2].burstMask, 0);
  EXPECT_EQ(records.lines[3].burstMask, 0b1100);
  EXPECT_EQ(records.lines[3].burstRuns, 1);
  EXPECT_EQ(records.lines[3].graphicsLine, 0);
  EXPECT_EQ(records.lines[4].burstMask, 15);
  EXPECT_FALSE(records.allLinesBurst || records.noLineBurst);
}

TEST(ColourKiller, NtscEnergyAfterTextTopOfFrame) {
  struct Case {
    int graphicsFrom;     // line where TEXT goes off
    int firstColourLine;  // first line at or after it with colour on
    int killedAbove;      // lines [graphicsFrom - killedAbove, graphicsFrom) killed
  };
  const Case cases[] = {
      // Energy decayed to 0 over the text lines; +8 a line passes 96 only at 184.
      {172, 184, 41},
      // What the graphics lines left (716, the cap) never falls below 60.
      {100, 100, 0},
      // 716 - 5 x 132 = 56 < 60: the killer closes at line 131; by line 139
      // the energy is 16 and needs 11 graphics lines to pass 96. Without
      // the cap it would never close.
      {140, 150, 9},
  };
  for (const Case& c : cases) {
    auto records = buildLineBurstRecords(false, textTopGraphicsFrom(c.graphicsFrom), 262, 0, false);
    auto lines = colourKillerLines(records, false);
    ASSERT_EQ(lines.size(), 192u);
    EXPECT_EQ(firstColourLineFrom(lines, c.graphicsFrom), c.firstColourLine) << c.graphicsFrom;
    for (int line = c.graphicsFrom - c.killedAbove; line < c.firstColourLine; ++line) {
      EXPECT_EQ(lines[line].state, 1) << c.graphicsFrom << " line " << line;
      EXPECT_EQ(lines[line].gain, 0.0f);
    }
    if (c.graphicsFrom - c.killedAbove > 0) {
      EXPECT_EQ(lines[c.graphicsFrom - c.killedAbove - 1].state, 0) << c.graphicsFrom;
    }
    for (int line = c.firstColourLine; line < 192; ++line) EXPECT_EQ(lines[line].state, 0) << line;
  }
}

TEST(ColourKiller, UniformFrames) {
  auto burst = colourKillerLines(buildLineBurstRecords(false, {}, 262, 0, false), false);
  EXPECT_EQ(burst[100].state, 0);
  EXPECT_EQ(burst[100].gain, 1.0f);
  for (bool pal : {false, true}) {
    auto text = colourKillerLines(buildLineBurstRecords(true, {}, pal ? 312 : 262, 0, false), pal);
    EXPECT_EQ(text[0].state, 1);
    EXPECT_EQ(text[0].sign, 0);
  }
}

TEST(PalBurstLock, SignFlipsOnEvenRunsAndBackOnNegativeLevel) {
  PalBurstLock lock;
  LineBurstRecord none;  // no burst: zero runs
  lock.step(none);
  EXPECT_EQ(lock.sign, -1);
  // A full burst against the expected sign drives the level below -0.06,
  // which flips the sign back and the level positive.
  LineBurstRecord full{15, 1, 1.0f, 1};
  lock.step(full);
  EXPECT_EQ(lock.sign, 1);
  EXPECT_GT(lock.level, 0.06f);
  EXPECT_TRUE(lock.locked);
}

TEST(PalBurstLock, SteadyBurstFadesColourIn) {
  // The PAL burst alternates phase from line to line: one run a line keeps
  // the detector's sign; gain opens after the ramp passes 0.75.
  LineBurstRecords records;
  records.lines.assign(312, LineBurstRecord{15, 1, 0.5f, 1});
  records.lines[0].burstRuns = 2;  // one line with a different shape keeps it from being "all burst"
  auto lines = colourKillerLines(records, true);
  EXPECT_EQ(lines[100].state, 0);
  EXPECT_FLOAT_EQ(lines[100].gain, 1.0f);
}

TEST(RescaleSaturation, ZeroGivesGreyAndOneKeepsColour) {
  const u32 orange = 0xFF006FE6;
  const u32 grey = rescaleSaturation(orange, 0.0f, 1.0f);
  EXPECT_EQ(grey & 0xFF, (grey >> 8) & 0xFF);
  EXPECT_EQ(grey & 0xFF, (grey >> 16) & 0xFF);
  const u32 same = rescaleSaturation(orange, 1.0f, 1.0f);
  for (int shift : {0, 8, 16}) EXPECT_NEAR(int((same >> shift) & 0xFF), int((orange >> shift) & 0xFF), 1);
}

}  // namespace
