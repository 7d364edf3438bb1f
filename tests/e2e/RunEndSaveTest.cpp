// How a run ends, and what becomes of the guest's disk writes then. A stop
// signal (SIGINT, SIGTERM or SIGHUP, the last when a terminal closes) ends
// either mode between two frames and the disk is still saved; a capture run
// so ended says so in one line and exits 128 + the signal. A disk whose
// folder takes no new files mounts write-protected, and a save that still
// fails when the run ends fails the run with an ERROR line naming the image.
//
// The guest is the sector writer: loaded in capture mode, booted from its
// own disk in interactive mode. --trace-disk shows when it writes and when
// its pass is on the disk (it then selects drive 2 and drive 1 again), so a
// signal can come once its writes are made; no run ends, or saves, before
// the test has done what it waits to do. Read-only folders bind only a user
// other than root: those runs go through setpriv as "nobody", with copies
// of the program and the files it reads in the scratch folder, as the build
// tree may lie in a folder only its owner can enter.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "DiskSaveSupport.h"
#include "LoopbackPort.h"
#include "support/FailureExcerpt.h"
#include "support/FifoReader.h"
#include "support/OtherUser.h"

namespace qelp::test {
namespace {

using namespace std::chrono_literals;

// The writer's last sector, {5, 9}, and then its sign that the pass is on the disk.
constexpr const char* passWritten = "DISK S6,D1 write, track 5\nDISK S6,D2 selected\nDISK S6,D1 selected\n";

// A 16-sector DOS-order disk that boots into the sector writer with `params`:
// track 0's physical sectors 0-5 hold the boot sector, the writer's four
// pages and its parameter page; every other sector is zero.
Bytes writerBootDisk(Bytes params) {
  Bytes disk(143360, 0);
  const Bytes boot = readFileBytes(QELP_E2E_WRITER_BOOT);
  Bytes writer = readFileBytes(QELP_E2E_SECTOR_WRITER);
  EXPECT_EQ(boot.size(), 256u);
  EXPECT_LE(writer.size(), 4u * 256u) << "the boot sector copies four pages";
  writer.resize(4 * 256, 0);
  params.resize(256, 0);
  const auto put = [&disk](int physical, const u8* page) {
    std::copy_n(page, 256,
                disk.begin() + static_cast<std::ptrdiff_t>(dosOrder[static_cast<size_t>(physical)] * 256));
  };
  put(0, boot.data());
  for (int page = 0; page < 4; ++page) put(1 + page, writer.data() + page * 256);
  put(5, params.data());
  return disk;
}

// The passes found in the written sectors of a DOS-order image: one entry
// per sector, 0 where the writer's data is not there.
std::vector<unsigned> writtenPasses(const Bytes& image) {
  std::vector<unsigned> passes;
  for (const DiskSector& s : sectorsToWrite) {
    const size_t block = static_cast<size_t>(s.track * 16 + dosOrder[static_cast<size_t>(s.physical)]);
    const auto begin = image.begin() + static_cast<std::ptrdiff_t>(block * 256);
    passes.push_back(writerPass(Bytes(begin, begin + 256), s));
  }
  return passes;
}

class RunEndSave : public DiskSaveRun {
 protected:
  bool runsAsOtherUser = false;  // runs go as nobody, with the copies
  std::filesystem::path program = headlessBinary();
  OtherUsersCopies copies;  // of the build-tree files the runs name, for nobody's runs

