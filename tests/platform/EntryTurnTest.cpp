// The turn of the file at a name: held only while the name holds the file
// locked; a waiter whose file another moves away takes the turn of the file
// then at the name; a bounded wait; nothing to take at a name that holds no
// regular file (never opened: a FIFO would wait for a writer); and no turn,
// said why, where the file system lends no locks.

#include "platform/EntryTurn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/ChildWithoutLocks.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::platform::EntryTurn;
using qelp::platform::FolderHandle;

namespace {

std::chrono::steady_clock::time_point in(std::chrono::milliseconds wait) {
  return std::chrono::steady_clock::now() + wait;
}

qelp::platform::FileIdentity identityOf(const FolderHandle& folder, const std::string& name) {
  std::error_code ec;
  return folder.status(name, ec).identity;
}

TEST(EntryTurn, OneHolderAtATimeAndTheFileAtTheNameWhenItIsTaken) {
  qelp::test::TempDir dir;
  std::ofstream(dir / "image") << "first";
  std::error_code ec;
  const FolderHandle folder = FolderHandle::open(dir.path(), ec);
  ASSERT_TRUE(folder.isOpen()) << ec.message();
  const auto first = identityOf(folder, "image");

  EntryTurn held = EntryTurn::take(folder, "image", in(std::chrono::seconds(10)), {}, ec);
  ASSERT_TRUE(held.isHeld()) << ec.message();
  EXPECT_TRUE(held.file().sameFileAs(first));

  int told = 0;
  const EntryTurn waited = EntryTurn::take(
      folder, "image", in(std::chrono::milliseconds(50)), [&] { ++told; }, ec);
  EXPECT_FALSE(waited.isHeld());
  EXPECT_EQ(ec, qelp::platform::entryTurnTakenError()) << ec.message();
  EXPECT_EQ(told, 1);

  // While another waits for the file, it is moved away and another put at
  // the name: the waiter takes the turn of the file now there, though the
  // first is still locked.
  qelp::platform::FileIdentity second;
  const EntryTurn moved = EntryTurn::take(
      folder, "image", in(std::chrono::seconds(10)),
      [&] {
        fs::rename(dir / "image", dir / "image.old");
        std::ofstream(dir / "image") << "second";
        second = identityOf(folder, "image");
      },
      ec);
  ASSERT_TRUE(moved.isHeld()) << ec.message();
  EXPECT_TRUE(moved.file().sameFileAs(second));
  EXPECT_FALSE(moved.file().sameFileAs(first));
}

TEST(EntryTurn, ANameThatHoldsNoRegularFileHasNothingToTake) {
  qelp::test::TempDir dir;
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "link");
  std::error_code ec;
  const FolderHandle folder = FolderHandle::open(dir.path(), ec);
  ASSERT_TRUE(folder.isOpen()) << ec.message();
  for (const char* name : {"missing", "folder", "fifo", "link"}) {
    SCOPED_TRACE(name);
    const EntryTurn turn = EntryTurn::take(folder, name, in(std::chrono::seconds(10)), {}, ec);
    EXPECT_FALSE(turn.isHeld());
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(turn.foundNoFile());
  }
}

TEST(EntryTurn, NoTurnWhereTheFileSystemLendsNoLocks) {
  qelp::test::TempDir dir;
  std::ofstream(dir / "image") << "x";
  const int outcome = qelp::test::exitCodeWithoutLocks([&] {
    std::error_code ec;
    const FolderHandle folder = FolderHandle::open(dir.path(), ec);
    if (!folder.isOpen()) return 3;
    const EntryTurn turn = EntryTurn::take(folder, "image", in(std::chrono::seconds(5)), {}, ec);
    if (turn.isHeld()) return 1;
    if (ec) return 2;
    return turn.whyNone() == std::errc::no_lock_available ? 0 : 4;
  });
  EXPECT_EQ(outcome, 0) << "1: held, 2: an error, 4: another reason";
}

}  // namespace
