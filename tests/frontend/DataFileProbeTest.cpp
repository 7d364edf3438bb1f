#include "frontend/DataFileProbe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/LogCapture.h"
#include "support/OtherUser.h"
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
  const std::string found = qelp::probeDataFileNearby("roms/qelp-probe-a.rom").path();
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(fs::equivalent(found, work / "roms/qelp-probe-a.rom")) << found;
}

TEST_F(DataFileProbeTest, FoldersAndLinksFallBackToTheCandidates) {
  // A folder and a link where the search looks first are passed over.
  fs::create_directories(work / "roms/qelp-probe-b.rom");
  touch(dir / "a/roms/qelp-probe-b.rom");
  EXPECT_EQ(qelp::probeDataFileNearby("roms/qelp-probe-b.rom").path(), "../roms/qelp-probe-b.rom");

  touch(dir / "target.rom");
  fs::create_symlink(dir / "target.rom", work / "roms/qelp-probe-c.rom");
  fs::create_symlink(dir / "target.rom", dir / "a/roms/qelp-probe-c.rom");
  touch(dir / "roms/qelp-probe-c.rom");
  EXPECT_EQ(qelp::probeDataFileNearby("roms/qelp-probe-c.rom").path(), "../../roms/qelp-probe-c.rom");

  EXPECT_EQ(qelp::probeDataFileNearby("roms/qelp-probe-absent.rom").path(), "");
}

// A candidate another user controls is passed over, named in one WARN line
// that says which option can still name it; the next candidate is taken.
TEST_F(DataFileProbeTest, WhatAnotherUserControlsIsPassedOverWithOneWarning) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  // dir/a is shared as /tmp is: any user may add to it.
  fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(dir / "a", fs::perms::all | fs::perms::sticky_bit);
  const fs::path theirs = dir / "a/their-roms";
  const qelp::test::ProgramResult planted = qelp::test::runAsOtherUser(
      {"sh", "-c",
       "mkdir " + theirs.string() + " && printf x > " + (theirs / "qelp-probe-d.rom").string() +
           " && ln -s " + (theirs / "qelp-probe-d.rom").string() + " " +
           (theirs / "qelp-probe-f.rom").string()});
  ASSERT_EQ(planted.exitCode, 0) << planted.err;
  fs::create_symlink("their-roms", dir / "a/roms");  // ours, leading into their folder
  touch(dir / "roms/qelp-probe-d.rom");

  qelp::test::LogCapture log;
  const std::string found = qelp::probeDataFileNearby("roms/qelp-probe-d.rom", "--rom").path();
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(fs::equivalent(found, dir / "roms/qelp-probe-d.rom")) << found;
  ASSERT_EQ(log.lines.size(), 1u);
  // The search of this process may have met the file under its full path
  // first (it fixes its folders from the current folder of its first use).
  const auto line = [&](const std::string& shown) {
    return "WARN roms/qelp-probe-d.rom: passed over " + shown + " (what the link " +
           shown.substr(0, shown.size() - 17) +
           " leads to belongs to nobody, user 65534): data files of a user who is neither you nor root are "
           "not "
           "taken; --rom can still name it";
  };
  const std::string full = (fs::canonical(dir / "a") / "roms/qelp-probe-d.rom").string();
  EXPECT_TRUE(log.lines[0] == line("../roms/qelp-probe-d.rom") || log.lines[0] == line(full)) << log.lines[0];

  // Their link under the name is not named as a link of ours the search refused.
  EXPECT_EQ(qelp::refusedDataFileNearby("roms/qelp-probe-f.rom"), "");
  // Without an option for the file, the way to take it is a copy of one's own.
  log.lines.clear();
  fs::remove(dir / "roms/qelp-probe-d.rom");
  EXPECT_EQ(qelp::probeDataFileNearby("roms/qelp-probe-d.rom").path(), "");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("; to use it, copy it into "), std::string::npos) << log.lines[0];
}

}  // namespace
