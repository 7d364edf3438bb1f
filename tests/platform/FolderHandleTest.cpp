// Folder handles: names are single elements, a link is never followed where
// a folder or file is opened, made, renamed or changed, and renames that
// must not replace do not; file times round-trip on the 100-ns grid.

#include "platform/FolderHandle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/FileTimes.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::platform::EntryStatus;
using qelp::platform::FolderHandle;

namespace {

TEST(FolderHandle, LinksAndOtherNamesAreRefused) {
  qelp::test::TempDir dir;
  fs::create_directories(dir / "inside" / "sub");
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside" / "file") << "outside";
  fs::create_directory_symlink(dir / "outside", dir / "inside" / "away");
  fs::create_symlink(dir / "outside" / "file", dir / "inside" / "link");
  std::error_code ec;
  const FolderHandle inside = FolderHandle::open(dir / "inside", ec);
  ASSERT_TRUE(inside.isOpen()) << ec.message();

  for (const char* name : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(FolderHandle::isPlainName(name)) << name;
    EXPECT_FALSE(inside.makeFolder(name, ec)) << name;
    EXPECT_EQ(ec, std::errc::invalid_argument) << name;
  }
  EXPECT_TRUE(inside.openFolder("sub", ec).isOpen());
  EXPECT_FALSE(inside.openFolder("away", ec).isOpen());
  EXPECT_TRUE(ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory)
      << ec.message();
  EXPECT_TRUE(inside.makeFolder("sub", ec)) << "a folder already there";
  EXPECT_FALSE(inside.makeFolder("away", ec)) << "a link is no folder";
  EXPECT_FALSE(inside.openFile("link", ec).isOpen());
  EXPECT_FALSE(inside.createFile("link", ec).isOpen());
  EXPECT_EQ(inside.status("link", ec).kind, EntryStatus::Kind::symlink);
  EXPECT_EQ(inside.status("missing", ec).kind, EntryStatus::Kind::missing);
  EXPECT_FALSE(ec) << "a missing name is no error";
  EXPECT_FALSE(inside.setPermissions("link", fs::perms::none, ec));
  EXPECT_TRUE(inside.setModifiedTime("link", 1'000'000'000, 0, ec)) << "the link's own time";
  EXPECT_EQ(fs::status(dir / "outside" / "file").permissions() & fs::perms::owner_write,
            fs::perms::owner_write);
  EXPECT_NE(fs::last_write_time(dir / "outside" / "file"),
            fs::last_write_time(dir / "inside" / "link").min());

  {
    auto file = inside.createFile("new", ec);
    ASSERT_TRUE(file.isOpen()) << ec.message();
  }
  EXPECT_FALSE(inside.renameNoReplace("new", "link", ec)) << "nothing is replaced";
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_TRUE(inside.rename("new", "link", ec)) << "the link itself is replaced";
  EXPECT_EQ(inside.status("link", ec).kind, EntryStatus::Kind::regular);
  std::ifstream kept(dir / "outside" / "file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "outside");

  std::vector<std::string> names = inside.entryNames(ec);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"away", "link", "sub"}));
}

TEST(FileTimes, HundredNanosecondUnitsSince1601) {
  using qelp::platform::fileTimeFromUnix;
  EXPECT_EQ(fileTimeFromUnix(0, 0), 116'444'736'000'000'000);
  EXPECT_EQ(fileTimeFromUnix(1, 199), 116'444'736'010'000'001) << "nanoseconds are truncated";
  EXPECT_EQ(fileTimeFromUnix(-1, 999'999'950), 116'444'735'999'999'999) << "before 1970, on the same grid";
  for (const std::int64_t time : {116'444'736'000'000'000LL, 132'000'000'123'456'789LL, 1LL}) {
    std::int64_t seconds = 0, nanoseconds = 0;
    qelp::platform::unixFromFileTime(time, seconds, nanoseconds);
    EXPECT_GE(nanoseconds, 0);
    EXPECT_LT(nanoseconds, 1'000'000'000);
    EXPECT_EQ(fileTimeFromUnix(seconds, nanoseconds), time);
  }
}

}  // namespace
