// `make demo` as a user sees it: the sample the README shows is what any
// machine prints, with or without a sound device, and the commands it prints
// give that output when typed.

#include <gtest/gtest.h>

#include <string>

#include "support/RunProgram.h"

namespace {

using qelp::test::ProgramResult;
using qelp::test::runProgram;

TEST(DemoScript, RunsWithoutASoundDeviceAndSaysSo) {
  qelp::test::RunOptions options;
  // A driver no machine has: a run that opened a device would warn.
  options.setEnv["SDL_AUDIODRIVER"] = "no-such-driver";
  options.unsetEnv = {"QELP_LOG"};
  const ProgramResult demo = runProgram(QELP_E2E_DEMO_SCRIPT, {QELP_E2E_BUILD_DIR}, options);
  ASSERT_EQ(demo.exitCode, 0) << demo.out << demo.err;
  EXPECT_EQ(demo.err.find("[WARN]"), std::string::npos) << demo.err;
  const std::string rom = std::string(QELP_E2E_BUILD_DIR) + "/tools/fixture-rom/fixture-iiplus-own.rom";
  EXPECT_TRUE(demo.out.starts_with("$ SDL_AUDIODRIVER=dummy qelp_headless --rom " + rom)) << demo.out;
  EXPECT_NE(demo.out.find("\nHELLO FROM A CC65 PROGRAM\nRUNNING HEADLESS ON QELP\n"), std::string::npos)
      << demo.out;
  EXPECT_NE(demo.out.find("\n$ SDL_AUDIODRIVER=dummy qelp_headless --rom " + rom), std::string::npos)
      << demo.out;
  EXPECT_TRUE(demo.out.ends_with("exit status: 0\n")) << demo.out;
}

}  // namespace
