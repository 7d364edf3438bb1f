// Guest programs that look at the machine model: the IIc-class ROM view and
// the IIc Plus MIG window on the IIc fixture ROMs, and the No-Slot Clock
// under the II+ Monitor ROM, each run by qelp_headless with the test port.

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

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

// Eight BCD registers printed as hex, as a calendar time in UTC.
struct ClockReading {
  std::time_t seconds = -1;
  int weekday = -1;  // 1 = Sunday
};

ClockReading parseReading(const std::string& line) {
  std::istringstream in(line);
  unsigned bytes[8] = {};
  for (unsigned& byte : bytes) in >> std::hex >> byte;
  if (!in) return {};
  auto bcd = [](unsigned b) { return static_cast<int>((b >> 4) * 10 + (b & 0x0F)); };
  std::time_t now = std::time(nullptr);
  std::tm today{};
  gmtime_r(&now, &today);
  std::tm time{};
  time.tm_sec = bcd(bytes[1]);
  time.tm_min = bcd(bytes[2]);
  time.tm_hour = bcd(bytes[3]);
  time.tm_mday = bcd(bytes[5]);
  time.tm_mon = bcd(bytes[6]) - 1;
  time.tm_year = (today.tm_year + 1900) / 100 * 100 + bcd(bytes[7]) - 1900;
  return {timegm(&time), bcd(bytes[4])};
}

// The first reading is the host's time (as `date -u` shows it under TZ=UTC);
// the second is the time the guest set, a moment later.
TEST(MachineModelGuest, NoSlotClockIsReadAndSetThroughTheMonitorRom) {
  qelp::test::TempDir scratch;
  const std::time_t before = std::time(nullptr);
  const auto result = runHeadless(scratch, {"--rom", fixtureRom("fixture-iiplus-own.rom"), "--load",
                                            guest("nsc-clock-apple2.bin"), "--test-port", "7"});
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(result.exitCode, 0) << result.err;

  std::istringstream lines(result.out);
  std::string first, second;
  ASSERT_TRUE(std::getline(lines, first) && std::getline(lines, second)) << result.out;

  const ClockReading host = parseReading(first);
  EXPECT_GE(host.seconds, before - 2) << first;
  EXPECT_LE(host.seconds, after + 2) << first;
  std::tm hostTime{};
  gmtime_r(&host.seconds, &hostTime);
  EXPECT_EQ(host.weekday, hostTime.tm_wday + 1) << first;

  std::tm set{};
  std::time_t now = std::time(nullptr);
  gmtime_r(&now, &set);
  set = std::tm{};
  set.tm_year = ((1900 + hostTime.tm_year) / 100 * 100 + 99) - 1900;
  set.tm_mon = 11;
  set.tm_mday = 31;
  set.tm_hour = 23;
  set.tm_min = 59;
  set.tm_sec = 50;
  const std::time_t written = timegm(&set);
  const ClockReading guestTime = parseReading(second);
  EXPECT_GE(guestTime.seconds, written) << second;
  EXPECT_LE(guestTime.seconds, written + 2 + (after - before)) << second;
}

}  // namespace
