// runProgram's cap holds to the end of a program, also one that closed its
// output and runs on: it is killed with its process group, and the test
// fails naming its command line and the time waited.

#include <signal.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/Eventually.h"
#include "support/FileContents.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

using qelp::test::ProgramResult;
using qelp::test::RunOptions;

// Whether the process is gone or a zombie nobody has reaped yet.
bool ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t state = text.rfind(") ");
  return state != std::string::npos && (text[state + 2] == 'Z' || text[state + 2] == 'X');
}

TEST(RunProgram, AProgramThatClosesItsOutputAndRunsOnIsKilledAtItsCap) {
  qelp::test::TempDir dir;
  RunOptions options;
  options.workDir = dir.path();
  options.timeoutSeconds = 1;
  // It leads a process group of its own, names the sleeper it leaves in it,
  // and closes its output. Reaped at once, or only when its sleep ends.
  const std::string script = "sleep 120 >/dev/null 2>&1 & echo $! > sleeper.pid; exec >/dev/null 2>&1; wait";
  ::testing::TestPartResultArray failures;
  ProgramResult result;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    result = qelp::test::runProgram("/usr/bin/setsid", {"/bin/sh", "-c", script}, options);
  }

  EXPECT_EQ(result.signal, SIGKILL);
  ASSERT_EQ(failures.size(), 1);
  const std::string message = failures.GetTestPartResult(0).message();
  const std::string head = "gave up waiting for setsid /bin/sh -c " + script + " to end after ";
  const size_t at = message.find(head);
  ASSERT_NE(at, std::string::npos) << message;
  EXPECT_GE(std::atof(message.c_str() + at + head.size()), 1.0) << message;
  EXPECT_TRUE(message.ends_with(" s; killed it")) << message;
  // A kill that came before the shell got going left no sleeper.
  const std::string sleeper = qelp::test::readFileText(dir / "sleeper.pid");
  if (!sleeper.empty()) {
    const std::string pid = sleeper.substr(0, sleeper.find('\n'));
    EXPECT_TRUE(qelp::test::eventually([&] { return ended(pid); }))
        << "the sleeper in its process group still runs";
  }
}

}  // namespace
