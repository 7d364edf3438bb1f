#include "platform/PrivateTempFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <vector>

#include "support/HeldLock.h"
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

namespace {

// A folder a killed run left (this user's own, nobody holding it in use)
// goes, with its files, when the next run makes one. One that a live run
// holds in use stays, whatever process holds it (this one or another), and
// so do names that are not such folders: another prefix, a longer name, a
// link (and what it leads to), another user's folder.
TEST(PrivateTempFolder, FoldersLeftBehindGoWithTheNextMake) {
  qelp::test::TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path().string());
  const auto makeFolder = [&](const std::string& name) {
    const fs::path folder = dir / name;
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    std::ofstream(folder / "GAME.DSK") << "guest";
    return folder;
  };
  const fs::path left = makeFolder("qelp-media-Kd93Ls");
  std::ofstream(left / "GAME.DSK.4242-1.qelptmp") << "curl's download";
  const fs::path inUse = makeFolder("qelp-media-Ab12Cd");
  const qelp::test::HeldLock liveRun(inUse);
  ASSERT_TRUE(liveRun.isHeld());
  const std::vector<fs::path> kept = {inUse, makeFolder("qelp-other-Zz99Zz"),
                                      makeFolder("qelp-media-Zz99Zz9")};
  const fs::path linkTarget = makeFolder("elsewhere");
  fs::create_directory_symlink(linkTarget, dir / "qelp-media-LnkLnk");
  fs::path theirs;
  if (::geteuid() == 0) {
    theirs = makeFolder("qelp-media-Theirs");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }

  std::error_code ec;
  auto made = qelp::platform::PrivateTempFolder::make("qelp-media-", ec);
  ASSERT_TRUE(made) << ec.message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << "left by a killed run";
  for (const fs::path& folder : kept) EXPECT_TRUE(fs::exists(folder / "GAME.DSK")) << folder;
  EXPECT_TRUE(fs::is_symlink(dir / "qelp-media-LnkLnk"));
  EXPECT_TRUE(fs::exists(linkTarget / "GAME.DSK"));
  if (!theirs.empty()) {
    EXPECT_TRUE(fs::exists(theirs / "GAME.DSK"));
  }

  // This run's folder is in use while it lives: the next run keeps it.
  std::ofstream(made->path() / "GAME.DSK") << "guest";
  auto next = qelp::platform::PrivateTempFolder::make("qelp-media-", ec);
  ASSERT_TRUE(next) << ec.message();
  EXPECT_TRUE(fs::exists(made->path() / "GAME.DSK"));
}

}  // namespace