  // Prepares runs as a user the permission bits bind. Empty when that
  // works, else why not (the test then skips).
  std::string dropPrivileges() {
    if (::geteuid() != 0) return {};
    if (std::string why = cannotActAsOtherUser(); !why.empty()) return why;
    // The scratch folder becomes nobody's, data home and all.
    if (::chown(dir.path().c_str(), otherUserId, otherUserId) != 0)
      return "cannot hand the scratch folder to nobody";
    // The build tree may be out of nobody's reach (a clone in /root, or
    // under any folder only root may enter): the runs use copies.
    const std::filesystem::path copied = dir / "build-copies";
    if (std::string why =
            copies.make(copied, {headlessBinary().string(), fixtureRom, QELP_E2E_SECTOR_WRITER});
        !why.empty())
      return why;
    program = copied / headlessBinary().filename();
    runsAsOtherUser = true;
    // What every run needs, as nobody: the program, the ROM and the guest
    // opened by their paths (the run stops where the guest starts).
    const ProgramResult probe = runAs({"--rom", fixtureRom, "--load",
                                       std::string("0x6000:") + QELP_E2E_SECTOR_WRITER, "--until", "0x6000"});
    if (probe.exitCode != 0)
      return "nobody cannot run " + program.string() +
             " with the ROM and the guest copied beside it: " + probe.err;
    return {};
  }

  // The program and arguments of a run of qelp_headless with `args`, as
  // nobody, with the copies, once dropPrivileges has prepared that.
  std::vector<std::string> commandLine(const std::vector<std::string>& args) const {
    std::vector<std::string> line = {program.string()};
    for (std::string& arg : copies.rewrite(args)) line.push_back(std::move(arg));
    return runsAsOtherUser ? asOtherUser(line) : line;
  }

  ProgramResult runAs(const std::vector<std::string>& args) {
    const std::vector<std::string> line = commandLine(args);
    return runProgram(line.front(), std::vector<std::string>(line.begin() + 1, line.end()), options);
  }

  std::unique_ptr<ChildProcess> startAs(const std::vector<std::string>& args) {
    // A waiter must not find the lines of an earlier run.
    std::filesystem::remove(dir / "out.txt");
    std::filesystem::remove(dir / "err.txt");
    const std::vector<std::string> line = commandLine(args);
    return std::make_unique<ChildProcess>(line.front(),
                                          std::vector<std::string>(line.begin() + 1, line.end()), dir.path(),
                                          options.setEnv, dir / "out.txt", dir / "err.txt");
  }

  // A writable image in a folder of its own, both nobody's when runs drop privileges.
  std::string imageInFolder(const std::string& folder, const Bytes& bytes) {
    std::filesystem::create_directories(dir / folder);
    const std::filesystem::path image = dir / folder / "disk.dsk";
    writeFileBytes(image, bytes);
    if (runsAsOtherUser) {
      EXPECT_EQ(::chown((dir / folder).c_str(), otherUserId, otherUserId), 0);
      EXPECT_EQ(::chown(image.c_str(), otherUserId, otherUserId), 0);
    }
    return image.string();
  }

  static void setFolderWritable(const std::string& image, bool writable) {
    const std::filesystem::path folder = std::filesystem::path(image).parent_path();
    ASSERT_EQ(::chmod(folder.c_str(), writable ? 0755 : 0555), 0);
  }

  std::string errorText() const { return readFileText(dir / "err.txt"); }

  // Waits until standard error holds `text`; false when the run ended first or took a minute.
  bool waitFor(ChildProcess& run, const std::string& text) {
    for (int i = 0; i < 60000; ++i) {
      if (errorText().find(text) != std::string::npos) return true;
      if (!run.runsFor(1ms)) return errorText().find(text) != std::string::npos;
    }
    return false;
  }

  // Waits until the writer's pass is on the disk: its last sector, then its sign.
  bool waitForThePass(ChildProcess& run) { return waitFor(run, passWritten); }

  // Starts an interactive run of a writer boot disk and waits until it listens.
  std::unique_ptr<ChildProcess> startInteractive(const std::string& image) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::string port = std::to_string(LoopbackPort(false).port);
      auto run =
          startAs({"--rom", fixtureRom, "--disk", image, "--port", port, "--no-setup", "--trace-disk"});
      if (waitFor(*run, "[INFO] SSC: listening on 127.0.0.1:" + port)) return run;
      if (errorText().find("SSC listener failed (port busy?)") == std::string::npos) return nullptr;
    }
    return nullptr;
  }

