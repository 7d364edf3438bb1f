// The name of a mounted disk changes while the guest writes to it: it
// becomes a FIFO, or (in another user's folder) a link to a device of
// root's. The run saves the guest's disk to a guest copy beside the name,
// says so, ends as usual, and leaves what is at the name as it found it:
// the FIFO is never opened (a read of it would wait for ever) and the
// device is not replaced.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>

#include "ChildProcess.h"
#include "DiskSaveSupport.h"
#include "support/DeviceStandIns.h"
#include "support/Eventually.h"
#include "support/OtherUser.h"

namespace qelp::test {
namespace {

class SwappedImageSave : public DiskSaveRun {
 protected:
  // Runs the sector writer on `disk` once, with a pause after its pass
  // (the background save comes in it); `swap` changes the name as soon as
  // the disk is mounted and the run has begun. Opens of `fifo` for reading are counted, and let
  // go at once, so that a run that would wait on it ends instead.
  int runSwapping(const std::string& disk, const std::function<void()>& swap,
                  const std::filesystem::path& fifo) {
    std::vector<std::string> args =
        writerArgs(disk, writerParams(1, sectorsToWrite, WriterFlags::none, quietWaits));
    args.insert(args.end(), {"--frames", "100000"});
    ChildProcess run(headlessBinary(), args, dir.path(), options.setEnv, dir / "out.txt", dir / "err.txt");
    EXPECT_TRUE(run.started());
    const bool begun = eventually([&] {
      return !run.running() || readFileText(dir / "err.txt").find("capture: running") != std::string::npos;
    });
    if (!begun || !run.running()) {
      EXPECT_TRUE(begun) << "the run did not begin within a minute";
      return run.wait();
    }
    swap();
    // The run ends in seconds; the cap, by the guest's work, only keeps one
    // that hangs from holding the suite.
    const auto cap = capForWriterPauses(quietWaits);
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (std::chrono::steady_clock::now() < deadline && run.runsFor(std::chrono::milliseconds(1))) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ++fifoReaders;
        ::close(fd);
      }
    }
    return run.wait(cap);
  }

  std::vector<std::filesystem::path> guestCopies(const std::filesystem::path& folder,
                                                 const std::string& stem) {
    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename().string().rfind(stem + ".guest-", 0) == 0) copies.push_back(entry.path());
    }
    return copies;
  }

  // The run's warning and save line for `disk` diverted to `copy` because `what`.
  void expectDiversion(const std::string& err, const std::string& disk, const std::string& what,
                       const std::string& copy) {
    EXPECT_EQ(count(err, "[WARN] Media: " + disk + " is no longer the file that was mounted: " + what +
                             ". Nothing at that name was read or replaced; the disk as the guest sees it is "
                             "saved to " +
                             copy + " from now on."),
              1)
        << err;
    EXPECT_GE(count(err, "Saved the guest's copy to " + copy), 1) << err;
    EXPECT_EQ(count(err, "ERROR"), 0) << err;
  }

  int fifoReaders = 0;
};

TEST_F(SwappedImageSave, ASectorImageThatBecameAFifoIsNeverRead) {
  QELP_REQUIRE_TESTDATA("disks/525/dos33-disk.2mg");
  const Bytes twoImg = readFileBytes(shared("disks/525/dos33-disk.2mg"));
  const Bytes image(twoImg.begin() + 64, twoImg.begin() + 64 + 143360);
  const std::filesystem::path disk = dir / "game.dsk";
  writeFileBytes(disk, image);

  const int exitCode = runSwapping(
      disk.string(),
      [&] {
        std::filesystem::remove(disk);
        ASSERT_EQ(::mkfifo(disk.c_str(), 0600), 0);
      },
      disk);
  const std::string err = readFileText(dir / "err.txt");
  EXPECT_EQ(exitCode, 0) << err;
  EXPECT_EQ(fifoReaders, 0) << "the FIFO was opened for reading";
  struct stat info {};
  EXPECT_TRUE(::lstat(disk.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) << "still a FIFO";

  const auto copies = guestCopies(dir.path(), "game");
  ASSERT_EQ(copies.size(), 1u) << err;
  expectDiversion(err, disk.string(), "it is now a FIFO", copies[0].string());
  const Bytes copy = readFileBytes(copies[0]);
  ASSERT_EQ(copy.size(), image.size());
  for (size_t block = 0; block < 560; ++block) {
    const int track = static_cast<int>(block / 16);
    const int physical = static_cast<int>(
        std::find(dosOrder.begin(), dosOrder.end(), static_cast<int>(block % 16)) - dosOrder.begin());
    const auto at = static_cast<std::ptrdiff_t>(block * 256);
    const Bytes got(copy.begin() + at, copy.begin() + at + 256);
    const bool written = std::find_if(sectorsToWrite.begin(), sectorsToWrite.end(), [&](const DiskSector& s) {
                           return s.track == track && s.physical == physical;
                         }) != sectorsToWrite.end();
    if (written) {
      EXPECT_EQ(got, writtenContents({track, physical}, 1)) << "block " << block;
    } else {
      EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + at)) << "block " << block;
    }
  }
}

