/*
 * Provides a Google Test listener that appends a line to gtest-<pid> in the folder named by
 * QELP_TEST_OUTCOMES for each test started, marked when GTEST_TOTAL_SHARDS is set. It adds another
 * line for each test skipped for want of material, naming the test data folder.
 * recordTestOutcomesIfAsked installs the listener only when that variable is set and not empty.
 */
#include "support/TestOutcomeLog.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/TestPaths.h"

namespace qelp::test {

namespace {

std::string fullName(const testing::TestInfo& test) {
  return std::string(test.test_suite_name()) + "." + test.name();
}

}  // namespace

TestOutcomeLog::TestOutcomeLog(const std::string& folder)
    : file(folder + "/gtest-" + std::to_string(::getpid()), std::ios::app),
      sharded(std::getenv("GTEST_TOTAL_SHARDS") != nullptr) {}

void TestOutcomeLog::OnTestStart(const testing::TestInfo& test) {
  write((sharded ? "sharded-ran\t" : "ran\t") + fullName(test));
}

void TestOutcomeLog::OnTestEnd(const testing::TestInfo& test) {
  if (skippedForWantOfMaterial(*test.result()))
    write("material\t" + fullName(test) + "\t" + testdataDir().string());
}

// Flushed line by line, so a test that crashes leaves the lines before it.
void TestOutcomeLog::write(const std::string& line) {
  file << line << '\n';
  file.flush();
}

void recordTestOutcomesIfAsked() {
  const char* folder = std::getenv("QELP_TEST_OUTCOMES");
  if (!folder || !*folder) return;
  // Google Test's listener list takes ownership of what is appended, so the listener is not
  // deleted here.
  testing::UnitTest::GetInstance()->listeners().Append(new TestOutcomeLog(folder));
}

bool skippedForWantOfMaterial(const testing::TestResult& result) {
  if (!result.Skipped()) return false;
  for (int i = 0; i < result.total_part_count(); ++i) {
    const testing::TestPartResult& part = result.GetTestPartResult(i);
    // A skip counts only when a skipped part's message contains the missingMaterial text.
    if (part.skipped() && std::strstr(part.message(), missingMaterial)) return true;
  }
  return false;
}

}  // namespace qelp::test