  // Sends the signal; the exit status, or -1 when the run did not end within a minute.
  static int stopWith(ChildProcess& run, int signal) {
    ::kill(run.pid, signal);
    if (run.runsFor(60s)) return -1;
    return run.wait();
  }
};

// Ctrl-C, a termination or a closed terminal during a capture run: the
// writes made so far are saved, one line says where the run stopped, and
// the exit code is 128 + the signal, so a script can tell.
TEST_F(RunEndSave, AnInterruptedCaptureRunSavesAndSaysSo) {
  struct Case {
    int signal;
    const char* name;
  };
  for (const Case c : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(c.name);
    const std::string image = imageInFolder(c.name, Bytes(143360, 0));
    // One pass, then the writer stays and the budget is out of reach: only
    // the signal ends the run, however long the host takes to send it.
    std::vector<std::string> args = writerArgs(
        image, writerParams(1, sectorsToWrite, WriterFlags::announcePasses | WriterFlags::stayAfterPasses));
    args.insert(args.end(), {"--trace-disk", "--frames", "100000000"});
    auto run = startAs(args);
    ASSERT_TRUE(waitForThePass(*run)) << errorText();
    EXPECT_EQ(stopWith(*run, c.signal), 128 + c.signal) << errorText();

    const std::string err = errorText();
    const std::regex interrupted(std::string("\\[QELP headless\\] interrupted by ") + c.name +
                                 " at frame [0-9,]+, after [0-9,]+ cycles\n");
    EXPECT_EQ(
        std::distance(std::sregex_iterator(err.begin(), err.end(), interrupted), std::sregex_iterator()), 1)
        << err;
    EXPECT_EQ(count(err, "test port: exit"), 0) << "no outcome for a run that did not finish";
    EXPECT_EQ(writtenPasses(readFileBytes(image)), std::vector<unsigned>(sectorsToWrite.size(), 1u)) << err;
  }
}

// A closed terminal (SIGHUP) ends an interactive run as SIGTERM does: the
// guest's writes are saved and the exit code is 0.
TEST_F(RunEndSave, HangUpEndsAnInteractiveRunWithItsWritesSaved) {
  const std::string image =
      imageInFolder("hup", writerBootDisk(writerParams(1, sectorsToWrite, WriterFlags::announcePasses)));
  auto run = startInteractive(image);
  ASSERT_TRUE(run) << errorText();
  ASSERT_TRUE(waitForThePass(*run)) << errorText();
  EXPECT_EQ(stopWith(*run, SIGHUP), 0) << errorText();
  EXPECT_TRUE(errorText().find("[QELP headless] shutting down.\n") != std::string::npos) << errorText();
  EXPECT_EQ(writtenPasses(readFileBytes(image)), std::vector<unsigned>(sectorsToWrite.size(), 1u))
      << errorText();
}

// A run whose standard output and error go into one pipe, read as `head`
// reads: until a text shows, then the reader goes. Every wait has a cap.
class PipedRun {
 public:
  PipedRun(const std::vector<std::string>& line, const std::filesystem::path& workDir,
           const std::map<std::string, std::string>& setEnv) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    readEnd = ends[0];
    // The child opens the pipe's write end by this name before it runs the program.
    const std::string writeEnd = "/proc/self/fd/" + std::to_string(ends[1]);
    run = std::make_unique<ChildProcess>(line.front(), std::vector<std::string>(line.begin() + 1, line.end()),
                                         workDir, setEnv, writeEnd, writeEnd);
    ::close(ends[1]);
  }
  ~PipedRun() { closeReader(); }
  PipedRun(const PipedRun&) = delete;
  PipedRun& operator=(const PipedRun&) = delete;

  // Reads until `text` has come (true), the run closed its end, or a minute passed.
  bool readUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (read.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd wait{readEnd, POLLIN, 0};
      if (::poll(&wait, 1, 100) <= 0) continue;
      char bytes[4096];
      const ssize_t got = ::read(readEnd, bytes, sizeof bytes);
      if (got <= 0) break;
      read.append(bytes, static_cast<size_t>(got));
    }
    return read.find(text) != std::string::npos;
  }
  // The reader goes, as `head` does once it has its lines.
  void closeReader() {
    if (readEnd >= 0) ::close(readEnd);
    readEnd = -1;
  }

  std::unique_ptr<ChildProcess> run;
  std::string read;  // what came through the pipe

 private:
  int readEnd = -1;
};

