// The screenshot of a run that stops while the beam draws a frame. A guest
// writes HELLO on a blank text page long after the beam has passed its row,
// and the run ends in that frame or the next by each of the ways a run ends:
// the picture must show the text page as the next frame shows it, the
// picture of the screen text. A run that ends on a frame's end still shows
// that frame as the beam drew it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "HeadlessRunFixture.h"
#include "VideoReference.h"
#include "support/FileContents.h"

namespace {

using qelp::test::fixtureRom;
using qelp::test::ProgramResult;
using qelp::test::readFileBytes;
using qelp::test::video::compare;
using qelp::test::video::expectedPicture;
using qelp::test::video::GuestMemory;
using qelp::test::video::GuestMode;
using qelp::test::video::Picture;
using qelp::test::video::readPpm;
using qelp::test::video::statisticsLine;

const std::string midFrameProgram = QELP_E2E_MID_FRAME_PROGRAM;
const std::string helloWorldRom = QELP_E2E_HELLO_WORLD_ROM;

constexpr unsigned long long frameCycles = 17030;       // an NTSC frame
constexpr unsigned long long firstColumnCycle = 25;     // the beam meets column 0 of line 0
constexpr unsigned long long rowZeroPassed = 8 * 65;    // the beam has drawn text row 0
constexpr unsigned long long visibleCycles = 192 * 65;  // the beam has drawn every line

// The text page the guests leave: blank, with `text` (capitals and spaces)
// at the top left, as a 40-column text screen shows it.
Picture textScreen(const std::string& text) {
  GuestMemory memory;
  for (unsigned address = 0x0400; address < 0x0800; ++address) memory.main[address] = 0xA0;
  for (std::size_t i = 0; i < text.size(); ++i)
    memory.main[0x0400 + i] = static_cast<std::uint8_t>(text[i] | 0x80);
  return expectedPicture(GuestMode::text40, memory, 0);
}

// "$hhhh" from the little-endian word at `offset` of a file.
std::string wordAt(const std::string& path, std::size_t offset) {
  const std::vector<std::uint8_t> bytes = readFileBytes(path);
  if (bytes.size() < offset + 2) return "(short file)";
  char text[8];
  std::snprintf(text, sizeof text, "$%02X%02X", bytes[offset + 1], bytes[offset]);
  return text;
}

struct Capture {
  ProgramResult result;
  unsigned long long cycles = 0;  // machine cycles at the end (the run starts at power-on)
  Picture picture;
  std::string error;  // why the screenshot could not be read
};

class MidFrameScreenshotTest : public qelp::test::HeadlessRunFixture {
 protected:
  // The guest at $0800 that ends as `ending` says (0 waits, 1 halts).
  std::vector<std::string> guest(char ending) {
    const std::string endingFile = writeFile("ending.bin", std::string(1, ending));
    return {"--rom", fixtureRom, "--load", "0x0800:" + midFrameProgram, "--load", "0x300:" + endingFile};
  }

  Capture capture(std::vector<std::string> args) {
    const std::string screenshot = (dir / "screen.ppm").string();
    args.insert(args.end(), {"--registers", "--screen-text", "--screenshot", screenshot});
    Capture run;
    run.result = headless(args);
    std::smatch cycles;
    if (std::regex_search(run.result.out, cycles, std::regex("CYCLES=(\\d+)")))
      run.cycles = std::stoull(cycles[1]);
    run.picture = readPpm(screenshot, run.error);
    return run;
  }

  // The picture is `expected`, and the statistics line describes it.
  static void expectPicture(const Capture& run, const Picture& expected) {
    ASSERT_TRUE(run.error.empty()) << run.error << "\n" << run.result.err;
    const auto difference = compare(run.picture, expected);
    EXPECT_EQ(difference.count, 0u) << "first difference at " << difference.first;
    EXPECT_NE(run.result.err.find(statisticsLine(run.picture)), std::string::npos) << run.result.err;
  }