// Root runs with a WOZ in another user's folder; that user points the name
// at a device of root's.
TEST_F(SwappedImageSave, AnotherUsersLinkToRootsDeviceIsNotReplaced) {
  QELP_REQUIRE_TESTDATA("disks/woz/dos33master_1.woz");
  QELP_REQUIRE_TESTDATA(sequencerProm);
  if (const std::string why = cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  const std::filesystem::path device = dir / "roots-device";
  if (!makeDeviceStandIn(device, nullDevice)) GTEST_SKIP() << "cannot make devices here";
  ASSERT_EQ(::chmod(device.c_str(), 0600), 0);
  useSequencerProm();
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  const std::filesystem::path theirs = dir / "theirs";
  std::filesystem::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), otherUserId, otherUserId), 0);
  const std::filesystem::path disk = theirs / "master.woz";
  writeFileBytes(disk, writableWoz(readFileBytes(shared("disks/woz/dos33master_1.woz"))));
  ASSERT_EQ(::chown(disk.c_str(), otherUserId, otherUserId), 0);

  const int exitCode = runSwapping(
      disk.string(),
      [&] {
        ASSERT_EQ(runAsOtherUser({"ln", "-sfn", device.string(), disk.string()}).exitCode, 0);
      },
      dir / "no-fifo");
  const std::string err = readFileText(dir / "err.txt");
  EXPECT_EQ(exitCode, 0) << err;
  EXPECT_TRUE(isDevice(device, nullDevice)) << "root's device was replaced";
  EXPECT_TRUE(std::filesystem::is_symlink(disk));

  const auto copies = guestCopies(theirs, "master");
  ASSERT_EQ(copies.size(), 1u) << err;
  expectDiversion(err, disk.string(), "it is now a link to a device", copies[0].string());
  const auto sectors = readSectors(*mountForReading(copies[0]));
  for (const DiskSector& s : sectorsToWrite) {
    ASSERT_TRUE(sectors.count(s)) << "track " << s.track << " sector " << s.physical;
    EXPECT_EQ(sectors.at(s), writtenContents(s, 1)) << "track " << s.track << " sector " << s.physical;
  }
}

// Where runs that save one image take their turns: the folder's lock where
// it lends one; the lock of the image itself in a folder its owner may add
// to but not read (a drop folder, 0333); none where the file system lends
// no locks (every flock refused, as on NFS without its lock service), and
// there no run replaces the image at all.
enum class SaveFolder { lendsItsLock, unreadable, lendsNoLocks };

struct SaveFolderCase {
  const char* name;
  SaveFolder kind;
};

constexpr SaveFolderCase saveFolderCases[] = {
    {"a folder that lends its lock", SaveFolder::lendsItsLock},
    {"a folder its owner may not read, as that owner", SaveFolder::unreadable},
    {"a file system that lends no locks", SaveFolder::lendsNoLocks},
};