// Standard error through a pipe whose reader goes before the run ends, as
// in `2>&1 | head -2`: the line that finds the reader gone is a stop like
// SIGINT, never the end of the process. A capture run, and an interactive
// one, still save the guest's writes and exit 141, as a writer into such a
// pipe is expected to. An interactive run that Ctrl-C stops through
// `2>&1 | tee` (the signal reaches both, so its last lines find the pipe
// closed) saves them too and exits 0, as a run SIGINT stops: the stop that
// came first counts.
TEST_F(RunEndSave, APipeWhoseReaderWentCostsNoWrites) {
  {
    SCOPED_TRACE("capture run");
    const std::string image = imageInFolder("pipe-capture", Bytes(143360, 0));
    PipedRun piped(commandLine(writerArgs(image, writerParams(1, sectorsToWrite))), dir.path(),
                   options.setEnv);
    // The run's next line, once the guest has made its writes, finds the reader gone.
    ASSERT_TRUE(piped.run && piped.readUntil("[QELP headless] launched $6000")) << piped.read;
    piped.closeReader();
    EXPECT_EQ(piped.run->wait(), 141) << piped.read;
    EXPECT_EQ(writtenPasses(readFileBytes(image)), std::vector<unsigned>(sectorsToWrite.size(), 1u))
        << piped.read;
  }
  const auto interactive = [&](const std::string& folder) {
    const std::string image =
        imageInFolder(folder, writerBootDisk(writerParams(1, sectorsToWrite, WriterFlags::announcePasses)));
    const int port = LoopbackPort(false).port;
    auto piped = std::make_unique<PipedRun>(commandLine({"--rom", fixtureRom, "--disk", image, "--port",
                                                         std::to_string(port), "--no-setup", "--trace-disk"}),
                                            dir.path(), options.setEnv);
    return std::make_tuple(image, port, std::move(piped));
  };
  {
    SCOPED_TRACE("interactive run, the closed pipe first");
    auto [image, port, piped] = interactive("pipe-interactive");
    ASSERT_TRUE(piped->run && piped->readUntil(passWritten)) << piped->read;
    piped->closeReader();
    // A client comes: the line that says so finds the reader gone.
    const LoopbackClient client(port);
    EXPECT_TRUE(client.connected);
    EXPECT_EQ(piped->run->wait(), 141) << piped->read;
    EXPECT_EQ(writtenPasses(readFileBytes(image)), std::vector<unsigned>(sectorsToWrite.size(), 1u))
        << piped->read;
  }
  {
    SCOPED_TRACE("interactive run, SIGINT first");
    auto [image, port, piped] = interactive("pipe-signal");
    ASSERT_TRUE(piped->run && piped->readUntil(passWritten)) << piped->read;
    ::kill(piped->run->pid, SIGINT);
    // The run has taken the signal as its stop; its lines after this one
    // (the save's, commonly) find the reader gone.
    ASSERT_TRUE(piped->readUntil("[QELP headless] shutting down.\n")) << piped->read;
    piped->closeReader();
    EXPECT_EQ(piped->run->wait(), 0) << piped->read;
    EXPECT_EQ(writtenPasses(readFileBytes(image)), std::vector<unsigned>(sectorsToWrite.size(), 1u))
        << piped->read;
  }
}

