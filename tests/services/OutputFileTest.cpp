// The one writer of outputs: what it opens is what it judged, whatever is
// swapped in between; a stop request ends every wait and keeps the bytes
// beside the target.

#include "services/OutputFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileTestHelpers.h"
#include "platform/StopRequest.h"
#include "services/OutputLog.h"
#include "services/TemporaryFile.h"
#include "support/EndedProcess.h"
#include "support/Eventually.h"
#include "support/FifoNudge.h"
#include "support/FifoReader.h"
#include "support/FileModeText.h"
#include "support/HeldLock.h"
#include "support/ScopedKeptCopyFolder.h"
#include "support/ScopedUmask.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;
using qelp::OutputError;
using qelp::OutputFile;
using qelp::OutputOutcome;
using qelp::test::TempDir;

namespace {

OutputOutcome writeThrough(const fs::path& target, const std::string& text,
                           const std::function<void()>& betweenJudgingAndOpening) {
  OutputOutcome outcome;
  OutputFile output = OutputFile::open(target, {}, outcome.error, betweenJudgingAndOpening);
  if (!output.isOpen() || !output.write(text.data(), text.size(), outcome.error)) return outcome;
  return output.commitOrKeep();
}

// Whatever is swapped in at the target, or on the way to it, between the
// judgement and the open, the writer writes only where it judged: a FIFO
// replaced by a link, a file or another FIFO is refused; a link put at a new
// file's name is neither followed nor replaced, and the output is kept
// beside it; a folder on the way swapped for a link gets the file in the
// folder judged, which the path no longer leads to, and the run says so.
TEST(OutputFile, TheFileOpenedIsTheFileJudged) {
  struct Case {
    const char* name;
    std::function<void(const TempDir& dir)> layOut;  // before the judgement
    fs::path target;                                 // relative to the folder
    std::function<void(const TempDir& dir)> swap;    // between the judgement and the open
    std::error_code error;                           // none: written
    fs::path writtenAt;                              // where the bytes land (written or kept); none
  };
  const auto makeFifo = [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
  const Case cases[] = {
      {"a FIFO swapped for a link to another FIFO",
       [&](const TempDir& dir) { makeFifo(dir / "out"); },
       "out",
       [](const TempDir& dir) {
         fs::remove(dir / "out");
         fs::create_symlink(dir / "victim.fifo", dir / "out");
       },
       qelp::outputChangedError(),
       {}},
      {"a FIFO swapped for a file",
       [&](const TempDir& dir) { makeFifo(dir / "out"); },
       "out",
       [](const TempDir& dir) {
         fs::remove(dir / "out");
         writeFileText(dir / "out", "theirs");
       },
       qelp::outputChangedError(),
       {}},
      {"a FIFO swapped for another FIFO",
       [&](const TempDir& dir) { makeFifo(dir / "out"); },
       "out",
       [&](const TempDir& dir) {
         fs::remove(dir / "out");
         makeFifo(dir / "out");
       },
       qelp::outputChangedError(),
       {}},
      {"a link put at a new file's name", [](const TempDir&) {}, "out",
       [](const TempDir& dir) { fs::create_symlink(dir / "victim.txt", dir / "out"); },
       qelp::entryChangedError(), "out.kept"},
      {"a folder on the way swapped for a link",
       [](const TempDir& dir) {
         fs::create_directory(dir / "sub");
         fs::create_directory(dir / "elsewhere");
       },
       "sub/out",
       [](const TempDir& dir) {
         fs::rename(dir / "sub", dir / "sub.judged");
         fs::create_directory_symlink(dir / "elsewhere", dir / "sub");
       },
       qelp::outputFolderMovedError(), "sub.judged/out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFileText(dir / "victim.txt", "precious");
    makeFifo(dir / "victim.fifo");
    qelp::test::FifoReader victim(dir / "victim.fifo");
    ASSERT_TRUE(victim.opened());
    c.layOut(dir);
    // A reader, so that opening the judged FIFO would not wait.
    const int reader = ::open((dir / "out").c_str(), O_RDONLY | O_NONBLOCK);

    // A writer that waited for a reader of what was swapped in is given one
    // once the cap passes, so that it returns, and the test fails.
    qelp::test::FifoNudge nudge(dir / c.target);
    OutputOutcome outcome;
    {
      qelp::test::Watchdog watchdog("the output to open " + (dir / c.target).string(), [&] { nudge(); });
      outcome = writeThrough(dir / c.target, "the output", [&] { c.swap(dir); });
    }
    if (reader >= 0) ::close(reader);
    EXPECT_EQ(outcome.error.code, c.error) << outcome.error.code.message();
    if (!c.writtenAt.empty()) {
      if (c.error) {
        EXPECT_EQ(fs::weakly_canonical(outcome.kept), fs::weakly_canonical(dir / c.writtenAt));
      }
      EXPECT_EQ(readFileText(dir / c.writtenAt), "the output");
      EXPECT_FALSE(fs::is_symlink(dir / c.writtenAt));
    }
    EXPECT_EQ(readFileText(dir / "victim.txt"), "precious");
    EXPECT_EQ(victim.finish(), "");
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "out"));
    EXPECT_TRUE(leftoverTemps(dir.path()).empty());
  }
}

// The calling thread's id, for /proc/self/task/<id>.
pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether the thread `id` of this process now waits in poll(2).
bool waitsInPoll(pid_t id) {
  const std::string syscall = readFileText("/proc/self/task/" + std::to_string(id) + "/syscall");
  const std::string number = syscall.substr(0, syscall.find(' '));
  return number == std::to_string(SYS_poll) || number == std::to_string(SYS_ppoll);
}

// A FIFO that nobody opens for reading, or a reader that stops reading,
// makes the writer wait; a stop request ends the wait, and the bytes are
// kept beside the target: those not sent, or a seekable output's spool.
// The stop comes once the writer waits (a state the test sees), and would
// end it the same way if it came earlier. A copy has the FIFO's bits less
// the umask, wherever it goes; with every kept name beside the FIFO taken,
// it goes to the folder of kept copies.
TEST(OutputFile, AStopRequestEndsEveryWaitAndKeepsTheBytes) {
  qelp::platform::prepareStopRequests();
  struct Case {
    const char* name;
    bool readerOpen;      // a reader holds the FIFO open, reading nothing
    size_t bytes;         // the output's size: more than a pipe holds when the reader is there
    bool seekable;        // written to a spool, and into the FIFO at the commit
    bool keptNamesTaken;  // every kept name beside the FIFO is taken
  };
  const Case cases[] = {
      {"no reader at the open", false, 1000, false, false},
      {"a reader that reads nothing", true, 1 << 20, false, false},
      {"no reader at the commit of a spool", false, 1000, true, false},
      {"no reader at the open, every kept name taken", false, 1000, false, true},
      {"no reader at the commit of a spool, every kept name taken", false, 1000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const qelp::test::ScopedKeptCopyFolder elsewhere;
    const qelp::test::ScopedUmask umask(022);
    ASSERT_EQ(::mkfifo((dir / "out.fifo").c_str(), 0640), 0);
    writeFileText(dir / "out.kept.fifo", "an earlier copy");
    if (c.keptNamesTaken) {
      for (int n = 2; n <= 999; ++n) writeFileText(dir / ("out.kept-" + std::to_string(n) + ".fifo"), "");
    }
    const int reader = c.readerOpen ? ::open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK) : -1;
    std::string bytes(c.bytes, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);

    std::atomic<pid_t> writerId{0};
    OutputOutcome outcome;
    const auto writerStarted = std::chrono::steady_clock::now();
    std::thread writer([&] {
      writerId = threadId();
      outcome = qelp::writeOutputWhole(dir / "out.fifo", bytes.data(), bytes.size(),
                                       {.seekable = c.seekable, .keptExtension = {}});
    });
    const bool waits = qelp::test::eventually([&] { return writerId != 0 && waitsInPoll(writerId); });
    EXPECT_TRUE(waits) << "the writer was not seen waiting in poll within a minute";
    if (c.readerOpen) {
      int pipeBytes = 0;
      EXPECT_EQ(::ioctl(reader, FIONREAD, &pipeBytes), 0);
      EXPECT_EQ(pipeBytes, ::fcntl(reader, F_GETPIPE_SZ)) << "the writer waits with the pipe full";
    }
    qelp::platform::requestStop(SIGTERM);
    // A writer that does not give way is given a reader that takes
    // everything once the cap passes (at once when it was never seen
    // waiting), so that it returns, and the test fails.
    {
      using namespace std::chrono_literals;
      qelp::test::FifoNudge nudge(dir / "out.fifo");
      qelp::test::Watchdog watchdog(
          "the writer to give way to the stop request", [&] { nudge(); }, waits ? qelp::test::waitCap : 0s,
          writerStarted);
      writer.join();
    }
    qelp::platform::clearStopRequest();

    EXPECT_TRUE(qelp::stoppedByRequest(outcome.error)) << outcome.error.code.message();
    EXPECT_EQ(outcome.error.code.message(), "interrupted by a stop signal");
    const fs::path kept = c.keptNamesTaken ? elsewhere.path() / "out.kept.fifo" : dir / "out.kept-2.fifo";
    EXPECT_EQ(outcome.kept, kept);
    EXPECT_EQ(readFileText(kept), bytes);
    EXPECT_EQ(qelp::test::FileMode(fs::status(kept).permissions()), qelp::test::FileMode(0640u));
    EXPECT_EQ(readFileText(dir / "out.kept.fifo"), "an earlier copy");
    EXPECT_TRUE(fs::is_fifo(dir / "out.fifo"));
    EXPECT_TRUE(leftoverTemps(dir.path()).empty());
    if (reader >= 0) ::close(reader);
  }
}

// An output that cannot take its name (it became a folder during the run)
// is kept where no later run takes it for a killed run's leftover: never
// at its temporary name. Under a kept name cut to fit beside a target whose
// name is near the limit; in the folder of kept copies when every kept name
// beside it is taken; and when that folder cannot be trusted either, the
// outcome says the output is lost.
TEST(OutputFile, AnOutputThatCannotTakeItsNameIsKeptWhereNoSweepTakesIt) {
  const std::string longStem(249, 'a');
  struct Case {
    const char* name;
    std::string target;
    bool keptNamesTaken;                             // every kept name beside the target is taken
    std::function<void(const fs::path&)> spoilKept;  // makes the folder of kept copies untrusted
    std::function<fs::path(const fs::path& dir, const fs::path& elsewhere)> keptAt;  // empty: lost
  };
  const Case cases[] = {
      {"a name near the limit",
       longStem + ".wav",
       false,
       {},
       [&](const fs::path& dir, const fs::path&) { return dir / (std::string(246, 'a') + ".kept.wav"); }},
      {"every kept name taken",
       "o.wav",
       true,
       {},
       [](const fs::path&, const fs::path& elsewhere) { return elsewhere / "o.kept.wav"; }},
      {"every kept name taken, the folder of kept copies writable by others",
       "o.wav",
       true,
       [](const fs::path& folder) {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::all);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const qelp::test::ScopedKeptCopyFolder elsewhere;
    if (c.spoilKept) c.spoilKept(elsewhere.path());
    if (c.keptNamesTaken) {
      writeFileText(dir / "o.kept.wav", "an earlier copy");
      for (int n = 2; n <= 999; ++n) writeFileText(dir / ("o.kept-" + std::to_string(n) + ".wav"), "");
    }
    OutputError error;
    OutputFile output = OutputFile::open(dir / c.target, {}, error);
    ASSERT_TRUE(output.isOpen()) << error.code.message();
    ASSERT_TRUE(output.write("RIFF", 4, error));
    fs::create_directory(dir / c.target);
    const OutputOutcome outcome = output.commitOrKeep();
    EXPECT_EQ(outcome.error.code, std::errc::is_a_directory) << outcome.error.code.message();
    if (c.keptAt) {
      EXPECT_EQ(outcome.kept, c.keptAt(dir.path(), elsewhere.path()));
      EXPECT_EQ(readFileText(outcome.kept), "RIFF");
      EXPECT_FALSE(outcome.lost);
    } else {
      EXPECT_EQ(outcome.kept, fs::path());
      EXPECT_TRUE(outcome.lost);
    }
    if (c.keptNamesTaken) {
      EXPECT_EQ(readFileText(dir / "o.kept.wav"), "an earlier copy");
    }
    EXPECT_TRUE(leftoverTemps(dir.path()).empty());
  }
}

// Another program moves the new file away from its temporary name before
// it takes the target's (a folder of theirs the output is written in): the
// run does not say it wrote it, and keeps the bytes it still holds open as
// a copy of its own beside the target. The file moved is left as it is.
TEST(OutputFile, ANewFileMovedAwayWhileOpenIsKeptFromWhatItHolds) {
  TempDir dir;
  const qelp::test::ScopedKeptCopyFolder elsewhere;
  const qelp::test::ScopedUmask umask(027);
  qelp::TemporaryFile::setSeamForTests([&](qelp::TemporaryFile::Stage stage,
                                           const qelp::platform::FolderHandle&, const std::string& tempName,
                                           const std::string& to) {
    if (stage == qelp::TemporaryFile::Stage::beforeCheck && to == "o.ppm")
      fs::rename(dir / tempName, dir / "theirs");
  });
  const OutputOutcome outcome = qelp::writeOutputWhole(dir / "o.ppm", "P6\n", 3);
  qelp::TemporaryFile::setSeamForTests({});
  EXPECT_EQ(outcome.error.code, qelp::temporaryMovedError()) << outcome.error.code.message();
  EXPECT_EQ(outcome.kept, dir / "o.kept.ppm");
  EXPECT_EQ(readFileText(dir / "o.kept.ppm"), "P6\n");
  EXPECT_EQ(qelp::test::FileMode(fs::status(dir / "o.kept.ppm").permissions()), qelp::test::FileMode(0640u));
  EXPECT_EQ(readFileText(dir / "theirs"), "P6\n");
  EXPECT_FALSE(fs::exists(dir / "o.ppm"));
  EXPECT_TRUE(leftoverTemps(dir.path()).empty());
}

// Another program moves the output's folder away during the run and makes
// a new one at its name (`mv g3 g3.moved; mkdir g3`): the output written
// whole and the one published at its open are both in the folder moved,
// and neither is called written at a path that does not lead to it; the
// outcome names where the file is.
TEST(OutputFile, AnOutputWhoseFolderIsMovedAwayIsNotCalledWritten) {
  TempDir dir;
  const fs::path folder = dir / "g3";
  const fs::path moved = dir / "g3.moved";
  const auto moveTheFolderAway = [&] {
    fs::rename(folder, moved);
    fs::create_directory(folder);
  };
  {
    fs::create_directory(folder);
    OutputError error;
    OutputFile output = OutputFile::open(folder / "x.wav", {}, error);
    ASSERT_TRUE(output.isOpen()) << error.code.message();
    ASSERT_TRUE(output.write("RIFF", 4, error));
    moveTheFolderAway();
    const OutputOutcome outcome = output.commitOrKeep();
    EXPECT_EQ(outcome.error.code, qelp::outputFolderMovedError()) << outcome.error.code.message();
    EXPECT_EQ(fs::weakly_canonical(outcome.kept), fs::weakly_canonical(moved / "x.wav"));
    EXPECT_EQ(readFileText(moved / "x.wav"), "RIFF");
    EXPECT_TRUE(fs::is_empty(folder));
  }
  fs::remove_all(folder);
  fs::remove_all(moved);
  {
    fs::create_directory(folder);
    OutputError error;
    std::unique_ptr<qelp::OutputLog> trace = qelp::OutputLog::open(folder / "x.tr", error);
    ASSERT_TRUE(trace) << error.code.message();
    trace->print("line\n");
    moveTheFolderAway();
    const OutputOutcome outcome = trace->close();
    EXPECT_EQ(outcome.error.code, qelp::outputFolderMovedError()) << outcome.error.code.message();
    EXPECT_EQ(fs::weakly_canonical(outcome.kept), fs::weakly_canonical(moved / "x.tr"));
    EXPECT_EQ(readFileText(moved / "x.tr"), "line\n");
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

}  // namespace

namespace {

// The writer of an output sweeps what a killed run left beside its target,
// as the image saves do: the temporary files of that target nobody holds in
// use, whatever process id their names carry. One that another run writes
// stays, and so do another target's.
TEST(OutputFile, OpeningSweepsTheStaleTemporariesOfItsTarget) {
  TempDir dir;
  const fs::path target = dir / "out.wav";
  const std::string ended = std::to_string(qelp::test::endedProcessId());
  const std::vector<std::string> stale = {"out.wav." + ended + "-1.qelptmp",
                                          "out.wav." + std::to_string(::getpid()) + "-77.qelptmp"};
  const std::string inUse = "out.wav." + ended + "-2.qelptmp";
  const std::string otherTarget = "other.wav." + ended + "-1.qelptmp";
  for (const std::string& name : stale) writeFileText(dir / name, "58 MB of a killed run's recording");
  writeFileText(dir / inUse, "another run's");
  writeFileText(dir / otherTarget, "another output's");
  const qelp::test::HeldLock anotherRun(dir / inUse);
  ASSERT_TRUE(anotherRun.isHeld());

  const OutputOutcome written = writeThrough(target, "RIFF", {});
  EXPECT_TRUE(written.written()) << written.error.code.message();
  EXPECT_EQ(readFileText(target), "RIFF");
  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_EQ(readFileText(dir / inUse), "another run's");
  EXPECT_EQ(readFileText(dir / otherTarget), "another output's");
}

}  // namespace
