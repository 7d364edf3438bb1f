#include "video/VideoRenderer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "video/ColourTables.h"
#include "video/VideoAddressing.h"

namespace {

using State = Memory::DisplayState;

constexpr u32 black = 0xFF000000u;
constexpr u32 white = 0xFFFFFFFFu;
constexpr u64 frameCycles = 17030;

State textState() {
  State s;
  s.text = 1;
  return s;
}

State hiresState() {
  State s;
  s.hires = 1;
  return s;
}

class RendererTest : public ::testing::Test {
 protected:
  std::unique_ptr<Memory> memory = std::make_unique<Memory>();
  std::unique_ptr<VideoRenderer> renderer = std::make_unique<VideoRenderer>();
  u64 frame = 300;

  void SetUp() override {
    for (auto* ram : {&memory->mainRam, &memory->auxRam}) {
      std::fill(ram->begin() + 0x0400, ram->begin() + 0x0C00, 0xA0);
      std::fill(ram->begin() + 0x2000, ram->begin() + 0x6000, 0x00);
    }
    atFrame(frame);
  }

  void atFrame(u64 f) {
    frame = f;
    memory->cycleCounter = f * frameCycles + 100;
  }
  u64 finishedFrameStart() const { return (frame - 1) * frameCycles; }

  void iie() {
    memory->setIIeMode(true);
    renderer->auxRamSource = memory->auxRam.data();
  }

  // The finished frame began in `start` and changed its switches by `events`
  // (line, horizontal position, id, value); the live state is where it ended.
  struct Change {
    int line, position;
    u8 id, value;
  };
  void show(State start, std::vector<Change> changes = {}) {
    std::vector<DisplayEvent> events;
    State live = start;
    for (const Change& c : changes) {
      DisplayEvent e;
      e.cycle = finishedFrameStart() + static_cast<u64>(c.line) * 65 + static_cast<u64>(c.position);
      e.line = static_cast<u16>(std::min(c.line, 192));
      e.switchId = c.id;
      e.value = c.value;
      events.push_back(e);
      live.set(c.id, c.value);
    }
    memory->finishedFrameStartState = start;
    memory->frameStartState = live;
    memory->displayState = live;
    memory->finishedEvents = events;
  }

  void fillHires(u16 base, u8 even, u8 odd) {
    for (int line = 0; line < 192; ++line) {
      for (int c = 0; c < 40; ++c)
        memory->mainRam[hiresLineAddress(line, base == 0x4000) + c] = c % 2 ? odd : even;
    }
  }

  void render() { renderer->render(*memory); }
  u32 at(int x, int y) { return renderer->pixels()[y * renderer->outputWidth() + x]; }
  bool allPixels(u32 value) {
    const u32* p = renderer->pixels();
    return std::all_of(p, p + renderer->outputWidth() * 192, [value](u32 v) { return v == value; });
  }
};

TEST_F(RendererTest, HiresSolidScreens) {
  show(hiresState());
  render();
  EXPECT_EQ(renderer->outputWidth(), 280);
  EXPECT_TRUE(allPixels(black));
  fillHires(0x2000, 0x7F, 0x7F);
  render();
  EXPECT_TRUE(allPixels(white));
}

TEST_F(RendererTest, HiresBytePairs) {
  show(hiresState());
  const std::pair<u8, u8> pairs[] = {{0x2A, 0x55}, {0x55, 0x2A}, {0xAA, 0xD5}, {0xD5, 0xAA}};
  const int expected[] = {12, 3, 9, 6};
  for (int i = 0; i < 4; ++i) {
    fillHires(0x2000, pairs[i].first, pairs[i].second);
    render();
    EXPECT_EQ(at(140, 100), palette16[expected[i]]) << i;
    EXPECT_EQ(at(20, 191), palette16[expected[i]]) << i;
  }
}

TEST_F(RendererTest, LoResNibbles) {
  State lores;
  show(lores);
  memory->mainRam[0x0400] = 0x1C;
  render();
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 7; ++x) EXPECT_EQ(at(x, y), palette16[y < 4 ? 12 : 1]) << x << "," << y;
    EXPECT_EQ(at(7, y), palette16[y < 4 ? 0 : 10]);  // $A0 next door: black over grey
  }
}

TEST_F(RendererTest, DoubleLoResAuxNibbleIsRotated) {
  iie();
  State dlores;
  dlores.col80 = 1;
  dlores.doubleHires = 1;
  show(dlores);
  memory->mainRam[0x0400] = 0x01;
  memory->auxRam[0x0400] = 0x01;
  render();
  EXPECT_EQ(renderer->outputWidth(), 560);
  for (int x = 0; x < 7; ++x) EXPECT_EQ(at(x, 0), palette16[2]) << x;
  for (int x = 7; x < 14; ++x) EXPECT_EQ(at(x, 0), palette16[1]) << x;
}

