// Where the output files of a capture run may go: every output path is
// checked before the machine starts, so one that cannot be written ends the
// run at once; a FIFO or a device given as a recording's target is written
// into and stays what it is; a link another user planted in a shared folder
// such as /tmp is never followed, not even one planted between the check and
// the open; all six outputs follow one rule for another user's file; and no
// output may be a file the run reads or another output.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HeadlessRunFixture.h"
#include "support/DeviceStandIns.h"
#include "support/FailureExcerpt.h"
#include "support/FifoNudge.h"
#include "support/FifoReader.h"
#include "support/FileContents.h"
#include "support/OtherUser.h"
#include "support/Watchdog.h"

namespace {

namespace fs = std::filesystem;
using qelp::test::fixtureRom;
using qelp::test::ProgramResult;

const std::string toneProgram = QELP_E2E_TONE_PROGRAM;
const std::string ayProgram = std::string(QELP_E2E_MOCKINGBOARD_PROGRAMS) + "/ay.bin";

// A run that writes one recording, and the option that names its file.
struct Recording {
  const char* option;
  std::vector<std::string> run;  // the run's arguments, the output's aside
};

const Recording recordings[] = {
    {"--wav", {"--rom", fixtureRom, "--load", toneProgram, "--test-port", "7"}},
    {"--vgm", {"--rom", fixtureRom, "--mockingboard", "4", "--load", ayProgram, "--test-port", "7"}},
    {"--ym", {"--rom", fixtureRom, "--mockingboard", "4", "--load", ayProgram, "--test-port", "7"}},
    {"--profile", {"--rom", fixtureRom, "--until", "$FD1B"}},
};

// Every output of the program: the recordings, and the two written with a
// plain file stream until they shared the recordings' writer.
const Recording outputs[] = {
    recordings[0],
    recordings[1],
    recordings[2],
    recordings[3],
    {"--screenshot", {"--rom", fixtureRom, "--until", "$FD1B"}},
    {"--trace-file", {"--rom", fixtureRom, "--until", "$FD1B"}},
};

class OutputFilesTest : public qelp::test::HeadlessRunFixture {
 protected:
  ProgramResult record(const Recording& recording, const std::string& path) {
    std::vector<std::string> args = recording.run;
    args.insert(args.end(), {recording.option, path});
    return headless(args);
  }

  void expectNoTemporaryFile() {
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      EXPECT_NE(entry.path().extension(), ".qelptmp") << entry.path();
  }

  // Prepares runs as nobody: the scratch folder open to nobody, and copies
  // of the program and the files the runs read in it. Empty when that
  // worked, else why not (the test then skips).
  std::string prepareRunsAsOtherUser() {
    if (std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) return why;
    fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    return copies.make(dir / "build-copies",
                       {qelp::test::headlessBinary().string(), fixtureRom, toneProgram, ayProgram});
  }

  // A run of qelp_headless with `args`, as nobody, with the copies.
  ProgramResult headlessAsOtherUser(const std::vector<std::string>& args) {
    std::vector<std::string> command = {qelp::test::headlessBinary().string()};
    command.insert(command.end(), args.begin(), args.end());
    return qelp::test::runAsOtherUser(copies.rewrite(command), options);
  }

  // The run of `recording` with its output at `path`, as nobody.
  ProgramResult recordAsOtherUser(const Recording& recording, const std::string& path) {
    std::vector<std::string> args = recording.run;
    args.insert(args.end(), {recording.option, path});
    return headlessAsOtherUser(args);
  }

  // A folder `name` in the scratch folder that belongs to nobody.
  fs::path otherUsersFolder(const std::string& name) {
    const fs::path folder = dir / name;
    fs::create_directory(folder);
    EXPECT_EQ(::chown(folder.c_str(), qelp::test::otherUserId, qelp::test::otherUserId), 0);
    return folder;
  }

