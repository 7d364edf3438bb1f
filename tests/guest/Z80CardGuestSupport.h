#pragma once
// Runs of qelp_headless with a Z80 card and our Z80 guests (tests/guest/z80)
// on the II+ fixture ROM, with the test port in slot 3.

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/NumberText.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace z80guest {

inline std::string fixtureRom() {
  return (qelp::test::binaryDir() / "tools/fixture-rom/fixture-iiplus-own.rom").string();
}

// A guest built in this folder: <build>/tests/guest/z80/<name>.bin.
inline std::string guest(const std::string& name) {
  return (qelp::test::binaryDir() / "tests/guest/z80" / (name + ".bin")).string();
}

// --load arguments for our CP/M system on the SoftCard with `program` as its
// .COM file, and the 6502 stub that hands the bus over.
inline std::vector<std::string> cpmSystem(const std::string& program) {
  return {"--load", "0x300:" + guest("handover"),  "--load", "0x1000:" + guest("cpm-page0"),
          "--load", "0xB000:" + guest("cpm-bdos"), "--load", "0x1100:" + program};
}

// The machine cycle of "reached $xxxx after N cycles", or -1.
inline long long reachedAfter(const std::string& err) {
  std::smatch match;
  if (!std::regex_search(err, match, std::regex(R"(reached \$[0-9A-F]{4} after ([\d,]+) cycles)"))) return -1;
  return static_cast<long long>(qelp::test::fromCommas(match[1]));
}

class Z80CardGuestRun {
 public:
  qelp::test::TempDir scratch;

  // Runs qelp_headless on the fixture ROM with a scratch folder as the
  // current and data folders.
  qelp::test::ProgramResult headless(std::vector<std::string> args, int timeoutSeconds = 60) {
    args.insert(args.begin(), {"--rom", fixtureRom()});
    qelp::test::RunOptions options;
    options.workDir = scratch.path();
    options.setEnv = {{"LOCALAPPDATA", scratch.path().string()}, {"XDG_DATA_HOME", scratch.path().string()}};
    options.timeoutSeconds = timeoutSeconds;
    return qelp::test::runProgram(qelp::test::headlessBinary(), args, options);
  }

  // A file of the given bytes in the scratch folder, for --load.
  std::string file(const std::string& name, const std::vector<unsigned char>& bytes) {
    const std::filesystem::path path = scratch / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
};

}  // namespace z80guest
