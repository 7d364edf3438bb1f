// A capture run beside a host audio device that cannot open, as on a
// machine without sound: SDL's ALSA driver over an empty ALSA configuration
// (no device to reach). The device opens in the background, its failure is
// reported once with SDL's reason, every line of the run still reaches
// standard error, and alsa-lib's own diagnostics do not. The guest loops
// until the failure is reported, and a SIGINT ends the run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HeadlessRunFixture.h"

namespace {

using qelp::test::fixtureRom;
using qelp::test::ProgramResult;

class AudioDeviceRunTest : public qelp::test::HeadlessRunFixture {};

TEST_F(AudioDeviceRunTest, ProbingForSoundTakesNothingFromTheRunsOutput) {
  options.setEnv["SDL_AUDIODRIVER"] = "alsa";
  options.setEnv["ALSA_CONFIG_PATH"] = "/dev/null";
  const std::string program = writeFile("loop.bin", std::string("\x4C\x00\x08", 3));  // JMP $0800
  // The run goes on until the device has answered, whenever that is, and the
  // program has been launched: the answer may come first.
  const std::string warning = "[WARN] Audio: cannot open the host audio device (SDL: ALSA: ";
  const std::string launched = "[QELP headless] launched $0800 after ";
  const ProgramResult run = headlessUntilErrorShows(
      {"--rom", fixtureRom, "--load", "0x800:" + program, "--frames", "10000000"}, {warning, launched});
  EXPECT_EQ(run.exitCode, 130) << run.err;
  for (const std::string& line : std::vector<std::string>{
           "[QELP headless] machine: II+ (6502)\n", "[QELP headless] capture: running 10,000,000 frames\n",
           launched, "[QELP headless] interrupted by SIGINT at frame "})
    EXPECT_NE(run.err.find(line), std::string::npos) << line << " is missing from:\n" << run.err;
  EXPECT_EQ(run.err.find("ALSA lib"), std::string::npos) << run.err;
  const size_t first = run.err.find(warning);
  EXPECT_NE(first, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(warning, first + 1), std::string::npos) << run.err;
}

}  // namespace
