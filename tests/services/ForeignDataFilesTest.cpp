#include "services/ForeignDataFiles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "FileTestHelpers.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::test::otherUserId;

namespace {

// Runs a shell command as the other user; paths here hold no quotes.
void asOtherUser(const std::string& command) {
  const qelp::test::ProgramResult result = qelp::test::runAsOtherUser({"sh", "-c", command});
  ASSERT_EQ(result.exitCode, 0) << command << ": " << result.err;
}

// Each case is a search folder in a shared folder (sticky and writable by
// all, as /tmp is) holding roms/a.rom, put there by this user (root here) or
// by the other user.
TEST(ForeignDataFiles, WhatAnotherUserOwnsOnTheWayIsFound) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  qelp::test::TempDir dir;
  const fs::path shared = qelp::test::makeSharedFolder(dir, "shared");
  const fs::path theirs = shared / "theirs.rom";
  asOtherUser("printf x > " + theirs.string());
  const auto ownFolder = [&](const std::string& name, fs::perms perms) {
    fs::create_directories(shared / name / "roms");
    fs::permissions(shared / name / "roms", perms);
    return shared / name;
  };
  const fs::perms everyone = fs::perms::all;
  const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;

  // Their folder on the way.
  const fs::path folderOfTheirs = shared / "s1";
  fs::create_directories(folderOfTheirs);
  fs::permissions(folderOfTheirs, everyone);
  asOtherUser("mkdir " + (folderOfTheirs / "roms").string() + " && printf x > " +
              (folderOfTheirs / "roms/a.rom").string());
  // Their file in a folder of ours that everyone may write.
  const fs::path fileOfTheirs = ownFolder("s2", everyone);
  asOtherUser("printf x > " + (fileOfTheirs / "roms/a.rom").string());
  // Our file in a sticky folder everyone may add to: taken.
  const fs::path oursInSticky = ownFolder("s3", sticky);
  writeFileText(oursInSticky / "roms/a.rom", "x");
  // Our link to their file.
  const fs::path linkToTheirs = ownFolder("s4", fs::perms::owner_all);
  fs::create_symlink(theirs, linkToTheirs / "roms/a.rom");
  // Their link to our file.
  const fs::path theirLink = ownFolder("s5", everyone);
  writeFileText(shared / "ours.rom", "x");
  ASSERT_TRUE(qelp::test::plantLinkAsOtherUser(shared / "ours.rom", theirLink / "roms/a.rom"));
  // The search folder itself is theirs.
  const fs::path searchFolderOfTheirs = shared / "s6";
  asOtherUser("mkdir -p " + (searchFolderOfTheirs / "roms").string() + " && printf x > " +
              (searchFolderOfTheirs / "roms/a.rom").string());
  // Nothing there.
  const fs::path empty = ownFolder("s7", everyone);

  struct Case {
    fs::path folder;
    std::optional<fs::path> owned;  // empty: nothing foreign
    bool throughLink = false;
  };
  const Case cases[] = {
      {folderOfTheirs, folderOfTheirs / "roms"},
      {fileOfTheirs, fileOfTheirs / "roms/a.rom"},
      {oursInSticky, std::nullopt},
      {linkToTheirs, linkToTheirs / "roms/a.rom", true},
      {theirLink, theirLink / "roms/a.rom"},
      {searchFolderOfTheirs, searchFolderOfTheirs},
      {empty, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ForeignDataFile> found = foreignEntryOnTheWay(c.folder, "roms/a.rom");
    ASSERT_EQ(found.has_value(), c.owned.has_value()) << c.folder;
    if (!found) continue;
    EXPECT_EQ(found->candidate, c.folder / "roms/a.rom");
    EXPECT_EQ(found->owned, *c.owned);
    EXPECT_EQ(found->throughLink, c.throughLink) << c.folder;
    EXPECT_EQ(found->ownerId, otherUserId);
  }

  // The current folder is the empty search folder; the candidate keeps the
  // name as given.
  const fs::path previous = fs::current_path();
  fs::current_path(folderOfTheirs);
  const std::optional<ForeignDataFile> here = foreignEntryOnTheWay({}, "roms/a.rom");
  fs::current_path(previous);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->candidate, "roms/a.rom");
  EXPECT_EQ(here->owned, "roms");
}

TEST(ForeignDataFiles, TheLineSaysWhatWasPassedOverWhyAndHowToTakeIt) {
  const std::string rule = ": data files of a user who is neither you nor root are not taken; ";
  struct Case {
    std::vector<ForeignDataFile> passedOver;
    std::string option;
    std::string text;
  };
  const Case cases[] = {
      {{{"/tmp/roms/apple2.rom", "/tmp/roms/apple2.rom", false, 65534}},
       "--rom",
       "passed over /tmp/roms/apple2.rom (it belongs to nobody, user 65534)" + rule +
           "--rom can still name it"},
      {{{"/tmp/roms/x.rom", "/tmp/roms", false, 65534},
        {"../../roms/x.rom", "../../roms/x.rom", true, 4242424}},
       "",
       "passed over /tmp/roms/x.rom (the folder /tmp/roms belongs to nobody, user 65534), ../../roms/x.rom "
       "(what the link ../../roms/x.rom leads to belongs to user 4242424)" +
           rule + "to use one, copy it into /home/me/QELP/roms"},
      // A name that would take over the terminal or forge a line.
      {{{"/tmp/\x1B[2J\r\n\x7F\xC2\x9B/d.dsk", "/tmp/\x1B[2J\r\n\x7F\xC2\x9B", false, 65534}},
       "--disk",
       "passed over /tmp/\\x1B[2J\\r\\n\\x7F\\xC2\\x9B/d.dsk (the folder /tmp/\\x1B[2J\\r\\n\\x7F\\xC2\\x9B "
       "belongs to nobody, user 65534)" +
           rule + "--disk can still name it"},
  };
  for (const Case& c : cases) EXPECT_EQ(passedOverText(c.passedOver, c.option, "/home/me/QELP/roms"), c.text);
}

}  // namespace
