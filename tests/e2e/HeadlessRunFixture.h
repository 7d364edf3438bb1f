#pragma once
// Runs qelp_headless in a scratch folder that is also its data home, so the
// data-folder search finds only what a test puts there.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "support/FailureExcerpt.h"
#include "support/FileContents.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace qelp::test {

inline const std::string fixtureRom = QELP_E2E_FIXTURE_ROM_DIR "/fixture-iiplus-own.rom";

// The lines of a text, without their line feeds.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The first line of standard error of a run with a resolved disk argument,
// "[QELP headless] <arg>: <description> -> <path>", as its description and
// mounted path; "(no resolution) <stderr, or its start and end>" and "" when
// there is none.
inline std::pair<std::string, std::string> resolvedLine(const ProgramResult& result, const std::string& arg) {
  const std::string line = result.err.substr(0, result.err.find('\n'));
  const std::string head = "[QELP headless] " + arg + ": ";
  const size_t arrow = line.rfind(" -> ");
  if (!line.starts_with(head) || arrow == std::string::npos)
    return {"(no resolution) " + excerpt(result.err), ""};
  return {line.substr(head.size(), arrow - head.size()), line.substr(arrow + 4)};
}

class HeadlessRunFixture : public ::testing::Test {
 protected:
  TempDir dir;
  RunOptions options;

  void SetUp() override {
    options.workDir = dir.path();
    options.setEnv["LOCALAPPDATA"] = (dir / "appdata").string();
    options.unsetEnv = {"QELP_LOG"};
  }

  ProgramResult headless(const std::vector<std::string>& args) {
    return runProgram(headlessBinary(), args, options);
  }

  // A file in the scratch folder; returns its path.
  std::string writeFile(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = dir / name;
    std::filesystem::create_directories(path.parent_path());
    writeFileText(path, bytes);
    return path.string();
  }

  // Runs qelp_headless until its standard error shows every one of `texts`
  // (or a minute has passed), then stops it with SIGINT, as a user would: for
  // what a run reports at a moment of its own choosing, such as the answer of
  // a device opened in the background, which may come before or after the
  // run's own lines.
  ProgramResult headlessUntilErrorShows(const std::vector<std::string>& args,
                                        const std::vector<std::string>& texts) {
    const std::filesystem::path outFile = dir / "until-out.txt";
    const std::filesystem::path errFile = dir / "until-err.txt";
    ChildProcess child(headlessBinary(), args, options.workDir, options.setEnv, outFile, errFile);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    const auto allShown = [&] {
      const std::string err = readFileText(errFile);
      return std::ranges::all_of(
          texts, [&](const std::string& text) { return err.find(text) != std::string::npos; });
    };
    while (child.running() && !allShown() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (child.running()) ::kill(child.pid, SIGINT);
    const int status = child.wait();  // a run that ignores SIGINT is killed and fails the test
    ProgramResult result;
    if (status >= 0) result.exitCode = status;
    if (status < 0) result.signal = -status;
    result.out = readFileText(outFile);
    result.err = readFileText(errFile);
    return result;
  }

  // The progress line of a capture run's set-up with a Disk II (no serial card, so no port).
  static std::string progress(const std::string& prom, const std::string& disk) {
    return "[QELP headless] rom=" + fixtureRom + " prom=" + prom + " disk=" + disk + "\n";
  }
};

}  // namespace qelp::test
