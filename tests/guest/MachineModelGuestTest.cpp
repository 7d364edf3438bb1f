// Guest programs that look at the machine model: the IIc-class ROM view and
// the IIc Plus MIG window on the IIc fixture ROMs, run by qelp_headless with
// the test port, and the No-Slot Clock under the II+ Monitor ROM, run the
// same way in this process so that the host's calendar can be held still.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../core/NoSlotClockTestSupport.h"
#include "frontend/HeadlessMain.h"
#include "support/RunProgram.h"
#include "support/ScopedDataHome.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"
#include "support/UtcTime.h"

namespace {

using qelp::test::binaryDir;

std::string fixtureRom(const char* name) { return (binaryDir() / "tools/fixture-rom" / name).string(); }
std::string guest(const char* name) { return (binaryDir() / "tests/guest" / name).string(); }

qelp::test::ProgramResult runHeadless(const qelp::test::TempDir& scratch,
                                      const std::vector<std::string>& args) {
  qelp::test::RunOptions options;
  options.workDir = scratch.path();
  options.setEnv = {
      {"LOCALAPPDATA", scratch.path().string()}, {"XDG_DATA_HOME", scratch.path().string()}, {"TZ", "UTC"}};
  options.timeoutSeconds = 60;
  return qelp::test::runProgram(qelp::test::headlessBinary(), args, options);
}

TEST(MachineModelGuest, IIcClassRomsKeepTheirInternalRomAndThePlusHasItsMigWindow) {
  struct Case {
    const char* rom;
    int exitCode;
    std::string out;
  };
  const Case cases[] = {
      {"fixture-iic.rom", 0, "INTERNAL ROM KEPT\n"},
      {"fixture-iicplus.rom", 0, "INTERNAL ROM KEPT\nMIG RAM WINDOW WORKS\n"},
      {"fixture-iie-enhanced.rom", 1, "SLOT ROMS SHOW AT $C100\n"},
  };
  for (const Case& c : cases) {
    qelp::test::TempDir scratch;
    const auto result = runHeadless(scratch, {"--iie", "--rom", fixtureRom(c.rom), "--load",
                                              guest("iic-rom-apple2enh.bin"), "--test-port", "7"});
    EXPECT_EQ(result.exitCode, c.exitCode) << c.rom << "\n" << result.err;
    EXPECT_EQ(result.out, c.out) << c.rom;
  }
}

// The No-Slot Clock under the II+ Monitor ROM, run in this process with the
// host's calendar held at Saturday 9 March 2024, 14:05:33 UTC: the guest
// reads that time (hundredths, seconds, minutes, hours, weekday 1 = Sunday,
// date, month, year), sets 23:59:50 on 31 December '99 and reads it back. The
// clock keeps the set time as an offset from the host's, so the weekday read
// back is that date's, a Thursday.
TEST(MachineModelGuest, NoSlotClockIsReadAndSetThroughTheMonitorRom) {
  qelp::test::TempDir scratch;
  const qelp::test::ScopedDataHome home(scratch.path() / "QELP");
  const qelp::test::FixedWallClock host(qelp::test::utcTime(2024, 3, 9, 14, 5, 33));
  std::vector<std::string> args = {
      "qelp_headless", "--rom", fixtureRom("fixture-iiplus-own.rom"), "--load", guest("nsc-clock-apple2.bin"),
      "--test-port",   "7"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  testing::internal::CaptureStdout();
  const int exitCode = qelp::headlessMain(static_cast<int>(args.size()), argv.data());
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(out,
            "00 33 05 14 07 09 03 24\n"
            "00 50 59 23 05 31 12 99\n");
}

}  // namespace
