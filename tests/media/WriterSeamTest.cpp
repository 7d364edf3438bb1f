// Another program at work in the folder while one of the program's writers
// puts its new file in place, for every kind of writer: the new file moved
// away from its temporary name and another user's hard link put there, with
// the rename made to fail (the target swapped for a folder), or the target
// taken at once after the rename. Whatever the writer, the linked file keeps
// its owner, bits and bytes, and the writer does not say it wrote the file.
// An output written whole keeps what its new file holds, which it still has
// open wherever the other program put it, as a copy of its own beside the
// target; no other writer names a kept copy.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "WriterRuns.h"
#include "platform/FolderHandle.h"
#include "services/TemporaryFile.h"
#include "support/FileContents.h"
#include "support/FileModeText.h"
#include "support/ScopedKeptCopyFolder.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::TemporaryFile;

namespace {

using writerruns::imageBytes;
constexpr unsigned thirdUserId = 4242;  // the user whose file is linked in
constexpr mode_t thirdUsersMode = 0640;

// A block image changed by another program: the whole volume goes to a new
// guest copy beside it, whose name must be free. A name taken meanwhile is
// passed over for the next, so this writer may yet write a copy of its own.
writerruns::Outcome asBlockGuestCopy(const std::string& target) {
  qelp::CommitRequest request = writerruns::blockRequest(target);
  request.mountIdentity.permissions = fs::perms::owner_read | fs::perms::owner_write;
  request.guestCopyPath = std::make_shared<std::string>();
  request.wholeCopy.assign(280 * writerruns::blockBytes, 0x5A);
  std::string message;
  const bool saved = request.run(message);
  return {saved, message, {}};
}

struct Writer {
  writerruns::Writer writer;
  bool takesAnotherName = false;  // a name refused is passed over for another of its own
};

std::vector<Writer> writers() {
  std::vector<Writer> all;
  // A disk save that finds the image no longer the file it mounted goes on
  // into a guest copy beside it.
  for (const writerruns::Writer& writer : writerruns::everyWriter)
    all.push_back({writer, std::string(writer.name) == "disk-save"});
  all.push_back({{"block-guest-copy", asBlockGuestCopy}, true});
  return all;
}

// What another program does, and when.
struct Attack {
  const char* name;
  TemporaryFile::Stage stage;
  bool linkAtTheTemporaryName;  // the new file moved away, another user's hard link in its place
  bool targetBecomesAFolder;    // so a rename onto it fails
  bool targetTaken;             // another file renamed onto the target
};

const Attack attacks[] = {
    {"a link at the temporary name before the check", TemporaryFile::Stage::beforeCheck, true, false, false},
    {"a link at the temporary name after the check, the rename failing", TemporaryFile::Stage::beforeRename,
     true, true, false},
    {"the target taken at once after the rename", TemporaryFile::Stage::afterRename, false, false, true},
};

class WriterSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may make another user's file to link in";
  }
  void TearDown() override { TemporaryFile::setSeamForTests({}); }

  qelp::test::TempDir dir;
  const qelp::test::ScopedKeptCopyFolder elsewhere;  // none goes there; nor to the data home
};

TEST_F(WriterSeam, AnotherProgramBetweenTheStepsNeverLeadsAWriterToAnotherFile) {
  const std::string original(imageBytes, '\x96');
  for (const Attack& attack : attacks) {
    for (const Writer& writer : writers()) {
      SCOPED_TRACE(std::string(writer.writer.name) + ": " + attack.name);
      const fs::path folder = dir / "work";
      fs::remove_all(folder);
      fs::create_directory(folder);
      const fs::path target = folder / "img.nib";
      qelp::test::writeFileText(target, original);
      const fs::path third = dir / "third";
      fs::remove(third);
      qelp::test::writeFileText(third, "the third user's");
      ASSERT_EQ(::chown(third.c_str(), thirdUserId, thirdUserId), 0);
      ASSERT_EQ(::chmod(third.c_str(), thirdUsersMode), 0);

      int attacked = 0;
      TemporaryFile::setSeamForTests([&](TemporaryFile::Stage stage, const qelp::platform::FolderHandle&,
                                         const std::string& tempName, const std::string& to) {
        if (stage != attack.stage || attacked > 0) return;
        ++attacked;
        if (attack.linkAtTheTemporaryName) {
          fs::rename(folder / tempName, dir / "moved-away");
          fs::create_hard_link(third, folder / tempName);
        }
        if (attack.targetBecomesAFolder) {
          fs::remove(folder / to);
          fs::create_directory(folder / to);
        }
        if (attack.targetTaken) {
          qelp::test::writeFileText(folder / "decoy", "decoy");
          fs::rename(folder / "decoy", folder / to);
        }
      });
      const writerruns::Outcome written = writer.writer.run(target.string());
      TemporaryFile::setSeamForTests({});

      ASSERT_EQ(attacked, 1) << "the writer never reached the step";
      if (!writer.takesAnotherName) {
        EXPECT_FALSE(written.written) << "said to have written the file";
      }
      if (std::string(writer.writer.name) == "output") {
        EXPECT_EQ(written.kept, (folder / "img.kept.nib").string());
        EXPECT_EQ(qelp::test::readFileText(folder / "img.kept.nib"), std::string(imageBytes, '\xA5'));
        EXPECT_EQ(fs::status(folder / "img.kept.nib").type(), fs::file_type::regular);
      } else {
        EXPECT_EQ(written.kept, "") << "a kept copy named";
      }
      struct stat info {};
      ASSERT_EQ(::stat(third.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, thirdUserId);
      EXPECT_EQ(info.st_gid, thirdUserId);
      EXPECT_EQ(qelp::test::FileMode(info.st_mode), qelp::test::FileMode(thirdUsersMode));
      EXPECT_EQ(qelp::test::readFileText(third), "the third user's");
      // Taken after the rename, the name holds the other program's file, or
      // the image again where a swap was undone; never the writer's bytes.
      const std::string now = attack.targetBecomesAFolder ? "" : qelp::test::readFileText(target);
      if (attack.targetTaken) {
        EXPECT_TRUE(now == "decoy" || now == original) << now.size() << " bytes at the target";
      } else if (!attack.targetBecomesAFolder) {
        EXPECT_TRUE(now == original) << "the target changed";
      }
      fs::remove(dir / "moved-away");
    }
  }
}

}  // namespace
