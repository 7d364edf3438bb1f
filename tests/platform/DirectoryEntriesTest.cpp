/*
 * Tests renameNoReplaceAt and exchangeEntriesAt on paths resolved against AT_FDCWD. A rename must
 * fail with file_exists when the target name is taken by a regular file or by a dangling symlink,
 * leaving both untouched, and must succeed onto a free name. The second test repeats these checks
 * with the rename flags refused through the test switch, where an exchange must instead report
 * not_supported and change nothing.
 */
#include "platform/DirectoryEntries.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/TempDir.h"

namespace fs = std::filesystem;
namespace platform = qelp::platform;

namespace {

TEST(DirectoryEntries, RenameNoReplaceOnlyTakesAFreeName) {
  qelp::test::TempDir dir;
  std::ofstream(dir / "from") << "new";
  std::ofstream(dir / "taken") << "old";
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  std::error_code ec;
  // A dangling link counts as occupied even though its target does not exist, so the check must be
  // on the name itself, not on what it points to.
  for (const char* occupied : {"taken", "dangling"}) {
    EXPECT_FALSE(platform::renameNoReplaceAt(AT_FDCWD, dir / "from", AT_FDCWD, dir / occupied, ec))
        << occupied;
    EXPECT_EQ(ec, std::errc::file_exists);
  }
  // Still three bytes ("old"), so the failed rename did not overwrite it.
  EXPECT_EQ(fs::file_size(dir / "taken"), 3u);
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  ASSERT_TRUE(platform::renameNoReplaceAt(AT_FDCWD, dir / "from", AT_FDCWD, dir / "free", ec))
      << ec.message();
  EXPECT_FALSE(fs::exists(dir / "from"));
  EXPECT_EQ(fs::file_size(dir / "free"), 3u);
}

// On a file system without the rename flags (played by the test switch),
// a rename to a free name still never replaces an entry, and an exchange
// says it is not supported, changing nothing.
TEST(DirectoryEntries, WithoutTheRenameFlagsTheFallbacksKeepTheirWord) {
  // Turned off again below, before the final checks, so later tests see the rename flags as
  // normal.
  platform::refuseRenameFlagsForTests(true);
  qelp::test::TempDir dir;
  std::ofstream(dir / "from") << "new";
  std::ofstream(dir / "taken") << "old";
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  std::error_code ec;
  for (const char* occupied : {"taken", "dangling"}) {
    EXPECT_FALSE(platform::renameNoReplaceAt(AT_FDCWD, dir / "from", AT_FDCWD, dir / occupied, ec))
        << occupied;
    EXPECT_EQ(ec, std::errc::file_exists) << occupied;
  }
  EXPECT_EQ(fs::file_size(dir / "taken"), 3u);
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  // With the flags refused, the exchange must say it cannot be done rather than fall back to two
  // renames.
  EXPECT_FALSE(platform::exchangeEntriesAt(AT_FDCWD, dir / "from", AT_FDCWD, dir / "taken", ec));
  EXPECT_EQ(ec, std::errc::not_supported);
  EXPECT_TRUE(platform::renameNoReplaceAt(AT_FDCWD, dir / "from", AT_FDCWD, dir / "free", ec))
      << ec.message();
  platform::refuseRenameFlagsForTests(false);
  EXPECT_FALSE(fs::exists(dir / "from"));
  EXPECT_EQ(fs::file_size(dir / "free"), 3u);
  // One link only: the fallback rename left no second name pointing at the moved file.
  EXPECT_EQ(fs::hard_link_count(dir / "free"), 1u);
  EXPECT_EQ(fs::file_size(dir / "taken"), 3u);
}

}  // namespace
