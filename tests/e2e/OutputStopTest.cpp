// A run whose output waits on a FIFO (for a reader at the open, or for a
// reader that stopped reading at a write) gives way to SIGINT, SIGTERM and
// SIGHUP: it ends as every interrupted run does, 128 + the signal with its
// line, and what it recorded is kept beside the target with a line saying
// where. Each signal is sent once the run is seen waiting (a line it printed
// just before, or a full pipe); one sent a little earlier ends the run the
// same way.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HeadlessRunFixture.h"
#include "support/Eventually.h"
#include "support/FailureExcerpt.h"
#include "support/FileContents.h"

namespace {

namespace fs = std::filesystem;
using qelp::test::fixtureRom;
using qelp::test::ProgramResult;
using qelp::test::readFileText;

const std::string toneProgram = QELP_E2E_TONE_PROGRAM;

class OutputStopTest : public qelp::test::HeadlessRunFixture {
 protected:
  void SetUp() override {
    HeadlessRunFixture::SetUp();
    options.setEnv["SDL_AUDIODRIVER"] = "dummy";
    ASSERT_EQ(::mkfifo((dir / "out.fifo").c_str(), 0644), 0);
  }

  // Runs qelp_headless until `waiting` holds, sends `signal`, and returns
  // how the run ended. Each wait has a cap: a run never seen waiting fails
  // the test (the signal still goes), and one that outlives its signal by a
  // minute is killed and fails it.
  ProgramResult stopWhen(const std::vector<std::string>& args, const std::function<bool()>& waiting,
                         int signal) {
    // The last run's lines must not be taken for this one's before the new
    // run has opened its files afresh.
    fs::remove(dir / "out.txt");
    fs::remove(dir / "err.txt");
    qelp::test::ChildProcess child(qelp::test::headlessBinary(), args, dir.path(), options.setEnv,
                                   dir / "out.txt", dir / "err.txt");
    EXPECT_TRUE(qelp::test::eventually([&] { return !child.running() || waiting(); }))
        << "the run was not seen waiting within a minute: " << readFileText(dir / "err.txt");
    if (child.running()) ::kill(child.pid, signal);
    const int status = child.wait();
    ProgramResult result;
    result.exitCode = status >= 0 ? status : -1;
    result.signal = status < 0 ? -status : 0;
    result.out = readFileText(dir / "out.txt");
    result.err = readFileText(dir / "err.txt");
    return result;
  }

  bool errorShows(const std::string& text) {
    return readFileText(dir / "err.txt").find(text) != std::string::npos;
  }

  // The same run with its output at a regular file: what the kept copy must hold.
  std::string reference(std::vector<std::string> args, const std::string& option) {
    args.insert(args.end(), {option, "reference"});
    const ProgramResult run = headless(args);
    EXPECT_EQ(run.signal, 0) << run.err;
    return readFileText(dir / "reference");
  }
};

// A reader end held open that reads nothing: the writer waits once the pipe is full.
class SilentReader {
 public:
  explicit SilentReader(const fs::path& fifo) : fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~SilentReader() {
    if (fd >= 0) ::close(fd);
  }
  SilentReader(const SilentReader&) = delete;
  SilentReader& operator=(const SilentReader&) = delete;

  bool pipeIsFull() const {
    int held = 0;
    return ::ioctl(fd, FIONREAD, &held) == 0 && held == ::fcntl(fd, F_GETPIPE_SZ);
  }
  // Everything in the pipe, once the writer has gone.
  std::string drain() const {
    std::string bytes;
    char chunk[65536];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
      bytes.append(chunk, static_cast<size_t>(got));
    return bytes;
  }

