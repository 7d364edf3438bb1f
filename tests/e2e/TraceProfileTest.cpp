// The instruction trace and the callgrind profile through qelp_headless: a
// cc65 program traced and profiled under the names of its debug file (the
// profile read back by valgrind's callgrind_annotate), a profile of the boot
// with and without symbols, and the messages of outputs that cannot start or
// cannot be written.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HeadlessRunFixture.h"
#include "support/DeviceStandIns.h"
#include "support/FailureExcerpt.h"
#include "support/NumberText.h"

namespace {

namespace fs = std::filesystem;
using qelp::test::fixtureRom;
using qelp::test::ProgramResult;
using qelp::test::readFileText;
using qelp::test::splitLines;

const std::string profiledProgram = QELP_E2E_PROFILED_PROGRAM;
const std::string profiledSymbols = QELP_E2E_PROFILED_SYMBOLS;
const std::string programFunctions[] = {"_main", "_sum_of_squares", "_square"};

std::string running(int frames) {
  return "[QELP headless] capture: running " + qelp::test::withCommas(static_cast<std::uint64_t>(frames)) +
         (frames == 1 ? " frame\n" : " frames\n");
}

// A program on PATH, or an empty path.
fs::path findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && fs::is_regular_file(fs::path(folder) / name)) return fs::path(folder) / name;
  }
  return {};
}

// The "summary:" line's numbers of a callgrind file: total cycles and visits.
std::string profileSummary(const std::string& profile) {
  for (const std::string& line : splitLines(profile)) {
    if (line.starts_with("summary: ")) return line.substr(9);
  }
  return {};
}

class TraceProfileTest : public qelp::test::HeadlessRunFixture {
 protected:
  void expectRun(const std::vector<std::string>& args, const std::string& err, int exitCode) {
    std::vector<std::string> full = {"--rom", fixtureRom};
    full.insert(full.end(), args.begin(), args.end());
    const ProgramResult result = headless(full);
    EXPECT_EQ(result.exitCode, exitCode) << args[0];
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, result.err, err);
  }
};

TEST_F(TraceProfileTest, Cc65ProgramIsTracedAndProfiledByFunction) {
  const ProgramResult result =
      headless({"--rom", fixtureRom, "--load", profiledProgram, "--symbols", profiledSymbols, "--profile",
                "p.out", "--trace-file", "t.txt", "--trace-format", "%PC %BANK %LABEL", "--until", "$FD1B"});
  ASSERT_EQ(result.exitCode, 0) << result.err;

  // The trace starts at the launch, so it covers the program and not the boot.
  const std::vector<std::string> trace = splitLines(readFileText(dir / "t.txt"));
  ASSERT_FALSE(trace.empty());
  EXPECT_TRUE(trace.front().starts_with("0803 main")) << trace.front();
  std::set<std::string> labels;
  std::set<std::string> addresses;
  for (const std::string& line : trace) {
    const size_t afterBank = line.find(' ', line.find(' ') + 1);
    addresses.insert(line.substr(0, afterBank));
    labels.insert(line.substr(afterBank + 1));
  }
  for (const std::string& function : programFunctions) EXPECT_TRUE(labels.count(function)) << function;

  // Trace and profile cover the same instructions: one line per visit, one
  // profile entry per address. Both results come before the outcome line.
  const std::string profile = readFileText(dir / "p.out");
  const std::string summary = profileSummary(profile);
  EXPECT_EQ(summary.substr(summary.find(' ') + 1), std::to_string(trace.size())) << summary;
  const std::string results = "[QELP headless] wrote t.txt (" + qelp::test::withCommas(trace.size()) +
                              " lines)\n[QELP headless] wrote p.out (" +
                              qelp::test::withCommas(addresses.size()) +
                              " addresses)\n[QELP headless] reached $FD1B after ";
  EXPECT_NE(result.err.find("[QELP headless] launched $0803 after 20,438 cycles\n" + results),
            std::string::npos)
      << result.err;

  const fs::path annotate = findOnPath("callgrind_annotate");
  if (annotate.empty()) GTEST_SKIP() << "callgrind_annotate (valgrind) is not installed";
  qelp::test::RunOptions annotateOptions;
  annotateOptions.workDir = dir.path();
  const ProgramResult annotated =
      qelp::test::runProgram(annotate, {"--threshold=100", "p.out"}, annotateOptions);
  EXPECT_EQ(annotated.exitCode, 0) << annotated.err;
  EXPECT_NE(annotated.out.find("Profiled target:  qelp_headless"), std::string::npos) << annotated.out;
  for (const std::string& function : programFunctions)
    EXPECT_NE(annotated.out.find("main:" + function + " [main]"), std::string::npos) << annotated.out;
}

