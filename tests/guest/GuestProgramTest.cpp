// Guest programs built with cc65 run under qelp_headless with the test port:
// their lines on standard output, the outcome line on standard error and the
// exit status, on a II+ with Applesoft (apple2 builds) and on an enhanced
// //e (apple2enh builds).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace {

using qelp::test::binaryDir;

struct Machine {
  const char* name;
  const char* rom;       // in the fixture ROM build folder
  const char* target;    // cl65 target the programs are built for
  const char* testdata;  // test material the ROM needs, or empty
  std::vector<std::string> args;
};

const Machine machines[] = {
    {"IIPlusApplesoft", "fixture-iiplus-applesoft.rom", "apple2", "roms/applesoft/applesoft.bin", {}},
    {"IIeEnhanced", "fixture-iie-enhanced.rom", "apple2enh", "", {"--iie"}},
};

struct GuestCase {
  const char* name;
  const char* program;            // <program>-<target>.bin in this folder's build directory
  std::vector<std::string> args;  // --test-port and anything else beyond --rom and --load
  std::string out;                // standard output, exactly
  int exitCode;
  int passed;  // assertions that held, as the outcome line reports them
  bool exits;  // through the test port; else the run ends on its budget
};

const std::vector<GuestCase>& cases() {
  static const std::vector<GuestCase> all = {
      {"LinesEndedEveryWay",
       "logging",
       {"--test-port", "7"},
       "HELLO FROM THE TEST PORT\nended by LF\nended by CR LF\nended by LF CR\n\nHIGH-BIT TEXT\n\n"
       "last line, no line end\n",
       0,
       0,
       true},
      {"FailedAssertionExits2",
       "assertions",
       {"--test-port", "7"},
       "CHECKING ARITHMETIC\nASSERT #3 FAILED: 2+2=5\n",
       2,
       2,
       true},
      {"ExplicitStatus", "status-7", {"--test-port", "7"}, "EXITING\n", 7, 0, true},
      {"StatusAbove255KeepsItsLowByte", "status-300", {"--test-port", "7"}, "EXITING\n", 300 & 0xFF, 0, true},
      {"NeverExitsEndsOnTheBudget",
       "never-exits",
       {"--test-port", "7", "--frames", "60"},
       "RETURNING WITHOUT AN EXIT STATUS\n",
       4,
       0,
       false},
      {"LongComputationChecksItself",
       "computation",
       {"--test-port", "7"},
       "PRIMES BELOW 8192: 1028\nFIBONACCI(40): 102334155\nSIEVE CRC: 56915\n",
       0,
       3,
       true},
      {"CarelessUseLosesNothing",
       "misuse",
       {"--test-port", "7"},
       std::string(1000, 'x') + "\nNO LINE END\n",
       9,
       0,
       true},
      {"AssemblyMacros", "hello", {"--test-port", "7"}, "HELLO FROM ASSEMBLY\n", 7, 2, true},
      {"AnotherSlot", "hello-slot3", {"--test-port", "3"}, "HELLO FROM ASSEMBLY\n", 7, 2, true},
      {"PortInAnotherSlotThanTheProgramWrites",
       "hello-slot3",
       {"--test-port", "5", "--frames", "30"},
       "",
       4,
       0,
       false},
  };
  return all;
}

// The outcome line standard error must hold, as a regular expression.
std::string outcomeLine(const GuestCase& c) {
  // A count with its digits grouped in threes.
  const std::string count = R"(\d{1,3}(,\d{3})*)";
  if (!c.exits) {
    return R"(ERROR: the program did not exit through the test port in )" + count +
           R"( cycles \(PC=\$[0-9A-F]{4}\))";
  }
  return R"(\[QELP headless\] test port: exit )" + std::to_string(c.exitCode) + " after " + count +
         " cycles, to the end of the frame in which the guest exited at cycle " + count + R"( \()" +
         std::to_string(c.passed) + (c.passed == 1 ? " assertion" : " assertions") + R"( passed\))";
}

struct Run {
  const Machine* machine;
  const GuestCase* guest;
};

void PrintTo(const Run& run, std::ostream* os) { *os << run.machine->name << "/" << run.guest->name; }

std::vector<Run> allRuns() {
  std::vector<Run> runs;
  for (const Machine& m : machines) {
    for (const GuestCase& c : cases()) runs.push_back({&m, &c});
  }
  return runs;
}

std::string fixtureRom(const char* name) { return (binaryDir() / "tools/fixture-rom" / name).string(); }

// Runs qelp_headless with a scratch folder as the current and data folders,
// so that no disk image or ROM of the host's is found and booted instead.
qelp::test::ProgramResult runHeadless(const qelp::test::TempDir& scratch,
                                      const std::vector<std::string>& args) {
  qelp::test::RunOptions options;
  options.workDir = scratch.path();
  options.setEnv = {{"LOCALAPPDATA", scratch.path().string()}, {"XDG_DATA_HOME", scratch.path().string()}};
  options.timeoutSeconds = 60;
  return qelp::test::runProgram(qelp::test::headlessBinary(), args, options);
}

class GuestProgram : public ::testing::TestWithParam<Run> {};

TEST_P(GuestProgram, ReportsThroughTheTestPort) {
  const Machine& machine = *GetParam().machine;
  const GuestCase& guest = *GetParam().guest;
  if (*machine.testdata != '\0') QELP_REQUIRE_TESTDATA(machine.testdata);

  const auto program =
      binaryDir() / "tests/guest" / (std::string(guest.program) + "-" + machine.target + ".bin");
  std::vector<std::string> args = {"--rom", fixtureRom(machine.rom), "--load", program.string()};
  args.insert(args.end(), machine.args.begin(), machine.args.end());
  args.insert(args.end(), guest.args.begin(), guest.args.end());

  qelp::test::TempDir scratch;
  const auto result = runHeadless(scratch, args);
  EXPECT_EQ(result.exitCode, guest.exitCode) << result.err;
  EXPECT_EQ(result.out, guest.out);
  const std::regex line("(^|\\n)" + outcomeLine(guest) + "\\n");
  EXPECT_TRUE(std::regex_search(result.err, line)) << "standard error:\n" << result.err;
}

TEST(GuestProgramSetUp, ASlotTakenByAnotherCardIsRefused) {
  qelp::test::TempDir scratch;
  const auto disk = scratch / "blank.dsk";
  std::ofstream(disk).close();
  std::filesystem::resize_file(disk, 143360);  // a blank sector image: the Disk II takes slot 6
  const auto result = runHeadless(
      scratch, {"--rom", fixtureRom("fixture-iiplus-own.rom"), "--disk", disk.string(), "--test-port", "6"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  const std::string expected = "--test-port: slot 6 holds the Disk II\n";
  EXPECT_TRUE(result.err.ends_with(expected)) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Programs, GuestProgram, ::testing::ValuesIn(allRuns()), [](const auto& info) {
  return std::string(info.param.machine->name) + "_" + info.param.guest->name;
});

}  // namespace
