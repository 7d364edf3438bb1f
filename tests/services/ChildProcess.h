#pragma once
// Behaviour fixed at process start (QELP_LOG, the debug switches, the data
// folders) is tested in a fresh process: this test program, started again
// with QELP_SERVICES_TEST_CHILD naming a scenario, runs that scenario before
// main and exits. The scenarios are in ChildProcess.cpp.

#include <filesystem>
#include <string>

#include "support/RunProgram.h"

// The data-file names the "paths" scenario resolves, separated by '|'.
inline constexpr const char* childNamesVariable = "QELP_SERVICES_TEST_NAMES";

// Runs `program` (by default this test program) as a child in `mode`.
qelp::test::ProgramResult runChildScenario(const std::string& mode, qelp::test::RunOptions options = {},
                                           const std::filesystem::path& program = {});
