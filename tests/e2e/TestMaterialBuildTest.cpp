// `QELP_TESTDATA=/path/to/testdata make test`: the folder in the environment
// is the one the build takes its material from, as the tests take theirs
// (support/TestPaths.cpp), whatever folder the build was configured with.
// Only the configuration and the one ROM built from the material are made,
// in a build folder of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/FileContents.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace {

namespace fs = std::filesystem;
using qelp::test::ProgramResult;

TEST(TestMaterialBuild, TakesTheEnvironmentsFolderOverTheConfiguredOne) {
  qelp::test::TempDir dir;
  const fs::path material = dir / "material";
  const fs::path build = dir / "build";
  // Stands in for Applesoft ($D000-$F7FF): bytes no real image has at its
  // start, so the ROM shows where it came from.
  std::vector<u8> applesoft(10240);
  for (size_t i = 0; i < applesoft.size(); ++i) applesoft[i] = static_cast<u8>(i * 7 + 3);
  fs::create_directories(material / "roms/applesoft");
  qelp::test::writeFileBytes(material / "roms/applesoft/applesoft.bin", applesoft);

  qelp::test::RunOptions options;
  options.setEnv["QELP_TESTDATA"] = material.string();
  const ProgramResult configure =
      qelp::test::runProgram(QELP_CMAKE_COMMAND,
                             {"-S", qelp::test::sourceDir().string(), "-B", build.string(), "-G", "Ninja",
                              "-DQELP_TESTDATA=" + (dir / "configured-folder").string()},
                             options);
  ASSERT_EQ(configure.exitCode, 0) << configure.out << configure.err;
  const ProgramResult built = qelp::test::runProgram(
      QELP_CMAKE_COMMAND, {"--build", build.string(), "--target", "qelp_fixture_rom_iiplus_applesoft"},
      options);
  ASSERT_EQ(built.exitCode, 0) << built.out << built.err;

  const std::vector<u8> rom =
      qelp::test::readFileBytes(build / "tools/fixture-rom/fixture-iiplus-applesoft.rom");
  ASSERT_EQ(rom.size(), 12288u);
  EXPECT_TRUE(std::equal(applesoft.begin(), applesoft.end(), rom.begin()));

  // The checks of that ROM are there to run, not skipped for want of it.
  const ProgramResult listing = qelp::test::runProgram(
      "/usr/bin/env", {"ctest", "--test-dir", build.string(), "-N", "-R", "iiplus-applesoft"}, options);
  EXPECT_NE(listing.out.find("tools.fixture_rom.monitor.iiplus-applesoft"), std::string::npos) << listing.out;
}

}  // namespace