// A disk in a folder that takes no new files can never be saved (a save
// writes a new file there first): it mounts write-protected with one line
// that says why, so the guest gets its write-protect error at once.
TEST_F(RunEndSave, ADiskInAReadOnlyFolderMountsWriteProtected) {
  if (const std::string why = dropPrivileges(); !why.empty()) GTEST_SKIP() << why;
  const Bytes blank(143360, 0);
  const std::string image = imageInFolder("readonly", blank);
  setFolderWritable(image, false);
  const ProgramResult run = runAs(writerArgs(image, writerParams(1, sectorsToWrite)));
  setFolderWritable(image, true);
  EXPECT_EQ(run.exitCode, 4) << run.err;
  EXPECT_EQ(count(run.err, "[QELP headless] test port: exit 4 after "), 1) << "the writer's status for a "
                                                                              "write-protected disk\n"
                                                                           << run.err;
  const std::string folder = std::filesystem::path(image).parent_path().string();
  EXPECT_EQ(count(run.err, "[INFO] Disk II: Image folder " + folder +
                               " does not take new files (Permission denied), and a save writes one there "
                               "before it replaces the image \u2014 mounting write-protected: " +
                               image + "\n"),
            1)
      << run.err;
  EXPECT_EQ(count(run.err, "ERROR"), 0) << run.err;
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileBytes(image), blank);
}

// Another user's writable image in a world-writable sticky folder (/tmp and
// the like): the folder takes new files, but only the image's owner or the
// folder's owner may rename over it, so a save could never replace it. It
// mounts write-protected with one line that says why, for each kind of
// image, and the file is left as it was.
TEST_F(RunEndSave, AnotherUsersImageInAStickyFolderMountsWriteProtected) {
  if (const std::string why = dropPrivileges(); !why.empty()) GTEST_SKIP() << why;
  if (!runsAsOtherUser) GTEST_SKIP() << "needs root to hand the image to a user other than the runner";
  const std::filesystem::path sticky = makeSharedFolder(dir, "sticky");  // root's, 1777
  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases = {{"disk.dsk", Bytes(143360, 0)}};
  if (std::filesystem::exists(shared("disks/woz/dos33master_1.woz")))
    cases.push_back({"disk.woz", writableWoz(readFileBytes(shared("disks/woz/dos33master_1.woz")))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path image = sticky / c.name;
    writeFileBytes(image, c.bytes);  // root's, as the folder is
    ASSERT_EQ(::chmod(image.c_str(), 0666), 0);
    const ProgramResult run = runAs(writerArgs(image.string(), writerParams(1, sectorsToWrite)));
    EXPECT_EQ(run.exitCode, 4) << run.err;
    EXPECT_EQ(count(run.err, "[QELP headless] test port: exit 4 after "), 1)
        << "the writer's status for a write-protected disk\n"
        << run.err;
    EXPECT_EQ(count(run.err,
                    "[INFO] Disk II: Image file cannot be replaced in its sticky folder " + sticky.string() +
                        " (Operation not permitted): only the file's owner or the folder's owner may "
                        "replace it there \u2014 mounting write-protected: " +
                        image.string() + "\n"),
              1)
        << run.err;
    EXPECT_EQ(count(run.err, "ERROR"), 0) << run.err;
    EXPECT_EQ(readFileBytes(image), c.bytes);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sticky))
      names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{c.name}) << "nothing made beside it";
    std::filesystem::remove(image);
  }
}

