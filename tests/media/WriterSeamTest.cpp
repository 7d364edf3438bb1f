// Another program at work in the folder while one of the program's writers
// puts its new file in place, for every kind of writer: the new file moved
// away from its temporary name and another user's hard link put there, with
// the rename made to fail (the target swapped for a folder), or the target
// taken at once after the rename. Whatever the writer, the linked file keeps
// its owner, bits and bytes, the writer does not say it wrote the file, and
// an output names no kept copy.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acquire/MediaCacheFiles.h"
#include "media/BlockWriteBack.h"
#include "media/DiskImage.h"
#include "media/FileIdentity.h"
#include "media/HostFileStore.h"
#include "media/ImageFileWriter.h"
#include "platform/FolderHandle.h"
#include "services/OutputFile.h"
#include "services/OutputLog.h"
#include "services/TemporaryFile.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::TemporaryFile;

namespace {

constexpr size_t imageBytes = 232960;  // a whole nibble image, which every writer takes
constexpr size_t blockBytes = 512;
constexpr unsigned thirdUserId = 4242;  // the user whose file is linked in
constexpr mode_t thirdUsersMode = 0640;

// A writer's outcome: whether it said it wrote the file, and the kept copy
// it names, if any.
struct Written {
  bool said = false;
  std::string kept;
};

Written asOutput(const fs::path& target) {
  const std::vector<u8> bytes(imageBytes, 0xA5);
  const qelp::OutputOutcome outcome = qelp::writeOutputWhole(target, bytes.data(), bytes.size());
  return {outcome.written(), outcome.kept.string()};
}

Written asTrace(const fs::path& target) {
  qelp::OutputError error;
  std::unique_ptr<qelp::OutputLog> log = qelp::OutputLog::open(target, error);
  if (!log) return {};
  log->write(std::string(imageBytes, 'T').data(), imageBytes);
  const qelp::OutputOutcome outcome = log->close();
  return {outcome.written(), outcome.kept.string()};
}

Written asDiskSave(const fs::path& target) {
  DiskImage image;
  image.writeBackEnabled = true;
  if (!image.load(target.string())) return {};
  image.pokeNibble(3, 100, 0xD5);
  return {image.flush(), {}};
}

Written asUnmountedImage(const fs::path& target) {
  const std::vector<u8> bytes(imageBytes, 0xA5);
  return {writeThroughTempSibling(target.string(), {{bytes.data(), bytes.size()}}).failure ==
              TempWriteOutcome::Failure::None,
          {}};
}

Written asBlockWriteBack(const fs::path& target) {
  qelp::CommitRequest request;
  request.valid = true;
  request.imagePath = target.string();
  request.mountIdentity = readFileIdentity(target.string(), true);
  request.dataOffset = 0;
  request.dataLength = 280 * blockBytes;
  request.changedElsewhere = std::make_shared<std::atomic<int>>(0);
  request.copyWritten = std::make_shared<std::atomic<bool>>(false);
  request.dirtyBlocks = {2};
  request.blockBytes.assign(blockBytes, 0x5A);
  std::string message;
  return {request.run(message), {}};
}

// A block image changed by another program: the whole volume goes to a new
// guest copy beside it, whose name must be free. A name taken meanwhile is
// passed over for the next, so this writer may yet write a copy of its own.
Written asBlockGuestCopy(const fs::path& target) {
  qelp::CommitRequest request;
  request.valid = true;
  request.imagePath = target.string();
  request.mountIdentity.permissions = fs::perms::owner_read | fs::perms::owner_write;
  request.dataOffset = 0;
  request.dataLength = 280 * blockBytes;
  request.changedElsewhere = std::make_shared<std::atomic<int>>(0);
  request.copyWritten = std::make_shared<std::atomic<bool>>(false);
  request.guestCopyPath = std::make_shared<std::string>();
  request.wholeCopy.assign(280 * blockBytes, 0x5A);
  std::string message;
  return {request.run(message), {}};
}

Written inHostFolder(const fs::path& target) {
  std::error_code ec;
  const qelp::platform::FolderHandle folder = qelp::platform::FolderHandle::open(target.parent_path(), ec);
  const std::vector<u8> bytes(imageBytes, 0xA5);
  std::string error;
  return {qelp::writeHostFileAtomically(folder, target, bytes, false, error) == qelp::WriteOutcome::written,
          {}};
}

Written asCacheEntry(const fs::path& target) {
  const std::vector<u8> bytes(imageBytes, 0xA5);
  std::string error;
  return {writeBufferAtomicallyCreatingFolders(target, bytes, error), {}};
}

struct Writer {
  const char* name;
  Written (*write)(const fs::path& target);
  bool takesAnotherName = false;  // a name refused is passed over for the next
};

const Writer writers[] = {
    {"output", asOutput},
    {"trace", asTrace},
    {"disk-save", asDiskSave},
    {"unmounted-image", asUnmountedImage},
    {"block-write-back", asBlockWriteBack},
    {"block-guest-copy", asBlockGuestCopy, true},
    {"host-folder", inHostFolder},
    {"cache", asCacheEntry},
};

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
};

TEST_F(WriterSeam, AnotherProgramBetweenTheStepsNeverLeadsAWriterToAnotherFile) {
  const std::string original(imageBytes, '\x96');
  for (const Attack& attack : attacks) {
    for (const Writer& writer : writers) {
      SCOPED_TRACE(std::string(writer.name) + ": " + attack.name);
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
      const Written written = writer.write(target);
      TemporaryFile::setSeamForTests({});

      ASSERT_EQ(attacked, 1) << "the writer never reached the step";
      if (!writer.takesAnotherName) {
        EXPECT_FALSE(written.said) << "said to have written the file";
      }
      EXPECT_EQ(written.kept, "") << "a kept copy named";
      struct stat info {};
      ASSERT_EQ(::stat(third.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, thirdUserId);
      EXPECT_EQ(info.st_gid, thirdUserId);
      EXPECT_EQ(info.st_mode & 07777, thirdUsersMode) << std::oct << info.st_mode;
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
