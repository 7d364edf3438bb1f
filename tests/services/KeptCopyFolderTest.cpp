// The folder of kept copies holds a copy only where nobody but this user may
// add or rename anything: made private when missing, and refused when it,
// or a folder on the way to it, is another user's, or others may write in
// it.

#include "services/KeptCopyFolder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/FileModeText.h"
#include "support/OtherUser.h"
#include "support/ScopedKeptCopyFolder.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

void giveToOtherUser(const fs::path& path) {
  ASSERT_EQ(::chown(path.c_str(), qelp::test::otherUserId, qelp::test::otherUserId), 0) << path;
}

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

}  // namespace