TEST_F(TraceProfileTest, ProfileWithoutTraceCoversTheBoot) {
  writeFile("monitor.sym", "RESET = $FA62\nKEYIN = $FD1B\n");
  struct Case {
    std::vector<std::string> symbols;
    std::string routine;
  };
  const Case cases[] = {
      {{"--symbols", "monitor.sym"}, "fn=RESET\n"},
      {{}, "fn=page $FA\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--rom", fixtureRom, "--until", "$FD1B", "--profile", "boot.out"};
    args.insert(args.end(), c.symbols.begin(), c.symbols.end());
    const ProgramResult result = headless(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string profile = readFileText(dir / "boot.out");
    EXPECT_NE(profile.find(c.routine), std::string::npos) << profile;
    size_t addresses = 0;
    for (const std::string& line : splitLines(profile)) addresses += line.starts_with("0x") ? 1 : 0;
    EXPECT_NE(result.err.find("[QELP headless] wrote boot.out (" + qelp::test::withCommas(addresses) +
                              " addresses)\n[QELP headless] reached $FD1B after 20,438 cycles\n"),
              std::string::npos)
        << result.err;
  }
}

TEST_F(TraceProfileTest, OutputsThatCannotStartOrBeWritten) {
  const std::string progress = "[QELP headless] rom=" + fixtureRom +
                               "\n"
                               "[QELP headless] machine: II+ (6502)\n";
  // An output that cannot be written ends the run before the machine is
  // built, with the system's reason, also when the trace would start only at
  // the program's launch.
  const std::string missingFolder = ": No such file or directory\n";
  expectRun({"--trace-file", "no-such/t.txt", "--frames", "5"},
            "--trace-file: cannot write no-such/t.txt" + missingFolder, 1);
  expectRun({"--load", profiledProgram, "--trace-file", "no-such/t.txt"},
            "--trace-file: cannot write no-such/t.txt" + missingFolder, 1);
  expectRun({"--until", "$FD1B", "--profile", "no-such/p.out"},
            "--profile: cannot write no-such/p.out" + missingFolder, 1);
  EXPECT_FALSE(fs::exists(dir / "no-such"));

  // A profile whose write fails (a full device, written in place; a
  // stand-in made here) fails the run; its outcome is still said.
  if (qelp::test::makeDeviceStandIn(dir / "full", qelp::test::fullDevice)) {
    expectRun({"--until", "$FD1B", "--profile", "full"},
              progress + running(3600) + "ERROR: --profile: cannot write full: No space left on device\n" +
                  "[QELP headless] reached $FD1B after 20,438 cycles\n",
              1);
    EXPECT_TRUE(qelp::test::isDevice(dir / "full", qelp::test::fullDevice));
  }

  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // A trace whose writes fail (a full device) is reported at the end, and
  // the profile after it says it was not written.
  expectRun(
      {"--trace-file", "/dev/full", "--frames", "5", "--profile", "p.out"},
      progress + running(5) + "ERROR: --trace-file: cannot write /dev/full: No space left on device\n" +
          "[QELP headless] --profile: did not write p.out: the run ended when an output above could not "
          "be written\n",
      1);
  EXPECT_FALSE(fs::exists(dir / "p.out")) << "nothing more is written after the failure";
}

// Both start at the launch: a program never launched leaves them unwritten,
// and the run says so of each, and that an older file at the name is not
// this run's.
TEST_F(TraceProfileTest, AProgramNeverLaunchedSaysItsTraceAndProfileWereNotWritten) {
  writeFile("kil.bin", std::string(1, '\x02'));
  const std::string progress = "[QELP headless] rom=" + fixtureRom +
                               "\n"
                               "[QELP headless] machine: II+ (6502)\n"
                               "[QELP headless] capture: running 1,000 cycles\n";
  const std::string neverLaunched = "the program was never launched, so the ";
  const std::string leftAsItWas = "; the file already there was left as it was";
  const std::string outcome =
      "ERROR: the ROM never waited for a key at $FD1B in 1,001 cycles, so the program was not launched\n" +
      std::string(
          "[QELP headless] capture: 280x192, 2 colours, 17,518/53,760 pixels differ from the background\n");
  struct Case {
    bool earlierFiles;  // t.txt and p.out hold an earlier run's text
    std::string said;
  };
  const Case cases[] = {
      {true, "[QELP headless] --trace-file: did not write t.txt: " + neverLaunched + "trace never started" +
                 leftAsItWas + "\n[QELP headless] --profile: did not write p.out: " + neverLaunched +
                 "profile never started" + leftAsItWas + "\n"},
      {false, "[QELP headless] --trace-file: did not write t.txt: " + neverLaunched +
                  "trace never started\n[QELP headless] --profile: did not write p.out: " + neverLaunched +
                  "profile never started\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.earlierFiles ? "earlier files" : "no earlier files");
    fs::remove(dir / "t.txt");
    fs::remove(dir / "p.out");
    if (c.earlierFiles) {
      writeFile("t.txt", "an earlier trace\n");
      writeFile("p.out", "an earlier profile\n");
    }
    expectRun({"--load", "0x6000:kil.bin", "--cycles", "1000", "--trace-file", "t.txt", "--profile", "p.out"},
              progress + c.said + outcome, 4);
    EXPECT_EQ(fs::exists(dir / "t.txt"), c.earlierFiles);
    EXPECT_EQ(fs::exists(dir / "p.out"), c.earlierFiles);
    if (c.earlierFiles) {
      EXPECT_EQ(readFileText(dir / "t.txt"), "an earlier trace\n");
      EXPECT_EQ(readFileText(dir / "p.out"), "an earlier profile\n");
    }
  }
}

}  // namespace