TEST_F(RendererTest, TextWidths) {
  show(textState());
  render();
  EXPECT_EQ(renderer->outputWidth(), 280);
  EXPECT_TRUE(allPixels(black));  // a screen of $A0

  memory->mainRam[0x0400] = 0x20;  // inverse space: a solid cell
  render();
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 7; ++x) EXPECT_EQ(at(x, y), white);
  }
  EXPECT_EQ(at(7, 0), black);

  // 80COL on a II or II+ changes nothing.
  State eighty = textState();
  eighty.col80 = 1;
  show(eighty);
  render();
  EXPECT_EQ(renderer->outputWidth(), 280);

  // On the //e it is 560 wide with the aux character first.
  iie();
  show(eighty);
  memory->mainRam[0x0400] = 0xA0;
  memory->auxRam[0x0400] = 0x20;
  render();
  EXPECT_EQ(renderer->outputWidth(), 560);
  EXPECT_FALSE(renderer->cardDisplayActive);
  EXPECT_EQ(at(0, 0), white);
  EXPECT_EQ(at(6, 7), white);
  EXPECT_EQ(at(7, 0), black);
}

TEST_F(RendererTest, MixedModeWith80ColOnTheIIe) {
  iie();
  State mixed;
  mixed.mixed = 1;
  mixed.col80 = 1;
  show(mixed);
  memory->mainRam[0x0400] = 0x1C;  // lo-res block row 0
  memory->auxRam[0x0650] = 0x20;   // row 20, first (aux) character: a solid cell
  render();
  ASSERT_EQ(renderer->outputWidth(), 560);
  for (int x = 0; x < 14; ++x) EXPECT_EQ(at(x, 0), palette16[12]) << x;  // 40-column graphics doubled
  for (int x = 0; x < 7; ++x) EXPECT_EQ(at(x, 160), white) << x;         // 80-column text
  EXPECT_EQ(at(7, 160), black);
}

TEST_F(RendererTest, HiresDelayInTheDotStream) {
  renderer->mode = static_cast<i32>(RenderMode::compositeFiltered);
  show(hiresState());
  memory->mainRam[0x2000] = 0x81;
  memory->mainRam[0x2001] = 0x00;
  render();
  const u8* dots = renderer->dotBuffer.data();
  EXPECT_EQ(dots[0], 0x00);
  EXPECT_EQ(dots[1], 0xFF);
  EXPECT_EQ(dots[2], 0xFF);
  for (int x = 3; x < 28; ++x) EXPECT_EQ(dots[x], 0x00) << x;
  EXPECT_TRUE(renderer->dotsValid);
}

TEST_F(RendererTest, PageFlipMidFrame) {
  fillHires(0x4000, 0x7F, 0x7F);  // page 2 white, page 1 black
  show(hiresState(), {{100, 40, 2, 1}});
  render();
  EXPECT_EQ(at(0, 0), white);  // flipped once: the new page on every line
  EXPECT_EQ(at(279, 191), white);

  show(hiresState(), {{100, 34, 2, 1}, {150, 44, 2, 0}});
  render();
  EXPECT_EQ(at(0, 99), black);
  EXPECT_EQ(at(69, 100), black);  // column 9
  EXPECT_EQ(at(71, 100), white);  // column 10 on
  EXPECT_EQ(at(0, 120), white);
  EXPECT_EQ(at(139, 150), white);  // column 19
  EXPECT_EQ(at(141, 150), black);
  EXPECT_EQ(at(0, 151), black);
}

TEST_F(RendererTest, ColourKillerAfterTextAtTheTopOfTheFrame) {
  fillHires(0x2000, 0x2A, 0x55);  // green
  show(hiresState(), {{0, 2, 0, 1}, {172, 10, 0, 0}});
  render();
  ASSERT_EQ(renderer->outputWidth(), 560);
  EXPECT_EQ(at(100, 100), black);  // text of $A0
  // Lines 172-183: colour killed, the dots themselves in white on black.
  const u8* dots = renderer->dotBuffer.data();
  for (int y = 172; y < 184; ++y) {
    for (int x = 0; x < 560; ++x) ASSERT_EQ(at(x, y), dots[y * 560 + x] ? white : black) << x << "," << y;
  }
  EXPECT_EQ(at(282, 175), white);  // $2A lights dots 2-3 of its column
  for (int y = 184; y < 192; ++y) EXPECT_EQ(at(280, y), palette16[12]) << y;

  // Off at line 100: the energy left from the graphics lines keeps colour on.
  show(hiresState(), {{0, 2, 0, 1}, {100, 10, 0, 0}});
  render();
  for (int y = 100; y < 192; ++y) EXPECT_EQ(at(140, y), palette16[12]) << y;
}

