// The sweeps of stale temporary files: of a whole folder (the media
// cache's), and of one file's siblings (an image's); neither takes a file
// that a writer holds in use, whatever its process id, nor a file of
// another user's that merely carries a temporary name.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FileTestHelpers.h"
#include "platform/FolderHandle.h"
#include "services/AtomicFileWriter.h"
#include "services/StaleTemporaries.h"
#include "support/HeldLock.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// The id of a process that has ended and been reaped.
int endedProcessId() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// The sweep of the whole folder at `folder`, as the media cache runs it on
// the folder it holds: the paths removed.
std::vector<fs::path> removeStaleTempFilesIn(const fs::path& folder) {
  std::error_code ec;
  const qelp::platform::FolderHandle held = qelp::platform::FolderHandle::open(folder, ec);
  EXPECT_TRUE(held.isOpen()) << ec.message();
  std::vector<fs::path> removed;
  for (const std::string& name : qelp::removeStaleTemporariesIn(held)) removed.push_back(folder / name);
  return removed;
}

TEST(StaleTempFilesIn, OnlyRegularTemporaryFilesNobodyHoldsInUseGo) {
  qelp::test::TempDir dir;
  const std::string ended = std::to_string(endedProcessId());
  const std::string own = std::to_string(::getpid());
  const std::vector<std::string> stale = {
      "a.dsk." + ended + "-1.qelptmp",
      "0123abcd-GAME.DSK." + ended + "-12.qelptmp",  // any target's
      "a.dsk." + own + "-1.qelptmp",                 // whatever id: this process's
      "a.dsk.1-1.qelptmp",                           // or init's
  };
  const std::string inUse = "b.dsk.1-2.qelptmp";
  const std::vector<std::string> kept = {
      inUse,
      "a.dsk",
      "notes." + ended + ".qelptmp",  // no "-<n>"
      "b." + ended + "-x.qelptmp",
      "." + ended + "-1.qelptmp",  // no target name
  };
  for (const std::string& name : stale) writeFileText(dir / name, "x");
  for (const std::string& name : kept) writeFileText(dir / name, "x");
  // Only regular files, and only in the folder itself.
  fs::create_directory(dir / ("folder." + ended + "-1.qelptmp"));
  fs::create_symlink(dir / "a.dsk", dir / ("link." + ended + "-1.qelptmp"));
  fs::create_directory(dir / "sub");
  writeFileText(dir / "sub" / ("c." + ended + "-1.qelptmp"), "x");
  const qelp::test::HeldLock writer(dir / inUse);  // another run writes it
  ASSERT_TRUE(writer.isHeld());

  std::vector<fs::path> removed = removeStaleTempFilesIn(dir.path());
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected;
  for (const std::string& name : stale) expected.push_back(dir / name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / ("folder." + ended + "-1.qelptmp")));
  EXPECT_TRUE(fs::is_symlink(dir / ("link." + ended + "-1.qelptmp")));
  EXPECT_TRUE(fs::exists(dir / "sub" / ("c." + ended + "-1.qelptmp")));
}

// A sweep runs only in its folder's turn, never waiting for it: while
// another program holds the turn (a run between its exchange and its check,
// with another run's file at its temporary name for a moment), nothing is
// taken; the next sweep, in the turn, takes what is left behind.
TEST(StaleTempFilesIn, NothingIsTakenOutsideTheFoldersTurn) {
  qelp::test::TempDir dir;
  const std::string stale = "a.dsk." + std::to_string(endedProcessId()) + "-1.qelptmp";
  writeFileText(dir / stale, "x");
  {
    const qelp::test::HeldLock turn(dir.path(), qelp::test::HeldLock::Kind::exclusive);
    ASSERT_TRUE(turn.isHeld());
    EXPECT_TRUE(removeStaleTempFilesIn(dir.path()).empty());
    EXPECT_TRUE(removeStaleTempSiblings(dir / "a.dsk").empty());
    EXPECT_TRUE(fs::exists(dir / stale));
  }
  EXPECT_EQ(removeStaleTempFilesIn(dir.path()), std::vector<fs::path>{dir / stale});
}

// In a folder every user may add to, another user may give a file of theirs
// a temporary name of a process that has ended: root's sweeps take only the
// temporary files that are root's own.
TEST(StaleTempFilesIn, AnotherUsersFileWithATemporaryNameStays) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  qelp::test::TempDir dir;
  const fs::path shared = qelp::test::makeSharedFolder(dir, "shared");
  const std::string ended = std::to_string(endedProcessId());
  const fs::path theirs = shared / ("d.dsk." + ended + "-1.qelptmp");
  const fs::path ours = shared / ("d.dsk." + ended + "-2.qelptmp");
  for (const bool wholeFolder : {false, true}) {
    SCOPED_TRACE(wholeFolder ? "the whole folder" : "the siblings of d.dsk");
    ASSERT_EQ(qelp::test::runAsOtherUser({"/bin/sh", "-c", "printf theirs > " + theirs.string()}).exitCode,
              0);
    writeFileText(ours, "half a save");
    const std::vector<fs::path> removed =
        wholeFolder ? removeStaleTempFilesIn(shared) : removeStaleTempSiblings(shared / "d.dsk");
    EXPECT_EQ(removed, std::vector<fs::path>{ours});
    EXPECT_EQ(readFileText(theirs), "theirs");
    EXPECT_FALSE(fs::exists(ours));
    fs::remove(theirs);
  }
}

}  // namespace

namespace {

// A run killed while it wrote a guest or recovery copy of an image leaves
// that copy's temporary file, under the copy's name rather than the
// image's: the next sweep of the image takes those too, but not one another
// run still writes, nor those of another image's copies.
TEST(StaleTempSiblings, TheTemporariesOfAnImagesCopiesGoWithTheImages) {
  qelp::test::TempDir dir;
  const std::string ended = std::to_string(endedProcessId());
  const std::vector<std::string> stale = {
      "p.guest-1765960000-1.dsk." + ended + "-1.qelptmp",
      "p.dsk.recovered.woz." + ended + "-1.qelptmp",
      "p.dsk.recovered-2.woz." + ended + "-1.qelptmp",
  };
  const std::string inUse = "p.guest-1765960001-1.dsk." + ended + "-2.qelptmp";
  const std::vector<std::string> others = {"q.guest-1765960000-1.dsk." + ended + "-1.qelptmp",
                                           "q.dsk.recovered.woz." + ended + "-1.qelptmp"};
  for (const std::string& name : stale) writeFileText(dir / name, "half a copy");
  for (const std::string& name : others) writeFileText(dir / name, "another image's copy");
  writeFileText(dir / inUse, "a copy another run writes");
  const qelp::test::HeldLock anotherRun(dir / inUse);
  ASSERT_TRUE(anotherRun.isHeld());

  std::vector<fs::path> removed = removeStaleCopyTempSiblings(dir / "p.dsk");
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected;
  for (const std::string& name : stale) expected.push_back(dir / name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(fs::exists(dir / inUse));
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

}  // namespace
