// Every video mode end to end: a cc65 program draws a known pattern on the
// fixture ROMs, qelp_headless takes the screenshot, and the PPM must equal,
// pixel for pixel, the picture worked out independently in VideoReference.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "VideoReference.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

using qelp::test::headlessBinary;
using qelp::test::ProgramResult;
using qelp::test::runProgram;
using qelp::test::video::colours;
using qelp::test::video::expectedPicture;
using qelp::test::video::guestMemory;
using qelp::test::video::GuestMode;
using qelp::test::video::hex;
using qelp::test::video::Picture;
using qelp::test::video::readPpm;
using qelp::test::video::statisticsLine;

const std::string romDir = QELP_E2E_FIXTURE_ROM_DIR;
const std::string iiplusRom = romDir + "/fixture-iiplus-own.rom";
const std::string iieRom = romDir + "/fixture-iie-enhanced.rom";
const std::string patternProgram = QELP_E2E_VIDEO_PROGRAM;

constexpr std::uint32_t white = 0xFFFFFFFF;
constexpr std::uint32_t black = 0xFF000000;

// A rectangle [x0, x1) x [y0, y1) of one colour that the machine's rules
// give as a worked example; it ties the reference itself to known values.
struct Landmark {
  int x0, y0, x1, y1;
  std::uint32_t colour;
};

struct VideoCase {
  const char* name;
  GuestMode mode;
  bool iie;
  // Frames to run: enough for the program to finish drawing and, for a
  // screen with text, placed so that the run ends in flash phase
  // `flashPhase` with a margin of a few frames either way (the II+ flashes
  // every 255,681 cycles, the //e every 16 frames). -1: no text to flash.
  int frames;
  int flashPhase;
  std::vector<Landmark> landmarks;
};

// Worked examples on the pattern program's screens. Text page byte $0400 is
// $D4: the first lo-res cell is colour 4 over colour 13; in double lo-res its
// aux byte $D4 ^ $A5 = $71 gives nibble 1, drawn a bit earlier as colour 2,
// then the main nibble's colour 4. Codes $20 (inverse space: a white cell)
// and $A0 (normal space: black) sit in column 23 of rows 2 and 3, and $A0
// again in column 18 of row 20, inside the mixed-mode text window. Hi-res
// lines 0, 8, 16 and 24 repeat the byte pairs $2A $55, $55 $2A, $AA $D5 and
// $D5 $AA: colours 12, 3, 9 and 6 away from the line ends.
const std::vector<Landmark> text40Marks = {{161, 16, 168, 24, white}, {161, 24, 168, 32, black}};
const std::vector<Landmark> text80Marks = {{329, 16, 336, 24, white}};  // main character: right half
const std::vector<Landmark> loResMarks = {{0, 0, 7, 4, colours[4]}, {0, 4, 7, 8, colours[13]}};
const std::vector<Landmark> doubleLoResMarks = {{0, 0, 7, 4, colours[2]}, {7, 0, 14, 4, colours[4]}};
const std::vector<Landmark> hiResMarks = {{140, 0, 141, 1, colours[12]},
                                          {140, 8, 141, 9, colours[3]},
                                          {140, 16, 141, 17, colours[9]},
                                          {140, 24, 141, 25, colours[6]}};
// With DHIRES on and 80COL off, bit 7 no longer delays a hi-res byte: $AA
// $D5 looks like $2A $55 and $D5 $AA like $55 $2A.
const std::vector<Landmark> undelayedHiResMarks = {{140, 0, 141, 1, colours[12]},
                                                   {140, 8, 141, 9, colours[3]},
                                                   {140, 16, 141, 17, colours[12]},
                                                   {140, 24, 141, 25, colours[3]}};
const std::vector<Landmark> mixedLoResMarks = {{0, 0, 7, 4, colours[4]}, {126, 160, 133, 168, black}};
const std::vector<Landmark> mixedHiResMarks = {{280, 0, 282, 1, colours[12]}, {280, 8, 282, 9, colours[3]}};

