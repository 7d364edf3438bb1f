// `make test` as a user reads its end (scripts/run-tests): after ctest's own
// summary, one line that counts the tests skipped for want of the test
// material and says where they looked; nothing more when none did; ctest's
// exit status either way; ctest's log of the run kept for the developer it
// sends there. Each run here is of a small ctest folder made of the
// TestRunScriptChild tests below, one ctest test per test or all in one
// shard, and of a tools check skipped for want of material.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/FileContents.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace {

namespace fs = std::filesystem;
using qelp::test::ProgramResult;

// Set in the ctest runs below; the child tests skip (for a reason of their
// own) everywhere else.
constexpr const char* childSwitch = "QELP_E2E_TEST_RUN_CHILD";

bool inScriptRun() { return std::getenv(childSwitch) != nullptr; }

TEST(TestRunScriptChild, NeedsMaterial) {
  if (!inScriptRun()) GTEST_SKIP() << "runs in TestRunScript's runs";
  QELP_REQUIRE_TESTDATA("material.bin");
}

TEST(TestRunScriptChild, NeedsNothing) {
  if (!inScriptRun()) GTEST_SKIP() << "runs in TestRunScript's runs";
}

TEST(TestRunScriptChild, SkipsForAnotherReason) { GTEST_SKIP() << "a tool it needs is not installed"; }

TEST(TestRunScriptChild, Fails) {
  if (!inScriptRun()) GTEST_SKIP() << "runs in TestRunScript's runs";
  FAIL() << "fails on purpose";
}

class TestRunScript : public ::testing::Test {
 protected:
  qelp::test::TempDir dir;
  const fs::path build = dir / "build";

  // A ctest folder: each of `tests` (TestRunScriptChild names) as a ctest
  // test of its own, or all as one shard of this program, and, as a build
  // configured without the material in `material` has it, the tools check
  // skipped for want of it.
  void makeBuild(const std::vector<std::string>& tests, bool sharded, const fs::path& material) {
    fs::remove_all(build);
    fs::create_directories(build);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string file;
    if (sharded) {
      std::string filter;
      for (const std::string& test : tests)
        filter += (filter.empty() ? "" : ":") + ("TestRunScriptChild." + test);
      file += "add_test(program.shard0 [=[" + self + "]=])\n";
      file +=
          "set_tests_properties(program.shard0 PROPERTIES ENVIRONMENT [=[GTEST_TOTAL_SHARDS=1;"
          "GTEST_SHARD_INDEX=0;GTEST_FILTER=" +
          filter + ";" + childSwitch + "=1]=])\n";
    } else {
      for (const std::string& test : tests) {
        file += "add_test(" + test + " [=[" + self + "]=] --gtest_filter=TestRunScriptChild." + test + ")\n";
        file += "set_tests_properties(" + test + " PROPERTIES ENVIRONMENT " + childSwitch +
                "=1 SKIP_REGULAR_EXPRESSION [=[\\[  SKIPPED \\]]=])\n";
      }
    }
    if (fs::exists(material / "material.bin")) {
      qelp::test::writeFileText(build / "CTestTestfile.cmake", file);
      return;
    }
    file += "add_test(tools.skipped [=[" QELP_CMAKE_COMMAND
            "]=] -DNAME=tools.skipped -DREASON=no-material "
            "[=[-DMATERIAL=" +
            material.string() + "]=] -P [=[" QELP_E2E_TOOLS_SKIPPED "]=])\n";
    file += "set_tests_properties(tools.skipped PROPERTIES SKIP_REGULAR_EXPRESSION [=[skipped: ]=])\n";
    qelp::test::writeFileText(build / "CTestTestfile.cmake", file);
  }

  // The script as `make test` runs it (or, given `runName`, as `make asan`
  // does), in `dir`, with the test material looked for in `material`.
  ProgramResult runTests(const fs::path& material, const std::string& runName) {
    qelp::test::RunOptions options;
    options.workDir = dir.path();
    options.setEnv["QELP_TESTDATA"] = material.string();
    options.unsetEnv = {"QELP_TEST_OUTCOMES", "QELP_RUN_NAME"};
    if (!runName.empty()) options.setEnv["QELP_RUN_NAME"] = runName;
    return qelp::test::runProgram(QELP_E2E_RUN_TESTS_SCRIPT,
                                  {build.string(), "-j", "2", "--output-on-failure"}, options);
  }

