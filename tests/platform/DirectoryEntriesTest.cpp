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
  for (const char* occupied : {"taken", "dangling"}) {
    EXPECT_FALSE(platform::renameNoReplaceAt(AT_FDCWD, dir / "from", AT_FDCWD, dir / occupied, ec))
        << occupied;
    EXPECT_EQ(ec, std::errc::file_exists);
  }
  EXPECT_EQ(fs::file_size(dir / "taken"), 3u);
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  ASSERT_TRUE(platform::renameNoReplaceAt(AT_FDCWD, dir / "from", AT_FDCWD, dir / "free", ec))
      << ec.message();
  EXPECT_FALSE(fs::exists(dir / "from"));
  EXPECT_EQ(fs::file_size(dir / "free"), 3u);
}

}  // namespace
