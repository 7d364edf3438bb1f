/*
 * When the mode variable is set, a static initialiser runs the named scenario and ends the process
 * with its status, so no test runs in that copy; when it is unset, the initialiser does nothing
 * and the tests run as usual. runChildScenario starts this program (or another one it is given)
 * with the variable set to the mode. The scenarios print to stdout what the parent test compares
 * against.
 */
#include "ChildProcess.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ExecutablePath.h"
#include "services/AppPaths.h"
#include "services/DebugSwitches.h"
#include "services/Logger.h"

namespace {

// Only its presence selects scenario mode: runChildScenario sets it in the child, and the
// initialiser below reads it.
constexpr const char* modeVariable = "QELP_SERVICES_TEST_CHILD";

// Logs one line at every level, and one INFO line twice.
void logEveryLevel() {
  logDebug("Test", "d");
  logInfo("Test", "i");
  logInfo("Test", "i");
  logWarn("Test", "w");
  logError("Test", "e");
}

void printSwitches() {
  const DebugSwitches& s = debugSwitches();
  std::printf("debugDisk=%d lss=%s hang=%d pcMax=%d pc=%s illegal=%d stream=%s\n", s.debugDisk,
              s.lssTracePath.c_str(), s.traceHang, s.tracePcMax, s.tracePcPath.c_str(), s.traceIllegal,
              s.diskStreamPath.c_str());
}

// The data home, the search folders, then the answer for every name asked
// and the candidates passed over on the way.
void printDataFolders() {
  const DataHome& home = AppPaths::dataHome();
  std::printf("home=%s\nfromEnvironment=%d\n", home.path.c_str(), home.fromEnvironment);
  for (const auto& dir : AppPaths::searchDirs()) std::printf("dir=%s\n", dir.c_str());
  // Names are split on '|': "a|b" resolves "a" and then "b", and an unset or empty variable
  // resolves none; for the last piece find gives npos, so substr takes the rest and rest becomes
  // empty.
  const char* names = std::getenv(childNamesVariable);
  std::string_view rest = names ? names : "";
  while (!rest.empty()) {
    const size_t bar = rest.find('|');
    const std::string name(rest.substr(0, bar));
    const DataFileSearch search = searchDataFile(name);
    std::printf("found=%s\n", search.file.path().c_str());
    for (const ForeignDataFile& file : search.passedOver)
      std::printf("passed=%s|%s\n", file.candidate.c_str(), file.owned.c_str());
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  }
}

int runScenario(std::string_view mode) {
  if (mode == "log") {
    logEveryLevel();
  } else if (mode == "switches") {
    printSwitches();
  } else if (mode == "paths") {
    printDataFolders();
  } else {
    std::fprintf(stderr, "unknown scenario %.*s\n", static_cast<int>(mode.size()), mode.data());
    // 99 marks an unknown scenario, apart from the 0 that every known one returns.
    return 99;
  }
  return 0;
}

// Runs during static initialisation, before gtest's main.
[[maybe_unused]] const bool scenarioRan = [] {
  const char* mode = std::getenv(modeVariable);
  if (!mode) return false;
  const int status = runScenario(mode);
  // _Exit skips stdio's own flushing and atexit handlers, so buffered printf output must be
  // flushed here or the parent would read nothing.
  std::fflush(nullptr);
  std::_Exit(status);
}();

}  // namespace

qelp::test::ProgramResult runChildScenario(const std::string& mode, qelp::test::RunOptions options,
                                           const std::filesystem::path& program) {
  // options is taken by value, so setting the mode and the timeout leaves the caller's copy
  // unchanged.
  options.setEnv[modeVariable] = mode;
  options.timeoutSeconds = 30;
  return qelp::test::runProgram(program.empty() ? qelp::platform::executablePath() : program, {}, options);
}
