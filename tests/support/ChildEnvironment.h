#pragma once
// The environment of a program a test starts (runProgram, the end-to-end
// ChildProcess): the test's own, without Google Test's choice of tests,
// with SDL's dummy audio driver unless the test's environment names a
// driver, then the test's own removals and settings. It is built whole
// before the fork, so the child only hands it to execve.

#include <array>
#include <map>
#include <string>
#include <vector>

namespace qelp::test {

// Google Test's variables that choose which of a program's tests run (one
// shard of them, a filter) and where a shard says it knows of sharding. A
// test program run again as a child runs the tests its arguments name, not
// the share its parent ran.
inline constexpr std::array<const char*, 4> testSelectionVariables = {
    "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE", "GTEST_FILTER"};

class ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::map<std::string, std::string>& setEnv = {},
                            const std::vector<std::string>& unsetEnv = {});
  // Points into this object's own strings, so it is neither copied nor moved.
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  // "NAME=value" entries and a null pointer, for execve; valid while this lives.
  char* const* envp() const { return pointers.data(); }

 private:
  std::vector<std::string> entries;
  std::vector<char*> pointers;
};

}  // namespace qelp::test
