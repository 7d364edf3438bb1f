/*
 * Runs /usr/bin/python3 -c with the script and feeds the input on standard input. A non-zero exit
 * fails the test without aborting it, and standard output is returned anyway.
 */
#include "PythonCheck.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/RunProgram.h"

namespace qelp::test {

namespace {
constexpr const char* python = "/usr/bin/python3";
}

bool havePython() { return std::filesystem::exists(python); }

std::string runPython(const std::string& script, const std::string& input) {
  RunOptions options;
  options.input = input;
  const ProgramResult result = runProgram(python, {"-c", script}, options);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

}  // namespace qelp::test
