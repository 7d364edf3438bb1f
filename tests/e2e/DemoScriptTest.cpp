// `make demo` as a user sees it: the sample the README shows is what any
// machine prints, with or without a sound device, and the commands it prints
// give that output when typed where it ran.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace {

namespace fs = std::filesystem;
using qelp::test::ProgramResult;
using qelp::test::runProgram;

// The commands the demo printed ("$ " lines), each with the standard output
// that followed it up to its "exit status: " line.
struct PrintedCommand {
  std::string command;
  std::string out;
  int exitCode = -1;
};

std::vector<PrintedCommand> printedCommands(const std::string& demoOut) {
  std::vector<PrintedCommand> commands;
  for (size_t at = 0; (at = demoOut.find("$ ", at)) != std::string::npos;) {
    if (at != 0 && demoOut[at - 1] != '\n') {
      at += 2;
      continue;
    }
    const size_t lineEnd = demoOut.find('\n', at);
    const size_t status = demoOut.find("exit status: ", lineEnd);
    if (lineEnd == std::string::npos || status == std::string::npos) break;
    PrintedCommand printed;
    printed.command = demoOut.substr(at + 2, lineEnd - at - 2);
    printed.out = demoOut.substr(lineEnd + 1, status - lineEnd - 1);
    printed.exitCode = std::stoi(demoOut.substr(status + 13));
    commands.push_back(printed);
    at = status;
  }
  return commands;
}

TEST(DemoScript, RunsWithoutASoundDeviceAndPrintsCommandsThatRunAsPrinted) {
  // As `make demo` runs it: from the folder above the build, naming the build relatively.
  const fs::path build(QELP_E2E_BUILD_DIR);
  qelp::test::RunOptions options;
  options.workDir = build.parent_path();
  // A driver no machine has: a run that opened a device would warn.
  options.setEnv["SDL_AUDIODRIVER"] = "no-such-driver";
  options.unsetEnv = {"QELP_LOG"};
  const ProgramResult demo = runProgram(QELP_E2E_DEMO_SCRIPT, {build.filename().string()}, options);
  ASSERT_EQ(demo.exitCode, 0) << demo.out << demo.err;
  EXPECT_EQ(demo.err.find("[WARN]"), std::string::npos) << demo.err;
  EXPECT_NE(demo.out.find("\nHELLO FROM A CC65 PROGRAM\nRUNNING HEADLESS ON QELP\n"), std::string::npos)
      << demo.out;
  EXPECT_TRUE(demo.out.ends_with("exit status: 0\n")) << demo.out;

  const std::vector<PrintedCommand> commands = printedCommands(demo.out);
  ASSERT_EQ(commands.size(), 2u) << demo.out;
  EXPECT_TRUE(commands[0].command.starts_with("SDL_AUDIODRIVER=dummy " + build.filename().string() +
                                              "/frontend/qelp_headless --rom "))
      << commands[0].command;
  // Typed into a shell where the demo ran, each prints what the demo showed.
  std::string typedErr;
  for (const PrintedCommand& printed : commands) {
    SCOPED_TRACE(printed.command);
    const ProgramResult typed = runProgram("/bin/sh", {"-c", printed.command}, options);
    EXPECT_EQ(typed.exitCode, printed.exitCode) << typed.err;
    EXPECT_EQ(typed.out, printed.out);
    typedErr += typed.err;
  }
  EXPECT_EQ(typedErr, demo.err);
}

}  // namespace
