#include "frontend/DataFileProbe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Runs the test from inside a scratch folder: the data-folder search and the
// extra candidates both look relative to the current folder.
class DataFileProbeTest : public ::testing::Test {
 protected:
  qelp::test::TempDir dir;
  fs::path previous = fs::current_path();
  fs::path work = dir / "a" / "b";

  void SetUp() override {
    fs::create_directories(work / "roms");
    fs::current_path(work);
  }
  void TearDown() override { fs::current_path(previous); }

  static void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
};

TEST_F(DataFileProbeTest, TakesTheSearchAnswerWhenItIsAPlainFile) {
  touch(work / "roms/qelp-probe-a.rom");
  touch(dir / "a/roms/qelp-probe-a.rom");
  const std::string found = qelp::probeDataFileNearby("roms/qelp-probe-a.rom");
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(fs::equivalent(found, work / "roms/qelp-probe-a.rom")) << found;
}

TEST_F(DataFileProbeTest, FoldersAndLinksFallBackToTheCandidates) {
  // A folder and a link where the search looks first are passed over.
  fs::create_directories(work / "roms/qelp-probe-b.rom");
  touch(dir / "a/roms/qelp-probe-b.rom");
  EXPECT_EQ(qelp::probeDataFileNearby("roms/qelp-probe-b.rom"), "../roms/qelp-probe-b.rom");

  touch(dir / "target.rom");
  fs::create_symlink(dir / "target.rom", work / "roms/qelp-probe-c.rom");
  fs::create_symlink(dir / "target.rom", dir / "a/roms/qelp-probe-c.rom");
  touch(dir / "roms/qelp-probe-c.rom");
  EXPECT_EQ(qelp::probeDataFileNearby("roms/qelp-probe-c.rom"), "../../roms/qelp-probe-c.rom");

  EXPECT_EQ(qelp::probeDataFileNearby("roms/qelp-probe-absent.rom"), "");
}

}  // namespace
