// A folder's turn: one holder at a time, across descriptions and processes,
// even within one process and through one handle; a bounded wait; and no
// turn at all, said why, where the folder cannot be read or the file
// system lends no locks.

#include "platform/FolderTurn.h"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/LockWait.h"
#include "support/ChildWithoutLocks.h"
#include "support/HeldLock.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::platform::FolderHandle;
using qelp::platform::FolderTurn;

namespace {

FolderHandle openFolder(const fs::path& path) {
  std::error_code ec;
  FolderHandle folder = FolderHandle::open(path, ec);
  EXPECT_TRUE(folder.isOpen()) << ec.message();
  return folder;
}

std::chrono::steady_clock::time_point in(std::chrono::milliseconds wait) {
  return std::chrono::steady_clock::now() + wait;
}

// The folder handle only names the folder: each turn is a lock of its own,
// so a second turn through the very same handle waits as another process's
// would (a lock taken on the handle, or on a copy of it, would be shared by
// every holder, or be no lock at all).
TEST(FolderTurn, EachTurnIsALockOfItsOwnEvenThroughOneHandle) {
  qelp::test::TempDir dir;
  const FolderHandle folder = openFolder(dir.path());
  std::error_code ec;
  std::optional<FolderTurn> first = FolderTurn::takeIfFree(folder, ec);
  ASSERT_TRUE(first->isHeld()) << ec.message();

  const FolderTurn second = FolderTurn::takeIfFree(folder, ec);
  EXPECT_FALSE(second.isHeld());
  EXPECT_EQ(ec, qelp::platform::turnTakenError()) << ec.message();
  int told = 0;
  const FolderTurn waited = FolderTurn::take(
      folder, in(std::chrono::milliseconds(50)), [&] { ++told; }, ec);
  EXPECT_FALSE(waited.isHeld());
  EXPECT_EQ(ec, qelp::platform::turnTakenError()) << ec.message();
  EXPECT_EQ(told, 1);

  first.reset();
  const FolderTurn third = FolderTurn::takeIfFree(folder, ec);
  EXPECT_TRUE(third.isHeld()) << ec.message();
}

// A descriptor opened as a path only holds no lock at all: a try at one is
// a fault, never taken for a file system that lends no locks (which would
// let a writer go on without its turn, silently).
TEST(FolderTurn, ALockTriedOnAPathOnlyDescriptorIsAFault) {
  qelp::test::TempDir dir;
  const int pathOnly = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(pathOnly, 0);
  std::error_code ec;
  EXPECT_EQ(qelp::platform::tryExclusiveLock(pathOnly, ec), qelp::platform::LockTry::failed);
  EXPECT_EQ(ec, std::errc::bad_file_descriptor);
  ::close(pathOnly);
}

TEST(FolderTurn, AnotherProcesssTurnIsWaitedForABoundedTime) {
  qelp::test::TempDir dir;
  const FolderHandle folder = openFolder(dir.path());
  const qelp::test::HeldLock other(dir.path(), qelp::test::HeldLock::Kind::exclusive);
  ASSERT_TRUE(other.isHeld());
  std::error_code ec;
  const FolderTurn waited = FolderTurn::take(folder, in(std::chrono::milliseconds(50)), {}, ec);
  EXPECT_FALSE(waited.isHeld());
  EXPECT_EQ(ec, qelp::platform::turnTakenError()) << ec.message();
}

// Codes the children below report by.
enum Outcome { noTurnAsSaid = 0, held = 1, errorInstead = 2, otherReason = 3 };

template <class Take>
int outcomeOf(Take take, std::errc expectedWhy) {
  std::error_code ec;
  const FolderTurn turn = take(ec);
  if (turn.isHeld()) return held;
  if (ec) return errorInstead;
  return turn.whyNone() == expectedWhy ? noTurnAsSaid : otherReason;
}

TEST(FolderTurn, NoTurnWhereTheFolderCannotBeReadOrTheFileSystemLendsNoLocks) {
  qelp::test::TempDir dir;
  const fs::path folderPath = dir / "drop";
  fs::create_directory(folderPath);
  // In a child process: no test assertion there.
  const auto takeIn = [&](std::error_code& ec) {
    const FolderHandle folder = FolderHandle::open(folderPath, ec);
    return folder.isOpen() ? FolderTurn::take(folder, in(std::chrono::seconds(5)), {}, ec) : FolderTurn();
  };
  EXPECT_EQ(qelp::test::exitCodeWithoutLocks([&] { return outcomeOf(takeIn, std::errc::no_lock_available); }),
            noTurnAsSaid)
      << "where every lock is refused";

  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  // Its owner may add to it and enter it, but not read it (a drop folder).
  fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
  ASSERT_TRUE(qelp::test::giveToOtherUser(folderPath));
  fs::permissions(folderPath, static_cast<fs::perms>(0333));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(qelp::test::otherUserId) != 0 || ::setuid(qelp::test::otherUserId) != 0) ::_exit(125);
    ::_exit(outcomeOf(takeIn, std::errc::permission_denied));
  }
  const int status = qelp::test::reapWithin(child, "the turn taken as the folder's owner");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), noTurnAsSaid) << "in a folder its owner may not read";
}

}  // namespace