  // ctest alone on the same folder, for its exit status.
  int ctestStatus(const fs::path& material) {
    qelp::test::RunOptions options;
    options.setEnv["QELP_TESTDATA"] = material.string();
    // Its tests' outcomes are no part of the `make test` this test runs in.
    options.unsetEnv = {"QELP_TEST_OUTCOMES"};
    return qelp::test::runProgram("/usr/bin/env", {"ctest", "--test-dir", build.string()}, options).exitCode;
  }
};

std::string closingLine(const std::string& counts, const std::string& where,
                        const std::string& runName = "make test") {
  return runName + ": " + counts + " tests skipped: " + where +
         " (README.md, \"Test material\", says what it is and where it goes)\n";
}

TEST_F(TestRunScript, EndsWithTheTestsSkippedForWantOfMaterial) {
  const fs::path absent = dir / "no-such-folder";
  const fs::path empty = dir / "empty";
  const fs::path full = dir / "full";
  fs::create_directories(empty);
  fs::create_directories(full);
  qelp::test::writeFileText(full / "material.bin", "material");
  const std::vector<std::string> three = {"NeedsMaterial", "NeedsNothing", "SkipsForAnotherReason"};

  struct Case {
    const char* name;
    std::vector<std::string> tests;
    bool sharded;
    fs::path material;
    std::string ctestSummary;  // ctest's own line, kept
    std::string closing;       // empty: no line of its own
    std::string runName = {};  // QELP_RUN_NAME, unset when empty
    fs::path given = {};       // QELP_TESTDATA as given, if not `material`
  };
  const Case cases[] = {
      {"no material", three, false, absent, "100% tests passed, 0 tests failed out of 4\n",
       closingLine("2 of 4", "no test material at " + absent.string())},
      {"no material, in a shard", three, true, absent, "100% tests passed, 0 tests failed out of 2\n",
       closingLine("2 of 4", "no test material at " + absent.string())},
      {"a folder without it", three, false, empty, "100% tests passed, 0 tests failed out of 4\n",
       closingLine("2 of 4", "their test material is not in " + empty.string())},
      {"a failing test",
       {"NeedsMaterial", "Fails"},
       false,
       absent,
       "67% tests passed, 1 tests failed out of 3\n",
       closingLine("2 of 3", "no test material at " + absent.string())},
      {"the material there", three, false, full, "100% tests passed, 0 tests failed out of 3\n", ""},
      {"make asan's run", three, false, absent, "100% tests passed, 0 tests failed out of 4\n",
       closingLine("2 of 4", "no test material at " + absent.string(), "make asan"), "make asan"},
      // As given to `make test`, from the folder it runs in, not from each
      // test's own.
      {"given as relative", three, false, full, "100% tests passed, 0 tests failed out of 3\n", "", "",
       "full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeBuild(c.tests, c.sharded, c.material);
    const ProgramResult run = runTests(c.given.empty() ? c.material : c.given, c.runName);
    // ctest's log of the run, which a listing of the tests would write anew
    // (read before ctestStatus runs ctest again).
    const std::string log = qelp::test::readFileText(build / "Testing/Temporary/LastTest.log");
    for (const std::string& test : c.tests)
      EXPECT_NE(log.find("[ RUN      ] TestRunScriptChild." + test), std::string::npos) << log;
    EXPECT_EQ(run.exitCode, ctestStatus(c.material)) << run.out << run.err;
    EXPECT_NE(run.out.find(c.ctestSummary), std::string::npos) << run.out;
    const size_t closing = run.out.find(" tests skipped: ");
    if (c.closing.empty()) {
      EXPECT_EQ(closing, std::string::npos) << run.out;
    } else {
      EXPECT_TRUE(run.out.ends_with(c.closing)) << run.out;
      EXPECT_GT(closing, run.out.find(c.ctestSummary)) << "after ctest's summary: " << run.out;
    }
  }
}

}  // namespace
