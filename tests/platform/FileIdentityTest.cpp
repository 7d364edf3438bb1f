#include "platform/FileIdentity.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::platform::fileStatus;

namespace {

TEST(FileStatus, ChangesWhenAnotherProgramRewritesOrReplacesTheFile) {
  qelp::test::TempDir dir;
  const fs::path path = dir / "disk.dsk";
  std::ofstream(path) << "0123456789";
  std::error_code ec;
  const auto original = fileStatus(path, ec);
  ASSERT_TRUE(original) << ec.message();
  EXPECT_EQ(original->size, 10u);
  EXPECT_EQ(fileStatus(path, ec), original);

  fs::create_symlink(path, dir / "link");
  EXPECT_EQ(fileStatus(dir / "link", ec), original);  // a link leads to the same file

  // Same length and bytes, but a new file put in place by rename.
  std::ofstream(dir / "copy") << "0123456789";
  fs::rename(dir / "copy", path);
  const auto replaced = fileStatus(path, ec);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->identity.sameFileAs(original->identity));

  // Rewritten in place with another length.
  std::ofstream(path, std::ios::app) << "more";
  EXPECT_EQ(fileStatus(path, ec)->size, 14u);

  // A rewrite of the same length shows in the modification time.
  const auto beforeTouch = fileStatus(path, ec);
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
  const auto touched = fileStatus(path, ec);
  EXPECT_NE(touched, beforeTouch);
  EXPECT_EQ(touched->modifiedNanos - beforeTouch->modifiedNanos, 5'000'000'000);

  EXPECT_FALSE(fileStatus(dir / "missing", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

}  // namespace
