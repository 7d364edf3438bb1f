// A held folder opened as a folder to work in: the very folder held,
// whatever its path names by then.

#include "platform/HeldEntry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/FolderHandle.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::platform::FolderHandle;
using qelp::platform::HeldEntry;

namespace {

TEST(HeldEntry, AHeldFolderOpensAsTheFolderHeld) {
  qelp::test::TempDir dir;
  fs::create_directory(dir / "cache");
  std::error_code ec;
  const HeldEntry held = HeldEntry::hold(dir / "cache", ec);
  ASSERT_TRUE(held.isHeld()) << ec.message();
  // Another folder takes the name before the held one is opened.
  fs::rename(dir / "cache", dir / "moved");
  fs::create_directory(dir / "cache");

  const FolderHandle folder = held.openFolder(ec);
  ASSERT_TRUE(folder.isOpen()) << ec.message();
  EXPECT_TRUE(folder.createFile("made", ec).isOpen()) << ec.message();
  EXPECT_TRUE(fs::exists(dir / "moved" / "made"));
  EXPECT_TRUE(fs::is_empty(dir / "cache"));

  const HeldEntry copy = held.duplicate(ec);
  ASSERT_TRUE(copy.isHeld()) << ec.message();
  EXPECT_TRUE(copy.openFolder(ec).isOpen()) << ec.message();

  std::ofstream(dir / "file") << "x";
  const HeldEntry file = HeldEntry::hold(dir / "file", ec);
  ASSERT_TRUE(file.isHeld()) << ec.message();
  EXPECT_FALSE(file.openFolder(ec).isOpen());
  EXPECT_EQ(ec, std::errc::not_a_directory);
}

}  // namespace
