// Runs of the program that save one image at once take turns at its name:
// two processes whose exchanges of the name would cross each keep their
// writes in the file they name, and leave nothing at a temporary name. In
// a folder that lends its lock they take the folder's turn; in one that
// cannot be read (write and search permission only, as a drop folder) they
// take the turn of the file at the name; where no lock can be had at all
// they exchange nothing, and each saves into a guest copy it names.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/FileContents.h"
#include "support/OtherUser.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t trackBytes = 6656;  // one track of a .nib image
constexpr std::size_t imageBytes = 35 * trackBytes;

enum class Folder {
  lendsItsLock,  // the folder's turn
  unreadable,    // 0333, as its owner, another user: the turn of the file at the name
  lendsNoLocks,  // every flock fails: no turn, no exchange
};

TEST(SavesInTurns, TwoRunsExchangingOneImagesNameAtOnceEachKeepTheirWrites) {
  struct Case {
    const char* name;
    Folder folder;
  };
  const Case cases[] = {
      {"a folder that lends its lock", Folder::lendsItsLock},
      {"a folder its owner may not read", Folder::unreadable},
      {"a file system that lends no locks", Folder::lendsNoLocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folder == Folder::unreadable) {
      if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) {
        std::printf("skipped %s: %s\n", c.name, why.c_str());
        continue;
      }
    }
    qelp::test::TempDir dir;
    const fs::path images = dir / "images";
    const fs::path meeting = dir / "meeting";
    fs::create_directory(images);
    fs::create_directory(meeting);
    const fs::path image = images / "t.nib";
    qelp::test::writeFileBytes(image, std::vector<u8>(imageBytes, 0xA5));

    std::vector<std::string> command = {QELP_SAVE_IN_STEP};
    if (c.folder == Folder::lendsNoLocks) command.insert(command.begin(), qelp::test::withoutLocksProgram());
    qelp::test::OtherUsersCopies copies;
    if (c.folder == Folder::unreadable) {
      fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
      ASSERT_EQ(copies.make(dir / "programs", {QELP_SAVE_IN_STEP}), "");
      fs::permissions(dir / "programs", fs::perms::others_exec, fs::perm_options::add);
      for (const fs::path& path : {images, image, meeting}) ASSERT_TRUE(qelp::test::giveToOtherUser(path));
      fs::permissions(images, static_cast<fs::perms>(0333));
      command = qelp::test::asOtherUser(copies.rewrite(command));
    }

    const int tracks[] = {3, 7};
    qelp::test::ProgramResult runs[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        std::vector<std::string> args(command.begin() + 1, command.end());
        args.insert(args.end(), {image.string(), std::to_string(tracks[i]), meeting.string()});
        runs[i] = qelp::test::runProgram(command.front(), args);
      });
    }
    for (std::thread& thread : threads) thread.join();

    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(runs[i].exitCode, 0) << "the run that wrote track " << tracks[i] << ":\n"
                                     << runs[i].out << runs[i].err;
    }
    if (runs[0].exitCode != 0 || runs[1].exitCode != 0) continue;
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE("the run that wrote track " + std::to_string(tracks[i]));
      const qelp::test::ProgramResult& run = runs[i];
      const std::string said = "saved to ";
      ASSERT_EQ(run.out.rfind(said, 0), 0u) << run.out;
      const fs::path savedTo = run.out.substr(said.size(), run.out.find('\n') - said.size());
      const std::vector<u8> bytes = qelp::test::readFileBytes(savedTo);
      ASSERT_EQ(bytes.size(), imageBytes) << savedTo;
      EXPECT_EQ(bytes[static_cast<std::size_t>(tracks[i]) * trackBytes + 100], 0xD5)
          << "its write is not in " << savedTo << "\n"
          << run.err;
      if (c.folder == Folder::lendsNoLocks) {
        EXPECT_NE(savedTo, image) << "replaced the image without a turn";
        EXPECT_NE(run.err.find("the file system here lends no locks"), std::string::npos) << run.err;
      }
    }
    if (c.folder == Folder::lendsNoLocks) {
      EXPECT_EQ(qelp::test::readFileBytes(image), std::vector<u8>(imageBytes, 0xA5));
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(images)) {
      EXPECT_FALSE(entry.path().extension() == ".qelptmp") << entry.path() << " left at a temporary name";
    }
  }
}

}  // namespace
