#pragma once
// Where tests find public test material, the source tree and build outputs.

#include <filesystem>
#include <string>

namespace qelp::test {

// The public test material folder; tests that need it skip when it is absent.
std::filesystem::path testdataDir();
// True when `relative` exists under the test material folder.
bool haveTestdata(const std::string& relative);
// Begins the reason of every test skipped for want of test material, which
// `make test` counts by it (support/TestOutcomeLog.h).
inline constexpr const char* missingMaterial = "test material not found";
std::filesystem::path sourceDir();
std::filesystem::path binaryDir();

}  // namespace qelp::test

// Skips the current test with a message when a test-material file is missing.
#define QELP_REQUIRE_TESTDATA(relative)                                                                    \
  do {                                                                                                     \
    if (!::qelp::test::haveTestdata(relative)) {                                                           \
      GTEST_SKIP() << ::qelp::test::missingMaterial << ": " << (::qelp::test::testdataDir() / (relative)); \
    }                                                                                                      \
  } while (0)