const VideoCase videoCases[] = {
    {"Text40", GuestMode::text40, false, 40, 0, text40Marks},
    {"Text40OnIIe", GuestMode::text40, true, 56, 1, text40Marks},
    {"Text80", GuestMode::text80, true, 40, 0, text80Marks},
    {"LoRes", GuestMode::loRes, false, 40, -1, loResMarks},
    {"HiRes", GuestMode::hiRes, false, 200, -1, hiResMarks},
    {"DoubleHiRes", GuestMode::doubleHiRes, true, 400, -1, {}},
    {"DoubleLoRes", GuestMode::doubleLoRes, true, 40, -1, doubleLoResMarks},
    {"MixedLoResText40", GuestMode::mixedLoResText40, false, 55, 1, mixedLoResMarks},
    {"MixedHiResText80", GuestMode::mixedHiResText80, true, 216, 1, mixedHiResMarks},
    {"LoResWithDoubleHiResOn", GuestMode::loResDoubleHiResOn, true, 40, -1, {}},
    {"HiResWithDoubleHiResOn", GuestMode::hiResDoubleHiResOn, true, 200, -1, undelayedHiResMarks},
};

void PrintTo(const VideoCase& test, std::ostream* out) { *out << test.name; }

class VideoCaptureTest : public ::testing::TestWithParam<VideoCase> {
 protected:
  qelp::test::TempDir dir;
};

TEST_P(VideoCaptureTest, ScreenshotMatchesTheReferencePicture) {
  const VideoCase& test = GetParam();
  const std::filesystem::path modeFile = dir / "mode.bin";
  std::ofstream(modeFile, std::ios::binary) << static_cast<char>(test.mode);
  const std::filesystem::path screenshot = dir / "screen.ppm";

  std::vector<std::string> args = {"--rom", test.iie ? iieRom : iiplusRom};
  if (test.iie) args.push_back("--iie");
  args.insert(args.end(), {"--load", patternProgram, "--load", "0x300:" + modeFile.string(), "--frames",
                           std::to_string(test.frames), "--registers", "--screenshot", screenshot.string()});
  qelp::test::RunOptions options;
  options.workDir = dir.path();
  options.setEnv["LOCALAPPDATA"] = (dir / "appdata").string();
  options.unsetEnv = {"QELP_LOG"};
  const ProgramResult run = runProgram(headlessBinary(), args, options);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_NE(run.err.find("[QELP headless] launched $0803 after "), std::string::npos) << run.err;

  // The flash phase follows from the machine cycles at the end of the run.
  std::smatch cyclesMatch;
  ASSERT_TRUE(std::regex_search(run.out, cyclesMatch, std::regex("CYCLES=(\\d+)"))) << run.out;
  const unsigned long long cycles = std::stoull(cyclesMatch[1]);
  const int flashPhase =
      test.iie ? static_cast<int>((cycles / 17030 >> 4) & 1) : static_cast<int>((cycles / 255681) & 1);
  if (test.flashPhase >= 0) {
    ASSERT_EQ(flashPhase, test.flashPhase)
        << "the run ended after " << cycles
        << " cycles; pick a frame count that gives the intended flash phase";
  }

  std::string error;
  const Picture captured = readPpm(screenshot, error);
  ASSERT_TRUE(error.empty()) << error;
  const Picture expected = expectedPicture(test.mode, guestMemory(test.mode), flashPhase);
  ASSERT_EQ(captured.width, expected.width);
  ASSERT_EQ(captured.height, expected.height);

  const auto difference = qelp::test::video::compare(captured, expected);
  EXPECT_EQ(difference.count, 0u) << "first difference at " << difference.first;
  EXPECT_NE(run.err.find(statisticsLine(expected)), std::string::npos) << run.err;

  for (const Landmark& mark : test.landmarks) {
    for (int y = mark.y0; y < mark.y1; ++y) {
      for (int x = mark.x0; x < mark.x1; ++x) {
        ASSERT_EQ(hex(expected.at(x, y)), hex(mark.colour)) << "reference at (" << x << ", " << y << ")";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, VideoCaptureTest, ::testing::ValuesIn(videoCases),
                         [](const ::testing::TestParamInfo<VideoCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
