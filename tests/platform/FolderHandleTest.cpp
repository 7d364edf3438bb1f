// Folder handles: names are single elements, a link is never followed where
// a folder or file is opened, made, renamed or changed, and renames that
// must not replace do not; file times round-trip on the 100-ns grid.

#include "platform/FolderHandle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/FileHandle.h"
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

  {
    auto file = inside.createFile("new", ec);
    ASSERT_TRUE(file.isOpen()) << ec.message();
  }
  EXPECT_FALSE(inside.renameNoReplace("new", "link", ec)) << "nothing is replaced";
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_TRUE(inside.renameTo("new", inside, "link", ec)) << "the link itself is replaced";
  EXPECT_EQ(inside.status("link", ec).kind, EntryStatus::Kind::regular);
  std::ifstream kept(dir / "outside" / "file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "outside");

  std::vector<std::string> names = inside.entryNames(ec);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"away", "link", "sub"}));

  EXPECT_FALSE(inside.remove("sub", ec)) << "never a folder";
  EXPECT_TRUE(inside.remove("away", ec)) << "the link, not the folder it leads to";
  EXPECT_TRUE(fs::is_directory(dir / "outside"));
}

// A file made with a mode gets no more than it, whatever the umask allows.
TEST(FolderHandle, NewFilesGetTheModeAskedLessTheUmask) {
  qelp::test::TempDir dir;
  std::error_code ec;
  const FolderHandle folder = FolderHandle::open(dir.path(), ec);
  const mode_t previous = ::umask(0);
  const auto made = folder.createFile("private", ec, fs::perms::owner_read | fs::perms::owner_write);
  ::umask(022);
  const auto masked = folder.createFile("shared", ec);
  ::umask(previous);
  ASSERT_TRUE(made.isOpen() && masked.isOpen()) << ec.message();
  EXPECT_EQ(fs::status(dir / "private").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "shared").permissions(), static_cast<fs::perms>(0644));
}

// A FIFO or a device is opened where it is; a regular file, a folder or a
// link is not (the first two are replaced rather than written into, the
// last is judged and followed by the caller). Writes wait without blocking
// the descriptor, and a reader that goes gives "broken pipe", never SIGPIPE.
TEST(FolderHandle, OpensAFifoInPlaceButNothingElse) {
  qelp::test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::ofstream(dir / "file") << "kept";
  fs::create_directory(dir / "folder");
  fs::create_symlink("fifo", dir / "link");
  std::error_code ec;
  const FolderHandle folder = FolderHandle::open(dir.path(), ec);
  ASSERT_TRUE(folder.isOpen()) << ec.message();

  const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  qelp::platform::FileHandle file = folder.openForWritingInPlace("fifo", false, ec);
  ASSERT_TRUE(file.isOpen()) << ec.message();
  EXPECT_TRUE(file.writeAll("bytes", 5, ec));
  char got[8] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 5);
  EXPECT_EQ(std::string(got, 5), "bytes");
  ::close(reader);
  EXPECT_FALSE(file.writeAll("more", 4, ec));
  EXPECT_EQ(ec, std::errc::broken_pipe);

  const std::pair<const char*, std::errc> refused[] = {
      {"file", std::errc::file_exists},
      {"folder", std::errc::is_a_directory},
      {"link", std::errc::too_many_symbolic_link_levels},
      {"missing", std::errc::no_such_file_or_directory},
  };
  for (const auto& [name, reason] : refused) {
    EXPECT_FALSE(folder.openForWritingInPlace(name, false, ec).isOpen()) << name;
    EXPECT_EQ(ec, reason) << name;
  }
  std::ifstream kept(dir / "file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // A judged link is followed when the caller says so.
  const int second = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  EXPECT_TRUE(folder.openForWritingInPlace("link", true, ec).isOpen()) << ec.message();
  ::close(second);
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