TEST_F(RendererTest, GreenPhosphorFades) {
  renderer->mode = static_cast<i32>(RenderMode::monoGreen);
  show(hiresState());
  fillHires(0x2000, 0x7F, 0x7F);
  render();
  EXPECT_EQ(at(10, 10), 0xFF33FF33u);
  fillHires(0x2000, 0x00, 0x00);
  atFrame(frame + 1);
  render();
  EXPECT_EQ(at(10, 10), 0xFF2BD82Bu);  // level 216: red 43, green 216, blue 43
  atFrame(frame + 2);
  render();
  EXPECT_EQ(renderer->persistenceBuffer[10 * 560 + 10], 156);
}

TEST_F(RendererTest, FramesElapsedAndFlashPhase) {
  show(textState());
  render();
  EXPECT_EQ(renderer->framesElapsed, 8);
  render();
  EXPECT_EQ(renderer->framesElapsed, 0);
  atFrame(frame + 3);
  render();
  EXPECT_EQ(renderer->framesElapsed, 3);

  // II: a quarter second of video time; //e: every 16 frames.
  memory->cycleCounter = 255681 - 1;
  render();
  EXPECT_EQ(renderer->flashPhase, 0);
  memory->cycleCounter = 255681;
  render();
  EXPECT_EQ(renderer->flashPhase, 1);
  iie();
  atFrame(15);
  render();
  EXPECT_EQ(renderer->flashPhase, 0);
  atFrame(16);
  render();
  EXPECT_EQ(renderer->flashPhase, 1);
}

TEST_F(RendererTest, FlashingTextFollowsThePhase) {
  iie();
  show(textState());
  memory->mainRam[0x0400] = 0x60;  // flashing space
  atFrame(16);                     // phase 1: normal
  render();
  EXPECT_EQ(at(3, 3), black);
  atFrame(32);  // phase 0: inverse
  render();
  EXPECT_EQ(at(3, 3), white);
}

TEST_F(RendererTest, UnchangedTextScreenIsNotRedrawn) {
  show(textState());
  render();
  renderer->pixels280[0] = 0x12345678;  // stands for the previous picture
  render();
  EXPECT_EQ(renderer->pixels280[0], 0x12345678u);
  memory->mainRam[0x0400] = 0x20;
  render();
  EXPECT_EQ(renderer->pixels280[0], white);
}

TEST_F(RendererTest, ColourVariantChangeRecomputesCachedLines) {
  for (int i = 0; i < 8; ++i) memory->mainRam[0x2000 + i] = static_cast<u8>(0x13 * i + 0x21);
  show(hiresState());
  render();
  renderer->mode = static_cast<i32>(RenderMode::colourNibble);
  render();
  VideoRenderer fresh;
  fresh.mode = renderer->mode;
  fresh.render(*memory);
  for (int x = 0; x < 280; ++x) ASSERT_EQ(at(x, 0), fresh.pixels()[x]) << x;
}

TEST_F(RendererTest, CompositeAndNtscModesDecodeTheDots) {
  for (RenderMode mode : {RenderMode::compositeFilteredTextSharp, RenderMode::ntscTable}) {
    renderer->mode = static_cast<i32>(mode);
    show(hiresState());
    fillHires(0x2000, 0x7F, 0x7F);
    render();
    ASSERT_EQ(renderer->outputWidth(), 560) << int(mode);
    for (int x = 20; x < 540; x += 7) EXPECT_EQ(at(x, 100), white) << int(mode) << " x " << x;
    fillHires(0x2000, 0x00, 0x00);
    render();
    EXPECT_TRUE(allPixels(black)) << int(mode);
  }
}

