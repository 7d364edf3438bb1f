// The folder of kept copies holds a copy only where nobody but this user may
// add or rename anything: made private when missing, and refused when it,
// or a folder on the way to it, is another user's, or others may write in
// it. The data home's folders on the way are made by the same walk, only
// when a copy is to be kept, and only where they are the user's own.

#include "services/KeptCopyFolder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "support/FileModeText.h"
#include "support/OtherUser.h"
#include "support/ScopedDataHome.h"
#include "support/ScopedKeptCopyFolder.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

void giveToOtherUser(const fs::path& path) { ASSERT_TRUE(qelp::test::giveToOtherUser(path)) << path; }

TEST(KeptCopyFolder, OnlyAFolderOfThisUsersOwnThatNobodyElseMayWriteHoldsCopies) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& kept)> layOut;
    bool opens;
    bool givesAway = false;  // gives a folder to another user, which only root may
  };
  const Case cases[] = {
      {"missing: made private", [](const fs::path&) {}, true},
      {"writable by its group",
       [](const fs::path& kept) {
         fs::create_directories(kept);
         fs::permissions(kept, fs::perms::owner_all | fs::perms::group_all);
       },
       false},
      {"another user's",
       [](const fs::path& kept) {
         fs::create_directories(kept);
         fs::permissions(kept, fs::perms::owner_all);
         giveToOtherUser(kept);
       },
       false, true},
      {"in a folder of another user's",
       [](const fs::path& kept) {
         fs::create_directories(kept);
         fs::permissions(kept, fs::perms::owner_all);
         giveToOtherUser(kept.parent_path());
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.givesAway && ::geteuid() != 0) continue;
    const qelp::test::ScopedKeptCopyFolder kept;
    c.layOut(kept.path());
    std::error_code ec;
    const qelp::KeptCopyFolder folder = qelp::openKeptCopyFolder(ec);
    EXPECT_EQ(folder.folder.isOpen(), c.opens) << ec.message();
    if (c.opens) {
      EXPECT_EQ(folder.shown, kept.path());
      EXPECT_EQ(qelp::test::FileMode(fs::status(kept.path()).permissions()), qelp::test::FileMode(0700u));
    } else {
      EXPECT_TRUE(ec) << "a refusal says why";
    }
  }
}

// The data home (here root/<case>/QELP, as XDG_DATA_HOME=root/<case> gives
// it) is made, with every missing folder on the way, private, when the
// first copy is kept there; never inside a folder of another user's (as
// `sudo` keeping the caller's HOME gives root), nor where another user's
// link leads; the user's own link is followed.
TEST(KeptCopyFolder, TheDataHomeIsMadeOnlyWhereItIsTheUsersOwn) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  qelp::test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path shared = qelp::test::makeSharedFolder(dir, "shared");
  fs::create_directory(root / "theirs");
  giveToOtherUser(root / "theirs");
  fs::permissions(root / "theirs", fs::perms::all);
  fs::create_directory(root / "victim");
  fs::create_directory(root / "ours");
  ASSERT_TRUE(qelp::test::plantLinkAsOtherUser(root / "victim", shared / "planted"));
  fs::create_directory_symlink(root / "ours", shared / "own");
  struct Case {
    const char* name;
    fs::path dataFolder;             // what XDG_DATA_HOME would name
    std::vector<fs::path> madeHere;  // the folders made, private; empty: refused
    fs::path leftEmpty;              // a folder where nothing may be made
  };
  const fs::path mine = root / "mine";
  const Case cases[] = {
      {"missing up to a folder of the user's own",
       mine / "xdg",
       {mine, mine / "xdg", mine / "xdg" / "QELP", mine / "xdg" / "QELP" / "kept"},
       {}},
      {"inside a folder of another user's", root / "theirs" / "xdg", {}, root / "theirs"},
      {"through a link another user planted", shared / "planted", {}, root / "victim"},
      {"through the user's own link",
       shared / "own",
       {root / "ours" / "QELP", root / "ours" / "QELP" / "kept"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qelp::test::ScopedDataHome home(c.dataFolder / "QELP");
    std::error_code ec;
    const qelp::KeptCopyFolder folder = qelp::openKeptCopyFolder(ec);
    EXPECT_EQ(folder.folder.isOpen(), !c.madeHere.empty()) << ec.message();
    for (const fs::path& made : c.madeHere)
      EXPECT_EQ(qelp::test::FileMode(fs::status(made).permissions()), qelp::test::FileMode(0700u)) << made;
    if (!c.leftEmpty.empty()) {
      EXPECT_TRUE(fs::is_empty(c.leftEmpty)) << "made a folder in " << c.leftEmpty;
    }
  }
}

}  // namespace
