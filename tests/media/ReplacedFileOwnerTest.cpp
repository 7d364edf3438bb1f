// What a file keeps when one of the program's writers replaces it, for each
// writer that puts a new file in place of an old one: the owner, group and
// permission bits where the user running it may give them, a set-ID bit
// only with the owner or group it stands for (set-group-ID only where the
// owner may hold it), and never a set-ID bit in a file the program makes (a
// cache entry, a download). Each writer is run in a program of its own, as
// root and, through setpriv, as another user.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "acquire/DownloadServers.h"
#include "support/FileContents.h"
#include "support/FileModeText.h"
#include "support/OtherUser.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::test::otherUserId;

namespace {

constexpr unsigned thirdUserId = 4242;  // neither root nor the other user
constexpr size_t imageBytes = 232960;   // a whole nibble image, which every writer takes

// Who runs the writer.
enum class Runner {
  root,
  otherUser,           // nobody, in no group but its own
  otherUserInGroupOf,  // nobody, also in the third user's group
};

struct Scenario {
  const char* name;
  Runner runner;
  unsigned fileOwner;  // the replaced file's owner
  unsigned fileGroup;  // and group
  mode_t fileMode;
  // What the new file has: owner, group, mode; `cacheMode` for a file the
  // program makes (a cache entry, a download).
  unsigned owner;
  unsigned group;
  mode_t mode;
  mode_t cacheMode;
};

const Scenario scenarios[] = {
    {"root replaces another user's set-ID file: owner, group and bits kept", Runner::root, otherUserId,
     otherUserId, 06755, otherUserId, otherUserId, 06755, 0755},
    {"root replaces a set-group-ID file whose owner is not in its group: that bit goes", Runner::root,
     otherUserId, thirdUserId, 02755, otherUserId, thirdUserId, 0755, 0755},
    {"a user replaces their own set-ID file: all kept, whatever is written after", Runner::otherUser,
     otherUserId, otherUserId, 06755, otherUserId, otherUserId, 06755, 0755},
    {"a user replaces a third user's set-ID file in their own folder: theirs, no set-ID bit",
     Runner::otherUser, thirdUserId, thirdUserId, 04777, otherUserId, otherUserId, 0777, 0777},
    {"a user in the file's group: the group kept, and its set-group-ID bit with it",
     Runner::otherUserInGroupOf, thirdUserId, thirdUserId, 06775, otherUserId, thirdUserId, 02775, 0775},
};

const char* const writers[] = {"output",           "trace",       "disk-save", "unmounted-image",
                               "block-write-back", "host-folder", "cache",     "download"};

// The writers that make their file anew, whatever it replaces.
bool makesItsFile(const std::string& writer) { return writer == "cache" || writer == "download"; }

class ReplacedFileOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
    fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const std::string why = copies.make(dir / "programs", {QELP_REPLACE_AS_USER});
    ASSERT_TRUE(why.empty()) << why;
    // The download writer's image, served on loopback.
    noDownloads = qelp::test::missingDownloadTools();
    if (noDownloads.empty()) {
      fs::create_directory(dir / "served");
      qelp::test::writeFileText(dir / "served" / "img.nib", std::string(imageBytes, '\xA5'));
      std::string error;
      server = qelp::test::startFileServer(dir / "served", error);
      if (!server) noDownloads = "local server did not start: " + error;
    }
  }

  // Runs `writer` on `target` as `runner`.
  qelp::test::ProgramResult replace(Runner runner, const std::string& writer, const fs::path& target) {
    std::vector<std::string> command = copies.rewrite({QELP_REPLACE_AS_USER, writer, target.string()});
    if (writer == "download") command.push_back(server->url("/img.nib"));
    if (runner == Runner::otherUser) command = qelp::test::asOtherUser(command);
    if (runner == Runner::otherUserInGroupOf) {
      const std::string id = std::to_string(otherUserId);
      command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                       "--groups=" + std::to_string(thirdUserId)});
    }
    return qelp::test::runProgram(command.front(),
                                  std::vector<std::string>(command.begin() + 1, command.end()));
  }

  qelp::test::TempDir dir;
  qelp::test::OtherUsersCopies copies;
  std::string noDownloads;  // why the download writer cannot run here; empty when it can
  std::unique_ptr<qelp::test::LocalServer> server;
  qelp::test::CurlTestEnvironment curlEnvironment{dir.path()};
};

TEST_F(ReplacedFileOwner, EveryWriterKeepsWhatItMayAndNoSetIdBitGoesToAnotherUser) {
  const std::string original(imageBytes, '\x96');
  for (const Scenario& s : scenarios) {
    for (const std::string writer : writers) {
      SCOPED_TRACE(std::string(s.name) + ", through the writer " + writer);
      if (writer == "download" && !noDownloads.empty()) {
        std::printf("download writer left out: %s\n", noDownloads.c_str());
        continue;
      }
      // The other user's own folder, which they may change.
      const fs::path folder = dir / "theirs";
      fs::remove_all(folder);
      fs::create_directory(folder);
      ASSERT_EQ(::chown(folder.c_str(), otherUserId, otherUserId), 0);
      const fs::path target = folder / "img.nib";
      qelp::test::writeFileText(target, original);
      ASSERT_EQ(::chown(target.c_str(), s.fileOwner, s.fileGroup), 0);
      ASSERT_EQ(::chmod(target.c_str(), s.fileMode), 0);

      const qelp::test::ProgramResult run = replace(s.runner, writer, target);
      ASSERT_EQ(run.exitCode, 0) << run.err;
      EXPECT_NE(qelp::test::readFileText(target), original);
      struct stat info {};
      ASSERT_EQ(::lstat(target.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, s.owner);
      EXPECT_EQ(info.st_gid, s.group);
      EXPECT_EQ(qelp::test::FileMode(info.st_mode),
                qelp::test::FileMode(makesItsFile(writer) ? s.cacheMode : s.mode));
      for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_NE(entry.path().extension(), ".qelptmp") << entry.path();
    }
  }
}

}  // namespace
