// A capture run beside a host audio device that cannot open, as on a
// machine without sound: SDL's ALSA driver over an empty ALSA configuration
// (no device to reach). The device opens in the background, its failure is
// reported once with SDL's reason, every line of the run still reaches
// standard error, and alsa-lib's own diagnostics do not.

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
  const std::string program = writeFile("exit.bin", std::string("\xA9\x00\x8D\xF1\xC0", 5));  // exit 0
  const ProgramResult run =
      headless({"--rom", fixtureRom, "--load", "0x800:" + program, "--test-port", "7", "--frames", "600"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  for (const std::string line :
       {"[QELP headless] machine: II+ (6502)\n", "[QELP headless] capture: running 600 frames\n",
        "[QELP headless] launched $0800 after ", "[QELP headless] test port: exit 0 after "})
    EXPECT_NE(run.err.find(line), std::string::npos) << line << " is missing from:\n" << run.err;
  EXPECT_EQ(run.err.find("ALSA lib"), std::string::npos) << run.err;
  const std::string warning = "[WARN] Audio: cannot open the host audio device (SDL: ALSA: ";
  const size_t first = run.err.find(warning);
  // Reported once it has answered, which an empty configuration does at once.
  EXPECT_NE(first, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(warning, first + 1), std::string::npos) << run.err;
}

}  // namespace
