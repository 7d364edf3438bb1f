#pragma once
// Reference values from Debian's python3 (zlib, binascii): a script run with
// input on standard input, its standard output returned.

#include <string>

namespace qelp::test {

// True when /usr/bin/python3 can be run.
bool havePython();
// The script's standard output; a failed run fails the current test.
std::string runPython(const std::string& script, const std::string& input = "");

}  // namespace qelp::test

#define QELP_REQUIRE_PYTHON()                                             \
  do {                                                                    \
    if (!::qelp::test::havePython()) GTEST_SKIP() << "python3 not found"; \
  } while (0)
