#include "services/ForeignDataFiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <system_error>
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

// Another user who can change the way to a data file swaps it between the
// judgement and the open: the search folder sits in their folder, or a
// folder on the way is writable by all without the sticky bit. The walk
// reads the file it judged, never theirs.
TEST(ForeignDataFiles, TheFileReadIsTheFileJudged) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  qelp::test::TempDir dir;
  const fs::path shared = qelp::test::makeSharedFolder(dir, "shared");
  // A folder of ours that anyone may rename entries in.
  const auto openToAll = [](const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
  };
  writeFileText(shared / "ours.rom", "ours");
  asOtherUser("printf theirs > " + (shared / "theirs.rom").string());

  struct Case {
    const char* name;
    fs::path searchFolder;
    std::function<void()> layOut;  // beside roms/a.rom, ours, put in place for every case
    std::string swap;              // what the other user runs between the judgement and the open
  };
  const fs::path theirs = shared / "theirs";
  const Case cases[] = {
      {"the search folder, in a folder of theirs", theirs / "work",
       [&] { asOtherUser("mkdir " + theirs.string()); },
       "cd " + theirs.string() +
           " && mv work work.judged && mkdir -p work/roms && printf theirs > work/roms/a.rom"},
      {"a folder on the way, in a folder anyone may change", shared / "s2", [&] { openToAll(shared / "s2"); },
       "cd " + (shared / "s2").string() +
           " && mv roms roms.judged && mkdir roms && printf theirs > roms/a.rom"},
      {"the file, in a folder anyone may change", shared / "s3", [&] { openToAll(shared / "s3/roms"); },
       "cd " + (shared / "s3/roms").string() + " && mv a.rom a.judged && printf theirs > a.rom"},
      {"the link judged, in a folder anyone may change", shared / "s4",
       [&] {
         openToAll(shared / "s4/roms");
         fs::create_symlink(shared / "ours.rom", shared / "s4/roms/a.rom");
       },
       "cd " + (shared / "s4/roms").string() + " && rm a.rom && ln -s " + (shared / "theirs.rom").string() +
           " a.rom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.layOut();
    const fs::path file = c.searchFolder / "roms/a.rom";
    if (!fs::is_symlink(file)) {
      fs::create_directories(file.parent_path());
      writeFileText(file, "ours");
    }

    DataFileWalk walk = walkToDataFile(c.searchFolder, "roms/a.rom", [&] { asOtherUser(c.swap); });
    EXPECT_FALSE(walk.foreign);
    EXPECT_EQ(walk.file.path(), file.string());
    std::error_code ec;
    const std::vector<u8> read = walk.file.readStart(64, ec);
    EXPECT_EQ(std::string(read.begin(), read.end()), "ours") << ec.message();
    // The swap took place: the name now leads to their file.
    EXPECT_EQ(readFileText(file), "theirs");
  }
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
