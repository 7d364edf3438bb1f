/*
 * Tests that createPrivateFolders makes each missing folder owner-only, leaves an existing
 * folder's bits alone, succeeds again on a path already there, and fails where a regular file
 * stands in the path.
 */
#include "services/PrivateFolders.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Masking keeps only the permission bits, so the comparisons ignore the file type.
fs::perms permissionsOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

TEST(PrivateFolders, CreatesMissingFoldersPrivately) {
  qelp::test::TempDir dir;
  fs::create_directory(dir / "existing");
  // Group bits on the existing folder show whether the call touches folders it did not make.
  fs::permissions(dir / "existing", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  std::error_code ec;
  ASSERT_TRUE(qelp::createPrivateFolders(dir / "existing" / "a" / "b", ec)) << ec.message();
  EXPECT_EQ(permissionsOf(dir / "existing" / "a"), fs::perms::owner_all);
  EXPECT_EQ(permissionsOf(dir / "existing" / "a" / "b"), fs::perms::owner_all);
  EXPECT_EQ(permissionsOf(dir / "existing"),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_TRUE(qelp::createPrivateFolders(dir / "existing" / "a" / "b", ec));  // already there

  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(qelp::createPrivateFolders(dir / "file" / "sub", ec));
  EXPECT_FALSE(qelp::createPrivateFolders(dir / "file", ec));
  // A regular file at the full path is reported as not a directory.
  EXPECT_EQ(ec, std::errc::not_a_directory);
}

}  // namespace
