// The cassette end to end: a guest writes a tape (the output flips every
// 256 cycles, 4,000 times) and SDL's disk driver plays what the host device
// hears into a file; numpy finds the 1,997.5 Hz square wave at the
// cassette's level. A
// WAV recording of the same guest holds the speaker and the Mockingboard
// only, so it stays silent.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "HeadlessRunFixture.h"

namespace {

using qelp::test::fixtureRom;
using qelp::test::ProgramResult;
using qelp::test::readFileBytes;
using qelp::test::runProgram;

const std::string tapeProgram = QELP_E2E_TAPE_PROGRAM;

class CassetteRunTest : public qelp::test::HeadlessRunFixture {};

TEST_F(CassetteRunTest, ATapeBeingWrittenIsHeardOnTheHostDevice) {
  options.setEnv["SDL_AUDIODRIVER"] = "disk";
  options.setEnv["SDL_DISKAUDIOFILE"] = (dir / "played.raw").string();
  options.setEnv["QELP_LOG"] = "debug";
  // Capture mode runs unpaced while the driver plays at the device's pace:
  // 200 million cycles give it a fraction of a second to a few seconds of
  // the queued tape.
  const ProgramResult run = headless({"--rom", fixtureRom, "--load", tapeProgram, "--cycles", "200000000"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::smatch rate;
  ASSERT_TRUE(std::regex_search(run.err, rate, std::regex("the device's own rate is ([0-9]+) Hz")))
      << run.err;
  ASSERT_GT(readFileBytes(dir / "played.raw").size(), 8u * 4096) << "the driver played under 4,096 frames";

  const ProgramResult analysis = runProgram(
      QELP_NUMPY_PYTHON3, {QELP_E2E_TONE_SCRIPT, (dir / "played.raw").string(), rate[1].str()}, options);
  ASSERT_EQ(analysis.exitCode, 0) << analysis.err;
  double hz = 0.0;
  double peak = 0.0;
  std::istringstream(analysis.out) >> hz >> peak;
  EXPECT_NEAR(hz, 1022727.0 / 512.0, 1997.5 * 0.02) << analysis.out;
  EXPECT_NEAR(peak, 0.22, 0.01) << analysis.out;
}

TEST_F(CassetteRunTest, AWavRecordingLeavesTheTapeOut) {
  const ProgramResult run =
      headless({"--rom", fixtureRom, "--load", tapeProgram, "--cycles", "2000000", "--wav", "tape.wav"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<u8> wav = readFileBytes(dir / "tape.wav");
  ASSERT_GT(wav.size(), 44u + 4 * 44100);
  for (size_t i = 44; i < wav.size(); ++i) ASSERT_EQ(wav[i], 0) << "byte " << i;
}

}  // namespace