  // --screen-text prints `text` as the first row.
  static void expectScreenText(const Capture& run, const std::string& text) {
    EXPECT_NE(run.result.out.find("\n" + text + "\n"), std::string::npos) << run.result.out;
  }
};

TEST_F(MidFrameScreenshotTest, EveryWayOfEndingMidFrameShowsEveryWrite) {
  const std::string written = wordAt(midFrameProgram, 3);
  const Capture reached = capture([&] {
    auto args = guest(0);
    args.insert(args.end(), {"--until", written});
    return args;
  }());
  ASSERT_EQ(reached.result.exitCode, 0) << reached.result.err;
  const unsigned long long writtenAt = reached.cycles;
  ASSERT_GT(writtenAt % frameCycles, rowZeroPassed + 100)
      << "HELLO must be written after the beam passed its row; cycle " << writtenAt;
  ASSERT_LT(writtenAt % frameCycles, visibleCycles)
      << "HELLO must be written inside the picture; cycle " << writtenAt;

  struct Ending {
    const char* name;
    char ending;
    std::vector<std::string> args;
    int exitCode;
  };
  const Ending endings[] = {
      {"test-port exit", 0, {"--test-port", "7"}, 0},
      {"--until", 0, {"--until", written}, 0},
      {"--cycles", 0, {"--cycles", std::to_string(writtenAt + 200)}, 0},
      {"halt", 1, {}, 5},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    std::vector<std::string> args = guest(ending.ending);
    args.insert(args.end(), ending.args.begin(), ending.args.end());
    const Capture run = capture(args);
    EXPECT_EQ(run.result.exitCode, ending.exitCode) << run.result.err;
    EXPECT_GE(run.cycles % frameCycles, rowZeroPassed) << "the run must end mid-frame; cycle " << run.cycles;
    EXPECT_LT(run.cycles, writtenAt + frameCycles) << "the run must end in this frame or the next";
    expectScreenText(run, "HELLO");
    expectPicture(run, textScreen("HELLO"));
  }
}

TEST_F(MidFrameScreenshotTest, ARunEndingOnAFrameEndShowsThatFrameAsTheBeamDrewIt) {
  const std::string written = wordAt(midFrameProgram, 3);
  auto args = guest(0);
  args.insert(args.end(), {"--until", written});
  const unsigned long long writtenAt = capture(args).cycles;
  ASSERT_GT(writtenAt, 0u);

  // The end of the frame HELLO was written in: its row was drawn before.
  const unsigned long long frameEnd = (writtenAt / frameCycles + 1) * frameCycles;
  struct FrameEnd {
    const char* name;
    unsigned long long cycles;
    bool hello;
  };
  const FrameEnd ends[] = {{"the frame of the writes", frameEnd, false},
                           {"the frame after", frameEnd + frameCycles, true}};
  for (const FrameEnd& end : ends) {
    SCOPED_TRACE(end.name);
    args = guest(0);
    args.insert(args.end(), {"--cycles", std::to_string(end.cycles)});
    const Capture run = capture(args);
    EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
    EXPECT_LT(run.cycles % frameCycles, firstColumnCycle)
        << "the run must end on a frame's end; cycle " << run.cycles;
    expectScreenText(run, "HELLO");
    expectPicture(run, textScreen(end.hello ? "HELLO" : ""));
  }
}

// A system ROM writes HELLO inside frame 0 and WORLD in the middle of frame
// 2, after the beam passed their row, then halts; the run goes on to the end
// of the halt's frame unless it stops before.
TEST_F(MidFrameScreenshotTest, StopsInsideFrameZeroAndAHaltCarriedToAFrameEnd) {
  struct Stop {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string text;
    bool frameEnd;  // the run ends on a frame's end, else inside frame 0
  };
  const Stop stops[] = {
      {"--until inside frame 0", {"--until", wordAt(helloWorldRom, 0)}, 0, "HELLO", false},
      {"--cycles inside frame 0", {"--cycles", "9000"}, 0, "HELLO", false},
      {"a halt in frame 2", {}, 5, "HELLO WORLD", true},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.name);
    std::vector<std::string> args = {"--rom", helloWorldRom};
    args.insert(args.end(), stop.args.begin(), stop.args.end());
    const Capture run = capture(args);
    EXPECT_EQ(run.result.exitCode, stop.exitCode) << run.result.err;
    EXPECT_GT(run.cycles, rowZeroPassed) << "the writes must come after the beam passed their row";
    if (stop.frameEnd) {
      EXPECT_LT(run.cycles % frameCycles, firstColumnCycle) << "the run must end on a frame's end";
    } else {
      EXPECT_LT(run.cycles, frameCycles) << "the run must stop inside frame 0";
    }
    expectScreenText(run, stop.text);
    expectPicture(run, textScreen(stop.text));
  }
}

}  // namespace
