#include "platform/FileHandle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/FileSync.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::platform::FileHandle;
using qelp::test::readFileText;

namespace {

TEST(FileHandle, CreatesTruncatesWritesAndSyncs) {
  qelp::test::TempDir dir;
  const fs::path path = dir / "file";
  std::ofstream(path) << "a much longer old content";
  std::error_code ec;
  FileHandle file = FileHandle::createTruncated(path, ec);
  ASSERT_TRUE(file.isOpen()) << ec.message();
  EXPECT_TRUE(file.writeAll("new", 3, ec));
  EXPECT_TRUE(file.setPermissions(fs::perms::owner_read, ec));
  EXPECT_TRUE(file.sync(ec));
  EXPECT_TRUE(file.close(ec));
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(readFileText(path), "new");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms::owner_read);
}

TEST(FileHandle, CreateRefusesASymbolicLink) {
  qelp::test::TempDir dir;
  std::ofstream(dir / "victim") << "precious";
  fs::create_symlink(dir / "victim", dir / "link");
  std::error_code ec;
  const FileHandle file = FileHandle::createTruncated(dir / "link", ec);
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);  // ELOOP from O_NOFOLLOW
  EXPECT_EQ(readFileText(dir / "victim"), "precious");
}

TEST(FileSync, SyncsFilesAndFolders) {
  qelp::test::TempDir dir;
  std::ofstream(dir / "file") << "x";
  std::error_code ec;
  EXPECT_TRUE(qelp::platform::syncFile(dir / "file", ec)) << ec.message();
  EXPECT_TRUE(qelp::platform::syncDirectory(dir.path(), ec)) << ec.message();
  EXPECT_FALSE(qelp::platform::syncFile(dir / "missing", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(qelp::platform::syncDirectory(dir / "file", ec));
  EXPECT_EQ(ec, std::errc::not_a_directory);
}

}  // namespace
