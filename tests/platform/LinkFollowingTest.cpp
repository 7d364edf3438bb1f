/*
 * Tests mayFollowLinkAt under the protected_symlinks rule: a link is refused only when its folder
 * is world-writable and sticky and the link is owned by neither us nor the folder's owner. A
 * refusal sets linkNotFollowedError, which compares equal to permission_denied and carries its own
 * message, and a missing link gives the system's error instead.
 */
#include "platform/LinkFollowing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/FolderHandle.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::platform::FolderHandle;
using qelp::platform::mayFollowLinkAt;

namespace {

// The protected_symlinks rule: in a world-writable sticky folder only a
// link of our own or of the folder's owner is followed; elsewhere any link.
TEST(LinkFollowing, FollowsOnlyTrustedLinksInASharedFolder) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  using fs::perms;
  struct Case {
    const char* name;
    perms folderMode;
    bool folderIsTheirs;
    bool linkIsTheirs;
    bool followed;
  };
  // Mode 1777: every user may write here, and the sticky bit keeps them from removing or renaming
  // each other's entries.
  const perms shared = perms::all | perms::sticky_bit;
  const Case cases[] = {
      {"their link in a shared folder", shared, false, true, false},
      {"our link in a shared folder", shared, false, false, true},
      {"their link in their shared folder", shared, true, true, true},
      {"their link in a world-writable folder without the sticky bit", perms::all, false, true, true},
      {"their link in a sticky folder only we may write", perms::owner_all | perms::sticky_bit, false, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qelp::test::TempDir dir;
    const fs::path folder = qelp::test::makeSharedFolder(dir, "folder");
    const fs::path link = folder / "link";
    if (c.linkIsTheirs) {
      ASSERT_TRUE(qelp::test::plantLinkAsOtherUser(dir / "target", link));
    } else {
      fs::create_symlink(dir / "target", link);
    }
    // Owner 0 is root, and chown to it needs root privileges; otherUserId makes the folder's owner
    // the same user as a planted link, which is the case the rule lets through.
    const unsigned owner = c.folderIsTheirs ? qelp::test::otherUserId : 0;
    ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
    fs::permissions(folder, c.folderMode);
    std::error_code ec;
    const FolderHandle opened = FolderHandle::open(folder, ec);
    ASSERT_TRUE(opened.isOpen()) << ec.message();
    EXPECT_EQ(mayFollowLinkAt(opened, "link", ec), c.followed);
    // The error is checked only on refusal, because a followed link leaves ec as the call set it.
    if (!c.followed) {
      EXPECT_EQ(ec, qelp::platform::linkNotFollowedError());
      EXPECT_EQ(ec, std::errc::permission_denied);
      EXPECT_EQ(ec.message(),
                "not following a link that another user owns in a world-writable sticky folder");
    }
  }
}

// A missing name is not reported as a refused link: ec carries the lookup's own failure.
TEST(LinkFollowing, AMissingLinkGivesTheSystemsReason) {
  qelp::test::TempDir dir;
  std::error_code ec;
  EXPECT_FALSE(mayFollowLinkAt(FolderHandle::open(dir.path(), ec), "missing", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

}  // namespace
