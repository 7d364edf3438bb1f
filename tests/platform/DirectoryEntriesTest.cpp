#include "platform/DirectoryEntries.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/TempDir.h"

namespace fs = std::filesystem;
namespace platform = qelp::platform;

namespace {

fs::perms permissionsOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

TEST(DirectoryEntries, LinkCountIsTheEntrysOwn) {
  qelp::test::TempDir dir;
  std::ofstream(dir / "file") << "x";
  std::error_code ec;
  EXPECT_EQ(platform::linkCount(dir / "file", ec), 1u);
  fs::create_hard_link(dir / "file", dir / "second");
  fs::create_symlink(dir / "file", dir / "link");
  EXPECT_EQ(platform::linkCount(dir / "file", ec), 2u);
  EXPECT_EQ(platform::linkCount(dir / "link", ec), 1u);  // the link, not the file it names
  EXPECT_EQ(platform::linkCount(dir / "missing", ec), 0u);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(DirectoryEntries, RemoveTakesOneNameNeverALinksTargetNorAFolder) {
  qelp::test::TempDir dir;
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "folder");
  std::error_code ec;
  EXPECT_TRUE(platform::removeEntry(dir / "link", ec));
  EXPECT_TRUE(fs::exists(dir / "file"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_FALSE(platform::removeEntry(dir / "folder", ec));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

TEST(DirectoryEntries, RenameReplacesTheTarget) {
  qelp::test::TempDir dir;
  std::ofstream(dir / "from") << "new";
  std::ofstream(dir / "to") << "old";
  std::error_code ec;
  ASSERT_TRUE(platform::renameReplacing(dir / "from", dir / "to", ec)) << ec.message();
  EXPECT_FALSE(fs::exists(dir / "from"));
  EXPECT_EQ(fs::file_size(dir / "to"), 3u);
  EXPECT_FALSE(platform::renameReplacing(dir / "from", dir / "to", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(DirectoryEntries, RenameNoReplaceOnlyTakesAFreeName) {
  qelp::test::TempDir dir;
  std::ofstream(dir / "from") << "new";
  std::ofstream(dir / "taken") << "old";
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  std::error_code ec;
  for (const char* occupied : {"taken", "dangling"}) {
    EXPECT_FALSE(platform::renameNoReplace(dir / "from", dir / occupied, ec)) << occupied;
    EXPECT_EQ(ec, std::errc::file_exists);
  }
  EXPECT_EQ(fs::file_size(dir / "taken"), 3u);
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  ASSERT_TRUE(platform::renameNoReplace(dir / "from", dir / "free", ec)) << ec.message();
  EXPECT_FALSE(fs::exists(dir / "from"));
  EXPECT_EQ(fs::file_size(dir / "free"), 3u);
}

TEST(DirectoryEntries, PermissionsNeverFollowALink) {
  qelp::test::TempDir dir;
  std::ofstream(dir / "file") << "x";
  fs::permissions(dir / "file", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(dir / "file", dir / "link");
  std::error_code ec;
  EXPECT_FALSE(platform::setPermissionsNoFollow(dir / "link", fs::perms::all, ec));
  EXPECT_EQ(permissionsOf(dir / "file"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(platform::setPermissionsNoFollow(dir / "file", fs::perms::owner_read, ec)) << ec.message();
  EXPECT_EQ(permissionsOf(dir / "file"), fs::perms::owner_read);
}

}  // namespace
