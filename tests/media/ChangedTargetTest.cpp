// Another program puts an entry at a writer's target name after the writer
// judged it and before its new file takes the name: another user's file, a
// hard link to a third user's file, a symbolic link, a FIFO. For every
// writer that puts a new file at a name it judged (an output written whole,
// an output published at its open, an image file not there at the mount, a
// file served into a host folder, a media cache entry, a download), run as
// root and as another user, in a world-writable sticky folder and in a
// folder of the other user's own, over a free name and over the runner's
// own file: the entry is judged by the same rule as at the start. Refused,
// it is left as it is (an output kept beside it, the runner's, as private
// as it would have been); accepted, it is the entry replaced, and the new
// file takes the owner and bits of what was judged at the start, never the
// plant's.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "acquire/DownloadServers.h"
#include "support/FileContents.h"
#include "support/OtherUser.h"
#include "support/RunProgram.h"
#include "support/ScopedUmask.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::test::otherUserId;

namespace {

constexpr unsigned thirdUserId = 4242;  // neither root nor the other user
constexpr size_t imageBytes = 232960;   // a whole nibble image, which every writer takes
constexpr mode_t plantMode = 0666;

enum class Runner { root, otherUser };
enum class Folder { stickyShared, otherUsersOwn };
enum class Plant { anotherUsersFile, hardLinkToAThirdUsersFile, symbolicLink, fifo };

const char* const writers[] = {"output", "trace", "unmounted-image", "host-folder", "cache", "download"};

const char* nameOf(Runner runner) { return runner == Runner::root ? "root" : "another user"; }
const char* nameOf(Folder folder) {
  return folder == Folder::stickyShared ? "a world-writable sticky folder" : "the other user's own folder";
}
const char* nameOf(Plant plant) {
  switch (plant) {
    case Plant::anotherUsersFile:
      return "another user's file";
    case Plant::hardLinkToAThirdUsersFile:
      return "a hard link to a third user's file";
    case Plant::symbolicLink:
      return "a symbolic link to a third user's file";
    case Plant::fifo:
      return "another user's FIFO";
  }
  return "";
}

unsigned idOf(Runner runner) { return runner == Runner::root ? 0 : otherUserId; }

struct stat lstatOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

class ChangedTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
    fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const std::string why = copies.make(dir / "programs", {QELP_REPLACE_AS_USER});
    ASSERT_TRUE(why.empty()) << why;
    noDownloads = qelp::test::missingDownloadTools();
    if (noDownloads.empty()) {
      fs::create_directory(dir / "served");
      qelp::test::writeFileText(dir / "served" / "img.nib", std::string(imageBytes, '\xA5'));
      std::string error;
      server = qelp::test::startFileServer(dir / "served", error);
      if (!server) noDownloads = "local server did not start: " + error;
    }
  }

  // The folder the target lies in, made anew.
  fs::path makeFolder(Folder kind) {
    const fs::path folder = dir / "f";
    fs::remove_all(folder);
    fs::create_directory(folder);
    if (kind == Folder::stickyShared) {
      EXPECT_EQ(::chmod(folder.c_str(), 01777), 0);
    } else {
      EXPECT_EQ(::chown(folder.c_str(), otherUserId, otherUserId), 0);
      EXPECT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    return folder;
  }

  // The entry to plant, made by root in a folder the runner may move it
  // out of; owned by a user other than the runner (and, in the sticky
  // folder, other than the folder's owner).
  fs::path stage(Plant plant, Runner runner) {
    const fs::path staging = dir / "staging";
    fs::remove_all(staging);
    fs::create_directory(staging);
    EXPECT_EQ(::chmod(staging.c_str(), 0777), 0);
    const unsigned planter = runner == Runner::root ? otherUserId : thirdUserId;
    const fs::path staged = staging / "plant";
    switch (plant) {
      case Plant::anotherUsersFile:
        qelp::test::writeFileText(staged, "planted");
        EXPECT_EQ(::chown(staged.c_str(), planter, planter), 0);
        EXPECT_EQ(::chmod(staged.c_str(), plantMode), 0);
        break;
      case Plant::hardLinkToAThirdUsersFile:
        fs::create_hard_link(third(), staged);
        break;
      case Plant::symbolicLink:
        fs::create_symlink(third(), staged);
        EXPECT_EQ(::lchown(staged.c_str(), planter, planter), 0);
        break;
      case Plant::fifo:
        EXPECT_EQ(::mkfifo(staged.c_str(), plantMode), 0);
        EXPECT_EQ(::chown(staged.c_str(), planter, planter), 0);
        EXPECT_EQ(::chmod(staged.c_str(), plantMode), 0);
        break;
    }
    return staged;
  }

  fs::path third() const { return dir / "third"; }

  qelp::test::ProgramResult run(Runner runner, const std::string& writer, const fs::path& target,
                                const fs::path& staged) {
    std::vector<std::string> command = copies.rewrite({QELP_REPLACE_AS_USER, writer, target.string()});
    if (writer == "download") command.push_back(server->url("/img.nib"));
    if (runner == Runner::otherUser) command = qelp::test::asOtherUser(command);
    qelp::test::RunOptions options;
    options.setEnv["QELP_TEST_PLANT"] = staged.string();
    // Private new files: the mask of the reported runs.
    const qelp::test::ScopedUmask umask(077);
    return qelp::test::runProgram(command.front(),
                                  std::vector<std::string>(command.begin() + 1, command.end()), options);
  }

  qelp::test::TempDir dir;
  qelp::test::OtherUsersCopies copies;
  std::string noDownloads;  // why the download writer cannot run here; empty when it can
  std::unique_ptr<qelp::test::LocalServer> server;
  qelp::test::CurlTestEnvironment curlEnvironment{dir.path()};
};

