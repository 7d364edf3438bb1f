// Our Z80 guests under qelp_headless: a CP/M program on the SoftCard with our
// minimal CP/M system, the SoftCard's clock against its Z80's T-states, the
// ALS card's map checks and 60 Hz timer, the SoftCard II talking to its 6502
// server, and a Z80 that keeps the bus to itself.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Z80CardGuestSupport.h"
#include "guest/z80/SoftCardIIServerTrace.h"

namespace {

using namespace z80guest;

constexpr long long alsTimerPeriod = 17'045;  // 1,022,727 / 60 Apple cycles

// The lines of `text` that begin with `prefix`, in order.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) found.push_back(line);
  return found;
}

class Z80CardGuest : public ::testing::Test, public Z80CardGuestRun {};

TEST_F(Z80CardGuest, SoftCardRunsACpmProgram) {
  std::vector<std::string> args = {"--softcard", "4", "--test-port", "3"};
  for (const std::string& arg : cpmSystem(guest("hello"))) args.push_back(arg);
  const auto run = headless(args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "HELLO\n");
  EXPECT_NE(run.err.find("[QELP headless] test port: exit 0 after "), std::string::npos) << run.err;
}

// The delay guest's DJNZ loop takes 13 T-states a pass, and the SoftCard's Z80
// runs two T-states per Apple cycle: where the 6502 resumes ($0303) moves by
// half the T-states the passes add.
TEST_F(Z80CardGuest, SoftCardRunsTwoTStatesPerAppleCycle) {
  auto cyclesWith = [this](unsigned char passes) {
    const auto run = headless({"--softcard", "4", "--test-port", "3", "--load", "0x300:" + guest("handover"),
                               "--load", "0x1000:" + guest("delay"), "--load",
                               "0x1002:" + file("count.bin", {passes}), "--until", "0x303"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return reachedAfter(run.err);
  };
  const long long base = cyclesWith(10);
  ASSERT_GT(base, 0);
  EXPECT_EQ(cyclesWith(12) - base, 2 * 13 / 2);
  EXPECT_EQ(cyclesWith(110) - base, 100 * 13 / 2);
}

TEST_F(Z80CardGuest, AlsCardChecksItsMapAndCountsTimerInterrupts) {
  auto args = [this](unsigned char ticks) {
    return std::vector<std::string>{"--als",       "4",
                                    "--test-port", "3",
                                    "--load",      "0x300:" + guest("handover"),
                                    "--load",      "0x9000:" + guest("als-checks"),
                                    "--load",      "0x9003:" + file("ticks.bin", {ticks})};
  };
  const auto checks = headless(args(10));
  EXPECT_EQ(checks.exitCode, 0) << checks.err;
  EXPECT_NE(checks.err.find("test port: exit 0 after "), std::string::npos) << checks.err;
  EXPECT_NE(checks.err.find("(6 assertions passed)"), std::string::npos) << checks.err;

  auto until = [](std::vector<std::string> a) {
    a.insert(a.end(), {"--until", "0x303"});
    return a;
  };
  const long long atOnce = reachedAfter(headless(until(args(0))).err);
  const long long afterTen = reachedAfter(headless(until(args(10))).err);
  ASSERT_GT(atOnce, 0);
  EXPECT_NEAR(afterTen - atOnce, 10 * alsTimerPeriod, alsTimerPeriod);
}

// The same conversation as in the card's own test, here with --trace-bdos:
// the card's BIOS-call trace lines come out on standard error, in order, and
// only when asked for; what the payload prints is the same either way.
TEST_F(Z80CardGuest, SoftCardIIServesItsZ80ThroughTheMailbox) {
  const std::vector<std::string> args = {"--softcard2", "4",      "--test-port",
                                         "3",           "--load", "0x800:" + guest("softcard2-server")};
  std::vector<std::string> traced = args;
  traced.push_back("--trace-bdos");
  std::string printed;
  for (const std::string& line : softCardIIServerOutput) printed += line + "\n";

  const auto plain = headless(args);
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.out, printed);
  EXPECT_EQ(linesStartingWith(plain.err, "SC2 "), std::vector<std::string>{}) << plain.err;

  const auto run = headless(traced);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, printed);
  EXPECT_EQ(linesStartingWith(run.err, "SC2 "), softCardIIServerTrace) << run.err;
  // The fed loader passes the BDOS entry once; an instruction that stalls on
  // the mailbox and runs again is still one instruction to the observer.
  EXPECT_EQ(linesStartingWith(run.err, "BDOS ").size(), 1u) << run.err;
}

// JR $ at the Z80's start: the run still ends on its cycle budget.
TEST_F(Z80CardGuest, ZeroThatKeepsTheBusEndsOnTheBudget) {
  const std::string loop = file("loop.bin", {0x18, 0xFE});
  struct Case {
    const char* card;
    const char* start;  // Apple address of Z80 $0000
  };
  for (const Case& c : {Case{"--softcard", "0x1000:"}, Case{"--als", "0x9000:"}}) {
    SCOPED_TRACE(c.card);
    const auto run = headless({c.card, "4", "--test-port", "3", "--cycles", "300000", "--load",
                               "0x300:" + guest("handover"), "--load", c.start + loop});
    EXPECT_EQ(run.exitCode, 4) << run.err;
    EXPECT_NE(run.err.find("ERROR: the program did not exit through the test port in 300"), std::string::npos)
        << run.err;
  }
}

}  // namespace
