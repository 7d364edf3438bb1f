#pragma once
// What `make test` says at its end about the tests that found no test
// material (scripts/run-tests): while QELP_TEST_OUTCOMES names a folder,
// every test program writes into it one file of its own, with a line for
// each test it starts and one for each test it skips for want of material:
//
//   ran<TAB><test>                  (sharded-ran in a shard, where one ctest
//                                    test runs a share of a program's tests)
//   material<TAB><test><TAB><folder looked in>
//
// A test skips for want of material with a reason that holds
// missingMaterial (QELP_REQUIRE_TESTDATA writes it).

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace qelp::test {

class TestOutcomeLog final : public testing::EmptyTestEventListener {
 public:
  // Appends to `folder`/gtest-<process id>.
  explicit TestOutcomeLog(const std::string& folder);

  void OnTestStart(const testing::TestInfo& test) override;
  void OnTestEnd(const testing::TestInfo& test) override;

 private:
  void write(const std::string& line);

  std::ofstream file;    // this process's records
  bool sharded = false;  // run as one of GTEST_TOTAL_SHARDS shards
};

// Adds a TestOutcomeLog to Google Test's listeners when QELP_TEST_OUTCOMES
// is set; call after InitGoogleTest.
void recordTestOutcomesIfAsked();

// True when a skipped test's reason says it found no test material.
[[nodiscard]] bool skippedForWantOfMaterial(const testing::TestResult& result);

}  // namespace qelp::test
