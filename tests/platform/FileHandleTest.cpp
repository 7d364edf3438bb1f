#include "platform/FileHandle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/FolderHandle.h"
#include "support/FileContents.h"
#include "support/MountNamespaceChild.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::platform::FileHandle;
using qelp::platform::FolderHandle;
using qelp::test::readFileText;

namespace {

TEST(FileHandle, CreatesWritesAndSyncs) {
  qelp::test::TempDir dir;
  const fs::path path = dir / "file";
  std::error_code ec;
  const FolderHandle folder = FolderHandle::open(dir.path(), ec);
  FileHandle file = folder.createFile("file", ec);
  ASSERT_TRUE(file.isOpen()) << ec.message();
  EXPECT_TRUE(file.writeAll("new", 3, ec));
  EXPECT_TRUE(file.setPermissions(fs::perms::owner_read, ec));
  EXPECT_TRUE(file.sync(ec));
  EXPECT_TRUE(file.close(ec));
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(readFileText(path), "new");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms::owner_read);
}

// Whatever is at the path stays as it was: a file is not truncated, a link
// is not followed, even to a file that does not exist yet.
TEST(FileHandle, CreateRefusesAnythingInTheWay) {
  qelp::test::TempDir dir;
  std::ofstream(dir / "victim") << "precious";
  fs::create_symlink(dir / "victim", dir / "link");
  fs::create_symlink(dir / "not-yet", dir / "dangling");
  fs::create_directory(dir / "folder");
  for (const char* name : {"victim", "link", "dangling", "folder"}) {
    SCOPED_TRACE(name);
    std::error_code ec;
    const FileHandle file = FolderHandle::open(dir.path(), ec).createFile(name, ec);
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(ec, std::errc::file_exists);
  }
  EXPECT_EQ(readFileText(dir / "victim"), "precious");
  EXPECT_FALSE(fs::exists(dir / "not-yet"));
}

TEST(FileHandle, AnUnnamedFileLeavesNoNameBehind) {
  qelp::test::TempDir dir;
  std::error_code ec;
  FileHandle file = FileHandle::createUnnamed(dir.path(), ec);
  ASSERT_TRUE(file.isOpen()) << ec.message();
  EXPECT_TRUE(file.writeAll("data", 4, ec));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// With a /proc that is not this process's own (another one mounted over
// it), /proc/self/fd leads to some other file: the reopen says so and opens
// nothing, so nothing is done to that file in the descriptor's name. Tried
// in a child with a mount namespace of its own.
TEST(FileHandle, AReopenThatReachesAnotherFileIsRefused) {
  qelp::test::TempDir dir;
  std::ofstream(dir / "mine") << "mine";
  std::ofstream(dir / "theirs") << "theirs";
  fs::create_directories(dir / "proc" / "self" / "fd");
  for (int n = 0; n < 1024; ++n)
    fs::create_symlink(dir / "theirs", dir / "proc" / "self" / "fd" / std::to_string(n));

  const qelp::test::MountNamespaceChild child = qelp::test::runInOwnMountNamespace([&] {
    std::error_code ec;
    const FolderHandle folder = FolderHandle::open(dir.path(), ec);
    const FileHandle file = folder.openFile("mine", ec);
    if (!file.isOpen()) return 3;
    if (!qelp::test::bindOverProc(dir / "proc")) return qelp::test::MountNamespaceChild::cannotMountHere;
    const FileHandle reopened = file.reopenForReading(ec);
    if (reopened.isOpen()) return 1;
    return ec == qelp::platform::reopenedAnotherFileError() ? 0 : 2;
  });
  if (child.unavailable) GTEST_SKIP() << "no mount namespace of its own here";
  ASSERT_FALSE(child.timedOut) << "the child did not end within a minute";
  EXPECT_EQ(child.exitCode, 0) << "1: the other file was opened; 2: another error; 3: no file";
  EXPECT_EQ(readFileText(dir / "theirs"), "theirs");
}

}  // namespace