TEST_F(RendererTest, CompositeModeLeavesTheMixedTextWindowToTheDirectPath) {
  renderer->mode = static_cast<i32>(RenderMode::compositeFiltered);
  State mixed = hiresState();
  mixed.mixed = 1;
  show(mixed);
  fillHires(0x2000, 0x7F, 0x7F);
  memory->mainRam[0x0650] = 0x20;  // row 20: an inverse space
  render();
  EXPECT_TRUE(renderer->mixedTextDeferred);
  const u8* dots = renderer->dotBuffer.data();
  EXPECT_TRUE(std::all_of(dots + 160 * 560, dots + 192 * 560, [](u8 d) { return d == 0; }));
  ASSERT_EQ(renderer->outputWidth(), 560);
  EXPECT_EQ(at(280, 100), white);  // filtered graphics
  EXPECT_EQ(at(0, 160), white);    // the text window, drawn directly and doubled
  EXPECT_EQ(at(14, 160), black);
}

TEST_F(RendererTest, RgbCardShowsDoubleHiresIn140Columns) {
  iie();
  RgbCardModel card;
  card.kind = 3;
  card.currentMode = 3;
  renderer->rgbCardModel = &card;
  renderer->mode = static_cast<i32>(RenderMode::rgbCard);
  State dhires = hiresState();
  dhires.col80 = 1;
  dhires.doubleHires = 1;
  show(dhires);
  // One lit dot in every 4: the 4-dot group value 1, shown as colour 2.
  for (int line = 0; line < 192; ++line) {
    const u16 address = hiresLineAddress(line, false);
    for (int column = 0; column < 40; ++column) {
      u8 aux = 0, main = 0;
      for (int k = 0; k < 7; ++k) {
        if ((14 * column + k) % 4 == 0) aux = static_cast<u8>(aux | 1u << k);
        if ((14 * column + 7 + k) % 4 == 0) main = static_cast<u8>(main | 1u << k);
      }
      memory->auxRam[address + column] = aux;
      memory->mainRam[address + column] = main;
    }
  }
  render();
  ASSERT_EQ(renderer->outputWidth(), 560);
  for (int x = 0; x < 560; x += 13) EXPECT_EQ(at(x, 50), rgbPaletteA[2]) << x;
}

// The finished frame's video-memory writes, as the frame write log holds them.
class FrameWriteReplayTest : public RendererTest {
 protected:
  void logWrite(int line, int position, u16 address, u8 newValue) {
    FrameWrite write;
    write.cycle = finishedFrameStart() + static_cast<u64>(line) * 65 + static_cast<u64>(position);
    write.address = address;
    write.oldValue = memory->mainRam[address];
    write.newValue = newValue;
    memory->frameWriteLog.push_back(write);
    memory->mainRam[address] = newValue;
  }
  void SetUp() override {
    RendererTest::SetUp();
    memory->frameWriteLogActive = 1;
    memory->frameWriteLogFrameStart = finishedFrameStart();
    memory->frameWriteLogValidFrom = 0;
  }
};

TEST_F(FrameWriteReplayTest, WritesShowFromTheLineTheBeamWasOn) {
  show(hiresState());
  // While the beam drew line 100 the guest filled a byte on line 50 (already
  // drawn) and one on line 150 (still to come).
  logWrite(100, 30, hiresLineAddress(50, false) + 5, 0x7F);
  logWrite(100, 31, hiresLineAddress(150, false) + 5, 0x7F);
  const std::vector<u8> before(memory->mainRam.begin(), memory->mainRam.end());
  render();
  EXPECT_EQ(at(37, 50), black);
  EXPECT_EQ(at(37, 150), white);
  const std::vector<u8> after(memory->mainRam.begin(), memory->mainRam.end());
  EXPECT_EQ(before, after);
  EXPECT_FALSE(memory->frameWriteReplayActive);
  EXPECT_FALSE(renderer->lineCallback);
  EXPECT_TRUE(renderer->bandBoundaries.empty());
}

TEST_F(FrameWriteReplayTest, WithSwitchEventsTheWritesStillReplay) {
  show(hiresState(), {{20, 40, 0, 0}});  // a TEXT event that changes nothing
  logWrite(100, 30, hiresLineAddress(50, false) + 5, 0x7F);
  logWrite(100, 31, hiresLineAddress(150, false) + 5, 0x7F);
  const std::vector<u8> before(memory->mainRam.begin(), memory->mainRam.end());
  const std::vector<FrameWrite> log = memory->frameWriteLog;
  // The direct path, and the dot pass of the composite and NTSC modes,
  // both walk the replay; RAM is the present again after each.
  for (RenderMode mode :
       {RenderMode::colourPatternA, RenderMode::compositeFilteredTextSharp, RenderMode::ntscTable}) {
    renderer->mode = static_cast<i32>(mode);
    memory->frameWriteLog = log;
    render();
    const int x = renderer->outputWidth() == 560 ? 77 : 37;  // inside byte column 5
    EXPECT_EQ(at(x, 50), black) << int(mode);
    EXPECT_GT((at(x, 150) >> 8) & 0xFF, 150u)
        << int(mode);  // lit (the NTSC decode blends with the line above)
    EXPECT_EQ(before, std::vector<u8>(memory->mainRam.begin(), memory->mainRam.end())) << int(mode);
  }
}

