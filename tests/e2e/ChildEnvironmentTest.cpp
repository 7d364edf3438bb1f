// A program a test starts, in the foreground (runProgram) or in the
// background (ChildProcess), does not get Google Test's choice of tests from
// the test's environment: a test program run as a child would run only its
// parent's shard of the tests its arguments name, or none.

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <utility>

#include "ChildProcess.h"
#include "support/ChildEnvironment.h"
#include "support/FileContents.h"
#include "support/RunProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

TEST(ChildEnvironment, NoProgramATestStartsGetsTheChoiceOfTests) {
  qelp::test::TempDir dir;
  std::list<ScopedEnv> selection;
  for (const char* name : qelp::test::testSelectionVariables) selection.emplace_back(name, "3");
  const ScopedEnv kept("QELP_TEST_KEPT", "kept");

  // Each line of `env` starts after a line feed.
  const std::string foreground = "\n" + qelp::test::runProgram("/usr/bin/env", {}).out;
  std::string background = "\n";
  {
    qelp::test::ChildProcess child("/usr/bin/env", {}, dir.path(), {}, dir / "out.txt", dir / "err.txt");
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 0);
    background += qelp::test::readFileText(dir / "out.txt");
  }
  for (const auto& [starter, environment] :
       {std::pair{"runProgram", foreground}, {"ChildProcess", background}}) {
    SCOPED_TRACE(starter);
    for (const char* name : qelp::test::testSelectionVariables)
      EXPECT_EQ(environment.find(std::string("\n") + name + "="), std::string::npos) << name;
    EXPECT_NE(environment.find("\nQELP_TEST_KEPT=kept\n"), std::string::npos) << "the rest is passed on";
  }
}

}  // namespace
