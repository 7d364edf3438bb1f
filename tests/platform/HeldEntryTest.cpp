// A held folder opened as a folder to work in: the very folder held,
// whatever its path names by then.

#include "platform/HeldEntry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/FileHandle.h"
#include "platform/FolderHandle.h"
#include "support/MountNamespaceChild.h"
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

// Where /proc is an empty tmpfs (some containers), a held folder still
// opens as the very folder held, and a held file is opened again by its
// name there. Where /proc is not this process's own, and leads to other
// files, a held file is not opened through it, and the error says /proc is
// why. Tried in a child with a mount namespace of its own.
TEST(HeldEntry, OpensWithoutProcAndRefusesAProcNotItsOwn) {
  qelp::test::TempDir dir;
  fs::create_directory(dir / "cache");
  std::ofstream(dir / "cache" / "mine") << "mine";
  std::ofstream(dir / "theirs") << "theirs";
  fs::create_directories(dir / "proc" / "self" / "fd");
  for (int n = 0; n < 1024; ++n)
    fs::create_symlink(dir / "theirs", dir / "proc" / "self" / "fd" / std::to_string(n));

  enum Outcome { passed, noFolderWithoutProc, notTheFolderHeld, noFileWithoutProc, theirsOpened, otherError };
  const qelp::test::MountNamespaceChild child = qelp::test::runInOwnMountNamespace([&] {
    std::error_code ec;
    const HeldEntry folder = HeldEntry::hold(dir / "cache", ec);
    const HeldEntry file = folder.child("mine", ec);
    if (!folder.isHeld() || !file.isHeld()) return int(otherError);
    fs::rename(dir / "cache", dir / "moved");
    fs::create_directory(dir / "cache");
    if (!qelp::test::mountEmptyProc()) return qelp::test::MountNamespaceChild::cannotMountHere;
    const FolderHandle opened = folder.openFolder(ec);
    if (!opened.isOpen()) return int(noFolderWithoutProc);
    if (!opened.createFile("made", ec).isOpen() || !fs::exists(dir / "moved" / "made"))
      return int(notTheFolderHeld);
    if (!file.openForReading(&folder, ec).isOpen()) return int(noFileWithoutProc);

    if (!qelp::test::bindOverProc(dir / "proc")) return qelp::test::MountNamespaceChild::cannotMountHere;
    if (file.openForReading(&folder, ec).isOpen()) return int(theirsOpened);
    if (ec != qelp::platform::reopenedAnotherFileError()) return int(otherError);
    return folder.openFolder(ec).isOpen() ? int(passed) : int(noFolderWithoutProc);
  });
  if (child.unavailable) GTEST_SKIP() << "no mount namespace of its own here";
  ASSERT_FALSE(child.timedOut) << "the child did not end within a minute";
  EXPECT_EQ(child.exitCode, passed)
      << "1: no folder without /proc; 2: not the folder held; 3: no file "
         "without /proc; 4: another file opened through /proc; 5: another error";
}

}  // namespace