  qelp::test::OtherUsersCopies copies;
};

// A long run whose output cannot be written ends before the machine starts
// (no "capture: running" line), with exit 1 and the system's reason.
TEST_F(OutputFilesTest, OutputsThatCannotBeWrittenEndTheRunBeforeItStarts) {
  struct Case {
    std::string option;
    std::string path;
    std::string reason;
  };
  fs::create_directory(dir / "folder");
  {  // one's own socket: its entry stays after its descriptor is closed
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (dir / "own.sock").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  const Case cases[] = {
      {"--screenshot", "missing/s.ppm", "No such file or directory"},
      {"--profile", "missing/p.out", "No such file or directory"},
      {"--vgm", "missing/a.vgm", "No such file or directory"},
      {"--ym", "missing/a.ym", "No such file or directory"},
      {"--wav", "missing/a.wav", "No such file or directory"},
      {"--trace-file", "missing/t.txt", "No such file or directory"},
      {"--wav", "folder", "Is a directory"},
      {"--wav", "folder/", "Is a directory"},
      {"--screenshot", "folder", "Is a directory"},
      // In the words a socket given as a ROM or a disk gets.
      {"--wav", "own.sock", "it is a socket, not a file"},
      {"--screenshot", "own.sock", "it is a socket, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.path);
    const ProgramResult run =
        headless({"--rom", fixtureRom, "--mockingboard", "4", "--frames", "60000", c.option, c.path});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.ends_with(c.option + ": cannot write " + c.path + ": " + c.reason + "\n")) << run.err;
    EXPECT_EQ(run.err.find("capture: running"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
  expectNoTemporaryFile();
}

// Permission bits bind a user other than root: run as nobody, a folder only
// root may write is refused before the run.
TEST_F(OutputFilesTest, AFolderTheUserMayNotWriteIsRefusedBeforeTheRun) {
  if (const std::string why = prepareRunsAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  fs::create_directory(dir / "locked");
  const ProgramResult run =
      headlessAsOtherUser({"--rom", fixtureRom, "--frames", "60000", "--profile", "locked/p.out"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_TRUE(run.err.ends_with("--profile: cannot write locked/p.out: Permission denied\n")) << run.err;
  EXPECT_EQ(run.err.find("capture: running"), std::string::npos) << run.err;
}

// A reader of a FIFO gets the very file a run writes to a regular file, and
// the FIFO stays a FIFO.
TEST_F(OutputFilesTest, AFifoTargetGetsTheWholeFileAndStaysAFifo) {
  ASSERT_EQ(::mkfifo((dir / "out.fifo").c_str(), 0644), 0);
  for (const Recording& recording : recordings) {
    SCOPED_TRACE(recording.option);
    const ProgramResult reference = record(recording, "reference");
    ASSERT_EQ(reference.exitCode, 0) << reference.err;

    qelp::test::FifoReader reader(dir / "out.fifo");
    ASSERT_TRUE(reader.opened());
    const ProgramResult run = record(recording, "out.fifo");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string& got = reader.finish();
    const std::string expected = qelp::test::readFileText(dir / "reference");
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, got, expected) << "what was read, and what a file got";
    EXPECT_TRUE(fs::is_fifo(dir / "out.fifo"));
  }
  expectNoTemporaryFile();
}

// A device node (a stand-in for /dev/null made here, as only root may) is
// written into and is still the same device afterwards.
TEST_F(OutputFilesTest, ADeviceTargetIsStillThereAfterwards) {
  const fs::path device = dir / "null";
  if (!qelp::test::makeDeviceStandIn(device, qelp::test::nullDevice))
    GTEST_SKIP() << "cannot make a device here";
  for (const Recording& recording : recordings) {
    SCOPED_TRACE(recording.option);
    const ProgramResult run = record(recording, "null");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(qelp::test::isDevice(device, qelp::test::nullDevice));
  }
  expectNoTemporaryFile();
}

// Root writing to a name in a shared folder where another user planted a
// link to a file of root's: refused before the run, the file untouched.
// Every output alike, the screenshot and the trace too; a dangling link
// would have created the file it names.
TEST_F(OutputFilesTest, ALinkAnotherUserPlantedInASharedFolderIsRefused) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  const fs::path shared = qelp::test::makeSharedFolder(dir, "shared");
  writeFile("victim", "precious");
  ASSERT_TRUE(qelp::test::plantLinkAsOtherUser(dir / "victim", shared / "planted"));
  ASSERT_TRUE(qelp::test::plantLinkAsOtherUser(dir / "created", shared / "dangling"));
  for (const Recording& recording : outputs) {
    for (const std::string name : {"planted", "dangling"}) {
      SCOPED_TRACE(std::string(recording.option) + " " + name);
      const ProgramResult run = record(recording, "shared/" + name);
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_TRUE(run.err.ends_with(std::string(recording.option) + ": cannot write shared/" + name +
                                    ": not following a link that another user "
                                    "owns in a world-writable sticky folder\n"))
          << run.err;
      EXPECT_EQ(run.err.find("capture: running"), std::string::npos) << run.err;
    }
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, qelp::test::readFileText(dir / "victim"), "precious");
    EXPECT_FALSE(fs::exists(dir / "created"));
    EXPECT_TRUE(fs::is_symlink(shared / "planted"));
  }

  // A link of our own there is followed.
  fs::create_symlink(dir / "victim", shared / "ours");
  const ProgramResult run = record(recordings[3], "shared/ours");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(qelp::test::readFileText(dir / "victim").starts_with("# callgrind format"));
  expectNoTemporaryFile();
}

// One rule for another user's file in a folder of one's own, for all six
// outputs: it is replaced by a new file of this user, as the folder allows,
// whatever the file's own mode.
TEST_F(OutputFilesTest, AnotherUsersFileInOnesOwnFolderIsReplaced) {
  if (const std::string why = prepareRunsAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  const fs::path mine = otherUsersFolder("mine");
  for (const Recording& recording : outputs) {
    SCOPED_TRACE(recording.option);
    fs::remove(mine / "out");  // a new file of root's, not the last run's rewritten
    qelp::test::writeFileText(mine / "out", "root's file");
    fs::permissions(mine / "out", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
    const ProgramResult run = recordAsOtherUser(recording, "mine/out");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(qelp::test::readFileText(mine / "out"), "root's file");
    struct stat info {};
    ASSERT_EQ(::stat((mine / "out").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, qelp::test::otherUserId);
  }
  expectNoTemporaryFile();
}

// In a sticky folder the system lets only the file's owner, the folder's
// owner or a privileged process rename over a file: another user's file
// there, even of mode 0666, is refused before the run, not after it, in
// words that say whose it is and why (the system says only "Operation not
// permitted"). One's own file there is replaced.
TEST_F(OutputFilesTest, TheStickyRuleIsAppliedBeforeTheRun) {
  if (const std::string why = prepareRunsAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  constexpr unsigned thirdUser = 4242;  // a user with no name
  const fs::path shared = qelp::test::makeSharedFolder(dir, "sticky");
  // A sticky folder of root's that only its group, nobody's, may add to.
  const fs::path grouped = dir / "grouped";
  fs::create_directory(grouped);
  ASSERT_EQ(::chown(grouped.c_str(), 0, qelp::test::otherUserId), 0);
  fs::permissions(grouped, fs::perms::owner_all | fs::perms::group_all | fs::perms::sticky_bit);
  const fs::perms everyoneWrites = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
  struct Case {
    fs::path file;
    unsigned owner;
    std::string target;  // as the run names it
    std::string whose;
  };
  const std::string rule =
      ", and in a sticky folder only a file's owner or the folder's owner may replace it";
  const Case cases[] = {
      {shared / "r.out", 0, "sticky/r.out", "it belongs to root, user 0, the folder's owner" + rule},
      {grouped / "t.out", thirdUser, "grouped/t.out", "it belongs to user 4242" + rule},
  };
  for (const Case& c : cases) {
    qelp::test::writeFileText(c.file, "their file");
    ASSERT_EQ(::chown(c.file.c_str(), c.owner, c.owner), 0);
    fs::permissions(c.file, everyoneWrites);
  }
  for (const Recording& recording : outputs) {
    SCOPED_TRACE(recording.option);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      std::vector<std::string> args = {"--frames", "60000"};
      args.insert(args.end(), recording.run.begin(), recording.run.end());
      args.insert(args.end(), {recording.option, c.target});
      const ProgramResult run = headlessAsOtherUser(args);
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_TRUE(run.err.ends_with(std::string(recording.option) + ": cannot write " + c.target + ": " +
                                    c.whose + "\n"))
          << run.err;
      EXPECT_EQ(run.err.find("capture: running"), std::string::npos) << run.err;
      EXPECT_EQ(qelp::test::readFileText(c.file), "their file");
    }

    const ProgramResult own = recordAsOtherUser(recording, "sticky/own.out");
    EXPECT_EQ(own.exitCode, 0) << own.err;
    const ProgramResult again = recordAsOtherUser(recording, "sticky/own.out");
    EXPECT_EQ(again.exitCode, 0) << again.err;
    fs::remove(shared / "own.out");
  }
  expectNoTemporaryFile();
}

// In a world-writable sticky folder, what another user put at an output's
// name (a FIFO, a file, a socket) is theirs to have planted: every output of
// root's refuses it before the run, saying whose it is, and not one byte
// reaches it. (The FIFO has a reader, so that a run that wrongly wrote into
// it would end, not wait.)
TEST_F(OutputFilesTest, AnotherUsersEntryInASharedFolderIsRefusedBeforeTheRun) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  const fs::path shared = qelp::test::makeSharedFolder(dir, "s");
  const fs::path planted = shared / "p.out";
  struct Plant {
    const char* what;
    std::vector<std::string> command;  // run as nobody
  };
  const Plant plants[] = {
      {"a FIFO", {"mkfifo", "-m", "0622", planted.string()}},
      {"a file", {"/bin/sh", "-c", "printf theirs > " + planted.string()}},
      {"a socket",
       {"/usr/bin/python3", "-c", "import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])",
        planted.string()}},
  };
  for (const Plant& plant : plants) {
    const bool fifo = std::string(plant.what) == "a FIFO";
    for (const Recording& output : outputs) {
      SCOPED_TRACE(std::string(output.option) + " at " + plant.what);
      std::error_code ignored;
      fs::remove(planted, ignored);
      ASSERT_EQ(qelp::test::runAsOtherUser(plant.command).exitCode, 0);
      ASSERT_TRUE(fs::exists(fs::symlink_status(planted)));
      std::optional<qelp::test::FifoReader> reader;
      if (fifo) reader.emplace(planted);

      std::vector<std::string> args = {"--frames", "60000"};
      args.insert(args.end(), output.run.begin(), output.run.end());
      args.insert(args.end(), {output.option, "s/p.out"});
      const ProgramResult run = headless(args);
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_TRUE(run.err.ends_with(std::string(output.option) +
                                    ": cannot write s/p.out: it belongs to nobody, user 65534, not to this "
                                    "user or the folder's owner, in a world-writable sticky folder\n"))
          << run.err;
      EXPECT_EQ(run.err.find("capture: running"), std::string::npos) << run.err;
      if (fifo) {
        EXPECT_EQ(reader->finish(), "");
      } else if (fs::is_regular_file(planted)) {
        EXPECT_EQ(qelp::test::readFileText(planted), "theirs");
      } else {
        EXPECT_TRUE(fs::is_socket(planted));
      }
    }
  }
  expectNoTemporaryFile();
}

// A WAV recording for a FIFO waits in the system's temporary folder: one
// that is missing is found before the run, and named, not the FIFO.
TEST_F(OutputFilesTest, AWavForAFifoNeedsTheTemporaryFolder) {
  ASSERT_EQ(::mkfifo((dir / "f.wav").c_str(), 0644), 0);
  options.setEnv["TMPDIR"] = (dir / "missing").string();
  const ProgramResult run = headless({"--rom", fixtureRom, "--frames", "60000", "--wav", "f.wav"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.err.ends_with("--wav: cannot write f.wav: the temporary folder " +
                                (dir / "missing").string() + ": No such file or directory\n"))
      << run.err;
  EXPECT_EQ(run.err.find("capture: running"), std::string::npos) << run.err;
}

// An output that is a file the run reads, or another output, is refused
// before the run: by device and inode for a file that exists (through a
// link too), by folder and name for a new one. The data files the search
// finds are checked once they are found, still before the machine runs.
TEST_F(OutputFilesTest, AnOutputThatIsAnInputOrAnotherOutputIsRefused) {
  const std::string disk = writeFile("d.dsk", std::string(143360, '\0'));
  const std::string rom = writeFile("own.rom", qelp::test::readFileText(fixtureRom));
  writeFile("roms/apple2.rom", qelp::test::readFileText(fixtureRom));
  const std::string program = writeFile("prog.bin", std::string(16, '\x60'));
  const std::string symbolsFile = writeFile("prog.sym", "start = $0300\n");
  fs::create_symlink("d.dsk", dir / "link.dsk");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--rom", rom, "--disk", "d.dsk", "--wav", "d.dsk"},
       "--wav: cannot write d.dsk: the run reads it (--disk)"},
      {{"--rom", rom, "--disk", "d.dsk", "--profile", "link.dsk"},
       "--profile: cannot write link.dsk: the run reads it (--disk)"},
      {{"--rom", rom, "--screenshot", "own.rom"},
       "--screenshot: cannot write own.rom: the run reads it (--rom)"},
      {{"--rom", rom, "--load", "prog.bin", "--run", "$0300", "--trace-file", "prog.bin"},
       "--trace-file: cannot write prog.bin: the run reads it (--load)"},
      {{"--rom", rom, "--symbols", "prog.sym", "--profile", "prog.sym"},
       "--profile: cannot write prog.sym: the run reads it (--symbols)"},
      {{"--rom", rom, "--mockingboard", "4", "--vgm", "a.out", "--ym", "./a.out"},
       "--ym: cannot write ./a.out: --vgm writes it too"},
      {{"--rom", rom, "--screenshot", "s.out", "--trace-file", "s.out"},
       "--trace-file: cannot write s.out: --screenshot writes it too"},
      {{"--screenshot", "roms/apple2.rom"},
       "--screenshot: cannot write roms/apple2.rom: the run reads it (the system ROM)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--frames", "60000"});
    const ProgramResult run = headless(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.ends_with(c.line + "\n")) << run.err;
    EXPECT_EQ(run.err.find("capture: running"), std::string::npos) << run.err;
  }
  EXPECT_EQ(fs::file_size(dir / "d.dsk"), 143360u);
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, qelp::test::readFileText(dir / "roms/apple2.rom"),
                      qelp::test::readFileText(fixtureRom));
  EXPECT_FALSE(fs::exists(dir / "a.out"));
  EXPECT_FALSE(fs::exists(dir / "s.out"));

  // Devices that take anything may take several outputs.
  const ProgramResult run =
      headless({"--rom", rom, "--until", "$FD1B", "--profile", "/dev/null", "--screenshot", "/dev/null"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
}

// A reader that goes away fails the output with the system's reason, as
// every output does: no death by SIGPIPE. Each of these outputs is longer
// than a pipe holds, so the reader's one byte cannot be all of it.
TEST_F(OutputFilesTest, AReaderThatGoesAwayFailsTheOutputWithBrokenPipe) {
  ASSERT_EQ(::mkfifo((dir / "out.fifo").c_str(), 0644), 0);
  for (const Recording& recording : {outputs[0], outputs[4], outputs[5]}) {
    SCOPED_TRACE(recording.option);
    std::thread reader([&] {
      const int fd = ::open((dir / "out.fifo").c_str(), O_RDONLY | O_CLOEXEC);
      char byte = 0;
      if (fd >= 0) {
        (void)!::read(fd, &byte, 1);
        ::close(fd);
      }
    });
    const ProgramResult run = record(recording, "out.fifo");
    // A run that never opened the FIFO leaves the reader waiting: the test
    // then lets it go, and fails.
    {
      qelp::test::FifoNudge nudge(dir / "out.fifo");
      qelp::test::Watchdog watchdog("the reader of out.fifo to get its byte", [&] { nudge(); });
      reader.join();
    }
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(
        run.err.find("ERROR: " + std::string(recording.option) + ": cannot write out.fifo: Broken pipe\n"),
        std::string::npos)
        << run.err;
  }
}

// One output that fails after the run ends it (exit 1, its ERROR line), and
// every output still to be written after it says in a line of its own that
// it was not written. The run is held at the launch by its trace, a FIFO
// that waits for its reader, while the profile's folder is removed.
TEST_F(OutputFilesTest, AFailedOutputNamesEachOutputItLeftUnwritten) {
  const fs::path fifo = dir / "trace.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir / "gone");
  fs::create_directory(dir / "ok");
  std::vector<std::string> args =
      recordings[1].run;  // a Mockingboard program that exits through the test port
  args.insert(args.end(),
              {"--trace-file", "trace.fifo", "--trace-format", "%PC", "--profile", "gone/p.out", "--wav",
               "ok/o.wav", "--screenshot", "ok/s.ppm", "--vgm", "ok/v.vgm", "--ym", "ok/y.ym"});
  qelp::test::ChildProcess run(qelp::test::headlessBinary(), args, dir.path(), options.setEnv,
                               dir / "out.txt", dir / "err.txt");
  ASSERT_TRUE(run.started());
  const auto err = [&] { return qelp::test::readFileText(dir / "err.txt"); };
  for (int i = 0; i < 60000 && err().find("[QELP headless] launched $") == std::string::npos && run.running();
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(err().find("[QELP headless] launched $"), std::string::npos) << err();
  fs::remove_all(dir / "gone");
  qelp::test::FifoReader trace(fifo);
  const int status = run.wait();
  EXPECT_FALSE(trace.finish().empty());

  EXPECT_EQ(status, 1) << err();
  // The guest's exit is said where it always is, after the outputs written
  // at the end and before the screenshot.
  const std::string ended = ": the run ended when an output above could not be written\n";
  const std::string lines =
      "ERROR: --profile: cannot write gone/p.out: No such file or directory\n"
      "[QELP headless] --vgm: did not write ok/v.vgm" +
      ended + "[QELP headless] --ym: did not write ok/y.ym" + ended +
      "[QELP headless] --wav: did not write ok/o.wav" + ended + "[QELP headless] test port: exit 0 after ";
  const std::string screenshot = "[QELP headless] --screenshot: did not write ok/s.ppm" + ended;
  const size_t outcome = err().find(lines);
  ASSERT_NE(outcome, std::string::npos) << err();
  EXPECT_EQ(err().find('\n', outcome + lines.size()) + 1 + screenshot.size(), err().size()) << err();
  EXPECT_TRUE(err().ends_with(screenshot)) << err();
  EXPECT_EQ(err().find("ERROR"), err().rfind("ERROR")) << "one ERROR line\n" << err();
  EXPECT_TRUE(fs::is_empty(dir / "ok"));
}

// Whichever outputs fail at the end, the guest's own outcome is still said:
// its test-port exit line, with its status and assertion count, and the
// exit code 1 of the failed output. Each output goes in turn into a device
// that refuses every byte (a stand-in for /dev/full), with the others
// written; then all of them at once.
TEST_F(OutputFilesTest, TheGuestsTestPortExitIsSaidWhicheverOutputFails) {
  if (!qelp::test::makeDeviceStandIn(dir / "full", qelp::test::fullDevice))
    GTEST_SKIP() << "cannot make a device here";
  // LDA #1; STA $C0F2 (an assertion held); LDA #7; STA $C0F1 (exit 7); JMP $080A
  const std::string exitProgram("\xA9\x01\x8D\xF2\xC0\xA9\x07\x8D\xF1\xC0\x4C\x0A\x08", 13);
  const std::string program = "0x800:" + writeFile("exit.bin", exitProgram);
  const std::string exitLine = "[QELP headless] test port: exit 7 after ";
  const std::string assertions = " (1 assertion passed)\n";
  // An output given by its option, or (no leading dashes) by the variable
  // that names a debug trace.
  const std::vector<std::string> failing = {"--wav",        "--vgm",        "--ym",         "--profile",
                                            "--trace-file", "--screenshot", "QELP_TRACE_PC"};
  std::vector<std::vector<std::string>> cases;
  for (const std::string& output : failing) cases.push_back({output});
  cases.push_back(failing);
  for (const std::vector<std::string>& failed : cases) {
    std::string shown;
    for (const std::string& output : failed) shown += output + " ";
    SCOPED_TRACE(shown);
    const auto fails = [&](const std::string& output) {
      return std::find(failed.begin(), failed.end(), output) != failed.end();
    };
    std::vector<std::string> args = {"--rom",       fixtureRom,     "--mockingboard", "4",
                                     "--load",      program,        "--test-port",    "7",
                                     "--registers", "--screen-text"};
    for (const std::string& output : failing) {
      const std::string path = fails(output) ? "full" : "ok" + output;
      if (output.starts_with("--"))
        args.insert(args.end(), {output, path});
      else
        options.setEnv[output] = path;  // the run starts in the scratch folder
    }
    const ProgramResult run = headless(args);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const size_t exit = run.err.find(exitLine);
    ASSERT_NE(exit, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(assertions, exit), run.err.find('\n', exit) + 1 - assertions.size()) << run.err;
    // The outputs written at the end say what became of them before it, as
    // when all are written; the screenshot, written with the screen, after it.
    const size_t failure = run.err.find("ERROR: ");
    ASSERT_NE(run.err.find(": cannot write full: No space left on device", failure), std::string::npos)
        << run.err;
    EXPECT_EQ(failure < exit, failed != std::vector<std::string>{"--screenshot"}) << run.err;
  }
}

// Another user creates and removes a link at an output's name as fast as
// it can while root writes profiles there: whatever the timing, no byte
// reaches the FIFO the link names, which only root may write. Each run is
// refused (the link was there at the judgement) or writes a file of its own.
TEST_F(OutputFilesTest, LinksPlantedDuringTheRunsNeverLeadTheWriterElsewhere) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  const fs::path shared = qelp::test::makeSharedFolder(dir, "shared");
  ASSERT_EQ(::mkfifo((dir / "victim.fifo").c_str(), 0600), 0);
  qelp::test::FifoReader victim(dir / "victim.fifo");
  ASSERT_TRUE(victim.opened());
  const std::string planter = "while :; do ln -s " + (dir / "victim.fifo").string() + " " +
                              (shared / "p.out").string() + " 2>/dev/null; rm -f " +
                              (shared / "p.out").string() + " 2>/dev/null; done";
  qelp::test::ChildProcess planting(
      "/usr/bin/setpriv",
      {"--reuid=" + std::to_string(qelp::test::otherUserId),
       "--regid=" + std::to_string(qelp::test::otherUserId), "--clear-groups", "/bin/sh", "-c", planter},
      dir.path(), {}, dir / "plant-out.txt", dir / "plant-err.txt");
  ASSERT_TRUE(planting.started());
  for (int i = 0; i < 40; ++i) {
    std::error_code ignored;
    fs::remove(shared / "p.out", ignored);  // root's file from the last run
    const ProgramResult run = record(recordings[3], "shared/p.out");
    EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.err;
  }
  planting.kill();
  planting.wait();
  EXPECT_EQ(victim.finish(), "");
}

// A name holding ESC, CR, LF, DEL and a C1 control reaches no line raw, for
// any output: not when it is written, not when it is refused before the
// run, not when its write fails after it.
TEST_F(OutputFilesTest, EveryLineAboutAnOutputEscapesItsName) {
  const std::string odd = "a\x1b[2J\r\n\x7f\xc2\x85";
  const std::string shown = "a\\x1B[2J\\r\\n\\x7F\\xC2\\x85";
  const bool devices = qelp::test::makeDeviceStandIn(dir / (odd + ".full"), qelp::test::fullDevice);
  for (const Recording& recording : outputs) {
    SCOPED_TRACE(recording.option);
    const std::string option = recording.option;
    std::vector<std::pair<std::string, std::string>> runs = {
        {odd + ".out", "[QELP headless] wrote " + shown + ".out"},
        {odd + "/x", option + ": cannot write " + shown + "/x: No such file or directory\n"},
    };
    if (devices)
      runs.push_back({odd + ".full",
                      "ERROR: " + option + ": cannot write " + shown + ".full: No space left on device\n"});
    for (const auto& [path, line] : runs) {
      const ProgramResult run = record(recording, path);
      EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
      for (const std::string raw : {"\x1b", "\r", "\x7f", "\xc2\x85"})
        EXPECT_EQ(run.err.find(raw), std::string::npos) << run.err;
    }
  }
}

}  // namespace
