/*
 * Finds the test material folder, preferring a non-empty QELP_TESTDATA over the folder built in,
 * plus the source and build trees.
 */
#include "support/TestPaths.h"

#include <cstdlib>

namespace qelp::test {

std::filesystem::path testdataDir() {
  if (const char* env = std::getenv("QELP_TESTDATA"); env && *env) return env;
  return QELP_TESTDATA_DIR;
}

bool haveTestdata(const std::string& relative) {
  // With an error_code, a path that cannot be checked counts as absent instead of throwing, so the
  // test skips.
  std::error_code ec;
  return std::filesystem::exists(testdataDir() / relative, ec);
}

std::filesystem::path sourceDir() { return QELP_SOURCE_DIR; }
std::filesystem::path binaryDir() { return QELP_BINARY_DIR; }

}  // namespace qelp::test
