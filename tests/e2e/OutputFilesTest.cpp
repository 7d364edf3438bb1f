// Where the output files of a capture run may go: every output path is
// checked before the machine starts, so one that cannot be written ends the
// run at once; a FIFO or a device given as a recording's target is written
// into and stays what it is; and a link another user planted in a shared
// folder such as /tmp is never followed.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HeadlessRunFixture.h"
#include "support/DeviceStandIns.h"
#include "support/FifoReader.h"
#include "support/OtherUser.h"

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
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::create_directory(dir / "locked");
  const ProgramResult run =
      qelp::test::runAsOtherUser({qelp::test::headlessBinary().string(), "--rom", fixtureRom, "--frames",
                                  "60000", "--profile", "locked/p.out"},
                                 options);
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
    EXPECT_TRUE(got == expected) << got.size() << " bytes read, " << expected.size() << " written to a file";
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
TEST_F(OutputFilesTest, ALinkAnotherUserPlantedInASharedFolderIsRefused) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  const fs::path shared = qelp::test::makeSharedFolder(dir, "shared");
  writeFile("victim", "precious");
  ASSERT_TRUE(qelp::test::plantLinkAsOtherUser(dir / "victim", shared / "planted"));
  for (const Recording& recording : recordings) {
    SCOPED_TRACE(recording.option);
    const ProgramResult run = record(recording, "shared/planted");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.ends_with(std::string(recording.option) +
                                  ": cannot write shared/planted: not following a link that another user "
                                  "owns in a world-writable sticky folder\n"))
        << run.err;
    EXPECT_EQ(qelp::test::readFileText(dir / "victim"), "precious");
    EXPECT_TRUE(fs::is_symlink(shared / "planted"));
  }

  // A link of our own there is followed.
  fs::create_symlink(dir / "victim", shared / "ours");
  const ProgramResult run = record(recordings[3], "shared/ours");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(qelp::test::readFileText(dir / "victim").starts_with("# callgrind format"));
  expectNoTemporaryFile();
}

}  // namespace