TEST_F(FrameWriteReplayTest, InconsistentLogDrawsThePresent) {
  show(hiresState());
  logWrite(100, 30, hiresLineAddress(50, false) + 5, 0x7F);
  memory->mainRam[hiresLineAddress(50, false) + 5] = 0x7E;  // a store the log missed
  const std::vector<u8> before(memory->mainRam.begin(), memory->mainRam.end());
  render();
  EXPECT_EQ(at(37, 50), white);
  EXPECT_EQ(before, std::vector<u8>(memory->mainRam.begin(), memory->mainRam.end()));
}

// A machine stopped inside a frame: the next frame shows every store and
// the switches as they stand, with nothing of the finished frame replayed.
TEST_F(FrameWriteReplayTest, TheNextFrameShowsEveryWriteWithThePresentSwitches) {
  fillHires(0x2000, 0x7F, 0x7F);  // hi-res page 1 white, text page blank
  State textOverHires = textState();
  textOverHires.hires = 1;
  show(textOverHires, {{100, 40, 0, 0}});  // TEXT off in mid-frame
  logWrite(120, 30, 0x0400, 0x20);         // an inverse space on text row 0, drawn before
  const std::vector<u8> before(memory->mainRam.begin(), memory->mainRam.end());
  const std::vector<FrameWrite> log = memory->frameWriteLog;

  render();
  EXPECT_EQ(at(0, 50), black);  // text down to line 100, without the late store
  EXPECT_EQ(at(0, 150), white);

  memory->frameWriteLog = log;
  renderer->renderNextFrame(*memory);
  EXPECT_EQ(at(0, 0), white);  // hi-res on every line
  EXPECT_EQ(at(0, 50), white);
  EXPECT_EQ(before, std::vector<u8>(memory->mainRam.begin(), memory->mainRam.end()));
  EXPECT_EQ(memory->frameWriteLog.size(), log.size());  // the log is left for the next render
  EXPECT_FALSE(memory->frameWriteReplayActive);

  show(textState());
  renderer->renderNextFrame(*memory);
  EXPECT_EQ(at(0, 0), white);  // the store on row 0: an inverse space
  EXPECT_EQ(at(0, 50), black);
}

TEST(VideoRendererBeam, InsideAFrameOnceItHasDrawnItsFirstColumn) {
  struct Case {
    int standard;  // 0 NTSC, 1 PAL
    u64 cycle;
    bool inside;
  };
  const Case cases[] = {
      {0, 17030 * 5, false},        {0, 17030 * 5 + 24, false}, {0, 17030 * 5 + 25, true},
      {0, 17030 * 5 + 12480, true}, {0, 17030 * 6 - 1, true},   {0, 17030 * 6 + 3, false},
      {1, 20280 * 5 + 24, false},   {1, 20280 * 5 + 25, true},  {1, 17030 * 6 + 3, true},
  };
  auto memory = std::make_unique<Memory>();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.standard ? "PAL" : "NTSC") << " cycle " << c.cycle);
    memory->videoStandard = c.standard;
    memory->cycleCounter = c.cycle;
    EXPECT_EQ(VideoRenderer::beamInsideFrame(*memory), c.inside);
  }
}

class FakeCardDisplay : public CardDisplay {
 public:
  bool wants = true;
  bool wantsDisplay(bool text, bool) override { return wants && text; }
  int width() override { return 4; }
  int height() override { return 2; }
  void render(u32* pixels, u32 foreground, u32, u64, double) override { pixels[0] = foreground; }
  int status() override { return 7; }
};

TEST_F(RendererTest, CardDisplayTakesTheFrame) {
  FakeCardDisplay card;
  renderer->cardDisplay1 = &card;
  show(textState());
  render();
  EXPECT_TRUE(renderer->cardDisplayActive);
  EXPECT_EQ(renderer->outputWidth(), 4);
  EXPECT_EQ(renderer->outputHeight(), 2);
  EXPECT_EQ(renderer->pixels()[0], white);
  EXPECT_EQ(renderer->cardStatus, 7);
  card.wants = false;
  render();
  EXPECT_FALSE(renderer->cardDisplayActive);
  EXPECT_EQ(renderer->outputWidth(), 280);
}

}  // namespace
