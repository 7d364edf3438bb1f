// The cassette end to end: a guest writes a tape (the output flips every
// 256 cycles, 4,000 times) and SDL's disk driver plays what the host device
// hears into a file; numpy finds the 1,997.5 Hz square wave at the
// cassette's level. The run that is heard is an interactive one booting the
// tape from a disk: its device opens before the machine starts and it runs
// in real time, so the tape reaches the device as it is written, and the
// run goes on until the driver has played it, however long the host takes.
// A WAV recording of the same guest holds the speaker and the Mockingboard
// only, so it stays silent.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "HeadlessRunFixture.h"
#include "LoopbackPort.h"

namespace {

using namespace std::chrono_literals;
using qelp::test::ChildProcess;
using qelp::test::fixtureRom;
using qelp::test::ProgramResult;
using qelp::test::readFileBytes;
using qelp::test::readFileText;
using qelp::test::runProgram;

const std::string tapeProgram = QELP_E2E_TAPE_PROGRAM;
constexpr size_t diskBytes = 143'360;
// The tape's 4,000 flips make 3,999 runs of one level; the first few are
// faded in below half the level.
constexpr size_t tapeHalfPeriods = 3'900;

// The half periods of the tape in the driver's file so far: changes of sign
// among the left channel's samples louder than half the tape's 0.22.
size_t playedHalfPeriods(const std::filesystem::path& file) {
  const std::vector<u8> bytes = readFileBytes(file);
  size_t changes = 0;
  int sign = 0;
  for (size_t at = 0; at + 2 * sizeof(float) <= bytes.size(); at += 2 * sizeof(float)) {
    float left = 0.0f;
    std::memcpy(&left, bytes.data() + at, sizeof left);
    if (std::fabs(left) < 0.11f) continue;
    const int now = left > 0 ? 1 : -1;
    if (sign != 0 && now != sign) ++changes;
    sign = now;
  }
  return changes;
}

class CassetteRunTest : public qelp::test::HeadlessRunFixture {
 protected:
  // An interactive run of the tape disk until the driver's file holds the
  // whole tape, then stopped with SIGINT as a user would. The listener port
  // was free when chosen but is not held until the run binds it: a run that
  // finds it taken starts again on another.
  ProgramResult playTape(const std::filesystem::path& played) {
    std::string image = readFileText(QELP_E2E_TAPE_BOOT);
    EXPECT_EQ(image.size(), 256u);
    image.resize(diskBytes, '\0');
    writeFile("tape.dsk", image);
    ProgramResult result;
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::filesystem::remove(played);
      const std::string port = std::to_string(qelp::test::LoopbackPort(false).port);
      ChildProcess run(qelp::test::headlessBinary(),
                       {"--rom", fixtureRom, "--disk", "tape.dsk", "--port", port, "--no-setup"}, dir.path(),
                       options.setEnv, dir / "out.txt", dir / "err.txt");
      const auto deadline = std::chrono::steady_clock::now() + 1min;
      size_t heard = 0;
      while (run.running() && (heard = playedHalfPeriods(played)) < tapeHalfPeriods &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      if (run.running()) ::kill(run.pid, SIGINT);
      const int status = run.runsFor(1min) ? -1 : run.wait();
      result.exitCode = status;
      result.out = readFileText(dir / "out.txt");
      result.err = readFileText(dir / "err.txt");
      if (result.err.find("SSC listener failed (port busy?)") != std::string::npos) continue;
      EXPECT_GE(heard, tapeHalfPeriods) << "the driver played " << heard << " half periods of the tape";
      break;
    }
    return result;
  }
};

TEST_F(CassetteRunTest, ATapeBeingWrittenIsHeardOnTheHostDevice) {
  options.setEnv["SDL_AUDIODRIVER"] = "disk";
  options.setEnv["SDL_DISKAUDIOFILE"] = (dir / "played.raw").string();
  options.setEnv["QELP_LOG"] = "debug";
  const ProgramResult run = playTape(dir / "played.raw");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::smatch rate;
  ASSERT_TRUE(std::regex_search(run.err, rate, std::regex("the device's own rate is ([0-9,]+) Hz")))
      << run.err;
  std::string hertz = rate[1].str();
  std::erase(hertz, ',');

  const ProgramResult analysis =
      runProgram(QELP_NUMPY_PYTHON3, {QELP_E2E_TONE_SCRIPT, (dir / "played.raw").string(), hertz}, options);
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