 private:
  int fd;
};

std::string interruptedLine(const char* signalName) {
  return "[QELP headless] interrupted by " + std::string(signalName);
}

// At the open: nobody ever reads the FIFO. The whole output is kept.
TEST_F(OutputStopTest, AStopWhileAnOutputWaitsForItsReaderKeepsTheOutput) {
  struct Case {
    const char* option;
    std::vector<std::string> run;
    std::string waitFor;  // printed just before the output is written
    bool onStdout;
    int signal;
    const char* signalName;
    const char* what;
    const char* kept;  // named for what it holds, whatever the target's name
  };
  const Case cases[] = {
      {"--screenshot",
       {"--rom", fixtureRom, "--until", "$FD1B"},
       "[QELP headless] capture: 280x192",
       false,
       SIGINT,
       "SIGINT",
       "the screenshot",
       "out.kept.ppm"},
      {"--profile",
       {"--rom", fixtureRom, "--until", "$FD1B", "--registers"},
       "PC=",
       true,
       SIGTERM,
       "SIGTERM",
       "the profile",
       "out.kept.callgrind"},
      {"--wav",
       {"--rom", fixtureRom, "--load", toneProgram, "--test-port", "7", "--registers"},
       "PC=",
       true,
       SIGHUP,
       "SIGHUP",
       "the recording",
       "out.kept.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string expected = reference(c.run, c.option);
    std::vector<std::string> args = c.run;
    args.insert(args.end(), {c.option, "out.fifo"});
    const ProgramResult run = stopWhen(
        args,
        [&] {
          return readFileText(dir / (c.onStdout ? "out.txt" : "err.txt")).find(c.waitFor) !=
                 std::string::npos;
        },
        c.signal);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 128 + c.signal) << run.err;
    const std::string kept = c.kept;
    EXPECT_NE(run.err.find("ERROR: " + std::string(c.option) +
                           ": cannot write out.fifo: interrupted by a stop signal; " + c.what +
                           " is kept as " + kept + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(interruptedLine(c.signalName)), std::string::npos) << run.err;
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(dir / kept), expected)
        << "the kept copy is the whole output";
    EXPECT_TRUE(fs::is_fifo(dir / "out.fifo"));
    fs::remove(dir / kept);
  }
}

// At a write: a reader opened the FIFO and stopped reading. What the reader
// never took is kept: the whole recording, which reaches the FIFO only at
// the end; the rest of the trace, which streams during the run.
TEST_F(OutputStopTest, AStopWhileAnOutputWaitsForItsReaderToReadKeepsWhatItDidNotTake) {
  {
    const std::vector<std::string> run = {"--rom", fixtureRom, "--load", toneProgram, "--test-port", "7"};
    const std::string expected = reference(run, "--wav");
    SilentReader reader(dir / "out.fifo");
    std::vector<std::string> args = run;
    args.insert(args.end(), {"--wav", "out.fifo"});
    const ProgramResult stopped = stopWhen(
        args, [&] { return reader.pipeIsFull(); }, SIGHUP);
    EXPECT_EQ(stopped.exitCode, 129) << stopped.err;
    EXPECT_NE(
        stopped.err.find("ERROR: --wav: cannot write out.fifo: interrupted by a stop signal; the recording "
                         "is kept as out.kept.wav\n"),
        std::string::npos)
        << stopped.err;
    EXPECT_NE(stopped.err.find(interruptedLine("SIGHUP")), std::string::npos) << stopped.err;
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(dir / "out.kept.wav"), expected);
    EXPECT_TRUE(expected.starts_with(reader.drain()));
  }
  {
    const std::vector<std::string> run = {"--rom", fixtureRom, "--frames", "5"};
    const std::string expected = reference(run, "--trace-file");
    SilentReader reader(dir / "out.fifo");
    std::vector<std::string> args = run;
    args.insert(args.end(), {"--trace-file", "out.fifo"});
    const ProgramResult stopped = stopWhen(
        args, [&] { return reader.pipeIsFull(); }, SIGINT);
    EXPECT_EQ(stopped.exitCode, 130) << stopped.err;
    EXPECT_NE(
        stopped.err.find("ERROR: --trace-file: cannot write out.fifo: interrupted by a stop signal; the rest "
                         "of the trace is kept as out.kept.txt\n"),
        std::string::npos)
        << stopped.err;
    EXPECT_NE(stopped.err.find(interruptedLine("SIGINT")), std::string::npos) << stopped.err;
    const std::string taken = reader.drain() + readFileText(dir / "out.kept.txt");
    EXPECT_FALSE(taken.empty());
    EXPECT_TRUE(taken.ends_with('\n'));
    EXPECT_TRUE(expected.starts_with(taken))
        << "the FIFO's bytes and the kept rest are the trace up to its stop";
  }
}

// The trace opens its FIFO before the run: a stop while it waits for a
// reader ends the run before its first frame, with nothing to keep. The
// trace says so, and the other outputs are made as after any stop.
TEST_F(OutputStopTest, AStopBeforeTheRunEndsItAtFrameZeroAndEveryOutputSaysWhatBecameOfIt) {
  const ProgramResult run = stopWhen(
      {"--rom", fixtureRom, "--frames", "5", "--trace-file", "out.fifo", "--profile", "p.out", "--screenshot",
       "s.ppm"},
      [&] { return errorShows("capture: running"); }, SIGINT);
  EXPECT_EQ(run.exitCode, 130) << run.err;
  EXPECT_NE(run.err.find("ERROR: --trace-file: cannot write out.fifo: interrupted by a stop signal\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("[QELP headless] wrote p.out (0 addresses)\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("[QELP headless] wrote s.ppm\n"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with("[QELP headless] interrupted by SIGINT at frame 0, after 0 cycles\n"))
      << run.err;
  EXPECT_TRUE(fs::exists(dir / "p.out"));
  EXPECT_TRUE(fs::exists(dir / "s.ppm"));
  EXPECT_FALSE(fs::exists(dir / "out.kept.txt"));
}

}  // namespace