TEST_F(ChangedTarget, AnEntryPutAtTheNameAfterTheJudgementIsReplacedOnlyAsTheRuleAllows) {
  const std::string newBytes(imageBytes, '\xA5');
  for (const Runner runner : {Runner::root, Runner::otherUser}) {
    for (const Folder folderKind : {Folder::stickyShared, Folder::otherUsersOwn}) {
      for (const bool overOwnFile : {false, true}) {
        for (const Plant plant :
             {Plant::anotherUsersFile, Plant::hardLinkToAThirdUsersFile, Plant::symbolicLink, Plant::fifo}) {
          for (const std::string writer : writers) {
            SCOPED_TRACE(std::string(writer) + " run by " + nameOf(runner) + " in " + nameOf(folderKind) +
                         (overOwnFile ? " over its own file" : " at a free name") + ": " + nameOf(plant));
            if (writer == "download" && !noDownloads.empty()) continue;
            const fs::path folder = makeFolder(folderKind);
            const fs::path target = folder / "img.nib";
            if (overOwnFile) {
              qelp::test::writeFileText(target, "the runner's own");
              ASSERT_EQ(::chown(target.c_str(), idOf(runner), idOf(runner)), 0);
              ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
            }
            fs::remove(third());
            qelp::test::writeFileText(third(), "the third user's");
            ASSERT_EQ(::chown(third().c_str(), thirdUserId, thirdUserId), 0);
            ASSERT_EQ(::chmod(third().c_str(), plantMode), 0);
            const fs::path staged = stage(plant, runner);
            const struct stat planted = lstatOf(staged);

            const qelp::test::ProgramResult result = run(runner, writer, target, staged);

            if (fs::exists(fs::symlink_status(staged))) {
              ADD_FAILURE() << "never planted: " << result.err;
              continue;
            }
            // The rule accepts a regular file in a folder that is not
            // world-writable and sticky.
            const bool accepted =
                folderKind == Folder::otherUsersOwn &&
                (plant == Plant::anotherUsersFile || plant == Plant::hardLinkToAThirdUsersFile);
            const struct stat now = lstatOf(target);
            if (accepted) {
              EXPECT_EQ(result.exitCode, 0) << result.err;
              EXPECT_TRUE(S_ISREG(now.st_mode));
              EXPECT_NE(now.st_ino, planted.st_ino) << "the entry accepted was not replaced";
              EXPECT_TRUE(qelp::test::readFileText(target) == newBytes) << "the new bytes are not in place";
              // The owner and bits come only from what was judged at the
              // start: the runner's own 0600 file, or a free name (a new
              // file under the mask 077); never the plant's.
              EXPECT_EQ(now.st_uid, idOf(runner));
              EXPECT_EQ(now.st_gid, idOf(runner));
              EXPECT_EQ(now.st_mode & 07777, 0600u) << std::oct << (now.st_mode & 07777);
            } else {
              EXPECT_EQ(result.exitCode, 1) << result.err;
              EXPECT_EQ(now.st_ino, planted.st_ino) << "the entry refused was replaced";
              EXPECT_EQ(now.st_mode, planted.st_mode) << std::oct << now.st_mode;
              EXPECT_EQ(now.st_uid, planted.st_uid);
              EXPECT_EQ(now.st_gid, planted.st_gid);
              if (plant == Plant::anotherUsersFile) {
                EXPECT_TRUE(qelp::test::readFileText(target) == "planted") << "the planted file changed";
              }
            }
            // An output written whole and refused is kept beside the entry,
            // the runner's, with the bits it would have had.
            const fs::path kept = folder / "img.kept.nib";
            if (!accepted && writer == std::string("output")) {
              EXPECT_TRUE(fs::exists(kept)) << result.err;
              if (fs::exists(kept)) {
                const struct stat copy = lstatOf(kept);
                EXPECT_EQ(copy.st_uid, idOf(runner));
                EXPECT_EQ(copy.st_gid, idOf(runner));
                EXPECT_EQ(copy.st_mode & 07777, 0600u) << std::oct << (copy.st_mode & 07777);
                EXPECT_TRUE(qelp::test::readFileText(kept) == newBytes) << "the kept copy is not whole";
              }
            } else {
              EXPECT_FALSE(fs::exists(kept));
            }
            const struct stat thirds = lstatOf(third());
            EXPECT_EQ(thirds.st_uid, thirdUserId);
            EXPECT_EQ(thirds.st_mode & 07777, plantMode) << std::oct << (thirds.st_mode & 07777);
            EXPECT_EQ(qelp::test::readFileText(third()), "the third user's");
            for (const auto& entry : fs::directory_iterator(folder))
              EXPECT_NE(entry.path().extension(), ".qelptmp") << entry.path();
          }
        }
      }
    }
  }
}

}  // namespace