// Eight runs mount one image and save into it at once, each its own track,
// however their steps interleave: whichever run finds the image replaced by
// another's save, at whatever step, keeps its writes in a guest copy it
// names; the others' writes are in the image. No run loses its writes, and
// none says it removed what a run that ended during a save left behind,
// since none did. A run alone saves into the image wherever a lock can be
// had; where none can, it says why and saves into a guest copy, as every run
// there does.
TEST_F(SwappedImageSave, RunsSavingIntoOneImageAtOnceEachKeepTheirWrites) {
  QELP_REQUIRE_TESTDATA("disks/525/dos33-disk.2mg");
  QELP_REQUIRE_TESTDATA("disks/525/ProDOS_2_4_2.po");
  const Bytes twoImg = readFileBytes(shared("disks/525/dos33-disk.2mg"));
  struct Format {
    const char* name;
    Bytes file;
  };
  const Format formats[] = {
      {"shared.dsk", Bytes(twoImg.begin() + 64, twoImg.begin() + 64 + 143360)},
      {"shared.po", readFileBytes(shared("disks/525/ProDOS_2_4_2.po"))},
      {"shared.2mg", twoImg},
  };
  const std::regex copyLine(R"([Tt]he disk as the guest sees it is saved to (\S+) from now on\.)");
  const std::string noLocks = "was not replaced: the file system here lends no locks";
  for (const SaveFolderCase& folderCase : saveFolderCases) {
    SCOPED_TRACE(folderCase.name);
    const std::filesystem::path folder =
        dir / ("images-" + std::to_string(static_cast<int>(folderCase.kind)));
    std::filesystem::create_directory(folder);
    std::filesystem::path program = headlessBinary();
    std::vector<std::string> prefix;
    OtherUsersCopies copies;
    if (folderCase.kind == SaveFolder::lendsNoLocks) {
      program = withoutLocksProgram();
      prefix = {headlessBinary().string()};
    } else if (folderCase.kind == SaveFolder::unreadable) {
      if (const std::string why = cannotActAsOtherUser(); !why.empty()) {
        std::printf("skipped %s: %s\n", folderCase.name, why.c_str());
        continue;
      }
      std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                                   std::filesystem::perm_options::add);
      const std::filesystem::path copied = dir / "programs";
      ASSERT_EQ(
          copies.make(copied, {headlessBinary().string(), fixtureRom, noBootProm(), QELP_E2E_SECTOR_WRITER}),
          "");
      std::filesystem::permissions(copied, std::filesystem::perms::others_exec,
                                   std::filesystem::perm_options::add);
      ASSERT_TRUE(giveToOtherUser(folder));
      const std::vector<std::string> line = asOtherUser({copies.rewrite({headlessBinary().string()})[0]});
      program = line.front();
      prefix.assign(line.begin() + 1, line.end());
    }
    // Runs `runs` runs at once, the i-th writing track 10+i, and checks where
    // each run's writes are: the guest copy it names, or the image.
    const auto saveAtOnce = [&](const Format& format, int runs) {
      const std::filesystem::path disk = folder / format.name;
      writeFileBytes(disk, format.file);
      if (folderCase.kind == SaveFolder::unreadable) {
        ASSERT_TRUE(giveToOtherUser(disk));
        std::filesystem::permissions(folder, static_cast<std::filesystem::perms>(0333));
      }
      std::vector<std::unique_ptr<ChildProcess>> children;
      for (int i = 0; i < runs; ++i) {
        const std::string tag = std::to_string(i);
        std::vector<std::string> args = prefix;
        const std::vector<std::string> own =
            writerArgs(disk.string(), writerParams(1, {{10 + i, 3}}), "params" + tag + ".bin");
        const std::vector<std::string> given = copies.rewrite(own);
        args.insert(args.end(), given.begin(), given.end());
        if (folderCase.kind == SaveFolder::unreadable)
          std::filesystem::permissions(dir / ("params" + tag + ".bin"), std::filesystem::perms::others_read,
                                       std::filesystem::perm_options::add);
        children.push_back(std::make_unique<ChildProcess>(program, args, dir.path(), options.setEnv,
                                                          dir / ("out" + tag + ".txt"),
                                                          dir / ("err" + tag + ".txt")));
        ASSERT_TRUE(children.back()->started());
      }
      for (int i = 0; i < runs; ++i) {
        SCOPED_TRACE("run " + std::to_string(i) + " of " + std::to_string(runs));
        const int exitCode = children[static_cast<size_t>(i)]->wait();
        const std::string err = readFileText(dir / ("err" + std::to_string(i) + ".txt"));
        EXPECT_EQ(exitCode, 0) << err;
        EXPECT_EQ(count(err, "ERROR"), 0) << err;
        EXPECT_EQ(count(err, "left by a run that ended during a save"), 0) << err;
        std::smatch named;
        const bool diverted = std::regex_search(err, named, copyLine);
        const std::filesystem::path kept = diverted ? std::filesystem::path(named[1].str()) : disk;
        if (folderCase.kind == SaveFolder::lendsNoLocks) {
          EXPECT_TRUE(diverted) << "replaced the image without a turn\n" << err;
          EXPECT_EQ(count(err, disk.string() + " " + noLocks), 1) << err;
        } else if (runs == 1) {
          EXPECT_FALSE(diverted) << "a run alone did not save into its image\n" << err;
        }
        const DiskSector mine{10 + i, 3};
        const auto sectors = readSectors(*mountForReading(kept));
        ASSERT_TRUE(sectors.count(mine)) << kept << "\n" << err;
        EXPECT_EQ(sectors.at(mine), writtenContents(mine, 1)) << kept << "\n" << err;
      }
      if (folderCase.kind == SaveFolder::lendsNoLocks) {
        EXPECT_EQ(readFileBytes(disk), format.file);
      }
      for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_NE(entry.path().extension(), ".qelptmp") << entry.path();
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add);
    };
    for (const Format& format : formats) {
      SCOPED_TRACE(format.name);
      saveAtOnce(format, 8);
    }
    SCOPED_TRACE("a run alone");
    saveAtOnce(formats[0], 1);
  }
}

}  // namespace
}  // namespace qelp::test
