#include "platform/PrivateTempFolder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Made private in the temporary folder under a fresh name, and gone, with
// the files in it, when dropped; a folder it does not own at its name then
// is left alone.
TEST(PrivateTempFolder, IsPrivateAndRemovedWithItsFiles) {
  qelp::test::TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path().string());
  std::error_code ec;
  auto first = qelp::platform::PrivateTempFolder::make("qelp-media-", ec);
  auto second = qelp::platform::PrivateTempFolder::make("qelp-media-", ec);
  ASSERT_TRUE(first && second) << ec.message();
  const fs::path made = first->path();
  EXPECT_EQ(made.parent_path(), dir.path());
  EXPECT_TRUE(made.filename().string().starts_with("qelp-media-"));
  EXPECT_NE(made, second->path());
  EXPECT_EQ(fs::symlink_status(made).permissions() & fs::perms::mask, fs::perms::owner_all);
  std::ofstream(made / "disk.dsk") << "guest";
  std::ofstream(made / "disk.dsk.1-1.qelptmp") << "temp";
  first.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));

  // Swapped for another folder at its name: that one stays.
  const fs::path other = second->path();
  fs::rename(other, dir / "moved");
  fs::create_directory(other);
  std::ofstream(other / "theirs") << "x";
  second.reset();
  EXPECT_TRUE(fs::exists(other / "theirs"));
  EXPECT_TRUE(fs::is_empty(dir / "moved"));
}

}  // namespace