// An image reached through a link another user planted in a world-writable
// sticky folder: a save never follows such a link, so the disk mounts
// write-protected, and the line names the link as the reason, not the
// image's folder (which takes new files).
TEST_F(RunEndSave, AnImageBehindAnotherUsersLinkMountsWriteProtected) {
  if (const std::string why = cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  const Bytes blank(143360, 0);
  const std::string image = imageInFolder("real", blank);  // this user's, in a folder of its own
  const std::filesystem::path sticky = makeSharedFolder(dir, "sticky");
  const std::filesystem::path link = sticky / "link.dsk";
  ASSERT_TRUE(plantLinkAsOtherUser(image, link));
  const ProgramResult run = runAs(writerArgs(link.string(), writerParams(1, sectorsToWrite)));
  EXPECT_EQ(run.exitCode, 4) << run.err;
  EXPECT_EQ(
      count(run.err,
            "[INFO] Disk II: Image path leads through a link that a save does not follow (not following "
            "a link that another user owns in a world-writable sticky folder) \u2014 mounting "
            "write-protected: " +
                link.string() + "\n"),
      1)
      << run.err;
  EXPECT_EQ(count(run.err, "does not take new files"), 0) << run.err;
  EXPECT_EQ(count(run.err, "ERROR"), 0) << run.err;
  EXPECT_EQ(readFileBytes(image), blank);
}

// A folder that stops taking files after the mount: the save at the end of
// the run fails, and so does the run, with one ERROR line naming the image
// after the card's warning that gives the reason (each once), in capture
// and in interactive mode.
TEST_F(RunEndSave, WritesThatCannotBeSavedFailTheRun) {
  if (const std::string why = dropPrivileges(); !why.empty()) GTEST_SKIP() << why;
  const Bytes blank(143360, 0);
  const auto expectLost = [&](const std::string& image, const std::string& err) {
    EXPECT_EQ(count(err, "[WARN] Disk II: The disk in drive 1 was not saved: Cannot save " + image +
                             ": its folder " + std::filesystem::path(image).parent_path().string() +
                             " does not take the new file that replaces it (Permission denied)\n"),
              1)
        << err;
    EXPECT_EQ(count(err, "ERROR: the guest's writes to " + image +
                             " were not saved; the image keeps its last saved contents\n"),
              1)
        << err;
    EXPECT_TRUE(err.ends_with("the image keeps its last saved contents\n")) << err;
  };

  {
    SCOPED_TRACE("capture");
    const std::string image = imageInFolder("capture", blank);
    // The run is held where the loaded writer starts, after the mount (which
    // asks whether the folder takes files): its trace opens a FIFO there and
    // waits for a reader. The folder is closed before the reader comes, so
    // before any write, however fast the run.
    const std::filesystem::path fifo = dir / "held.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    if (runsAsOtherUser) {
      ASSERT_EQ(::chown(fifo.c_str(), otherUserId, otherUserId), 0);
    }
    std::vector<std::string> args = writerArgs(image, writerParams(1, sectorsToWrite));
    args.insert(args.end(), {"--trace-file", fifo.string(), "--trace-format", "%PC"});
    auto run = startAs(args);
    ASSERT_TRUE(waitFor(*run, "[QELP headless] launched $6000")) << errorText();
    setFolderWritable(image, false);
    FifoReader trace(fifo);
    const int status = run->wait();
    EXPECT_FALSE(trace.finish().empty());
    setFolderWritable(image, true);
    EXPECT_EQ(status, 1) << errorText();
    EXPECT_NE(readFileText(dir / "out.txt").find("SECTORS WRITTEN"), std::string::npos);
    expectLost(image, errorText());
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileBytes(image), blank);
  }
  {
    SCOPED_TRACE("interactive");
    // Passes without end and without a pause: the guest's writes never rest
    // for the second a background save waits for, so the only save is the
    // one when the run ends, after the folder was closed.
    const std::string image = imageInFolder(
        "interactive", writerBootDisk(writerParams(0, sectorsToWrite, WriterFlags::announcePasses)));
    const Bytes before = readFileBytes(image);
    auto run = startInteractive(image);
    ASSERT_TRUE(run) << errorText();
    setFolderWritable(image, false);
    ASSERT_TRUE(waitForThePass(*run)) << errorText();
    const int status = stopWith(*run, SIGTERM);
    setFolderWritable(image, true);
    EXPECT_EQ(status, 1) << errorText();
    expectLost(image, errorText());
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileBytes(image), before);
  }
}

}  // namespace
}  // namespace qelp::test
