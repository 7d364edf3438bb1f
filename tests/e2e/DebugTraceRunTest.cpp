// The debug traces QELP_TRACE_PC, QELP_TRACE_LSS and QELP_DEBUG_DISK_STREAM
// are outputs like the options' own: judged with them before the run (a file
// the run reads, or another output, at the name is refused), opened only
// when the run starts (so --help, or a run that ends at its checks, touches
// no file), and, into a FIFO that takes nothing more, given up at SIGINT,
// SIGTERM or SIGHUP, with a line saying what became of them.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ChildProcess.h"
#include "HeadlessRunFixture.h"
#include "LoopbackPort.h"
#include "support/Eventually.h"
#include "support/FailureExcerpt.h"
#include "support/FileContents.h"
#include "support/NumberText.h"
#include "support/TestPaths.h"

namespace {

namespace fs = std::filesystem;
using qelp::test::fixtureRom;
using qelp::test::ProgramResult;
using qelp::test::readFileText;

// A run long enough to fill a pipe many times over with its PC trace.
const std::vector<std::string> captureRun = {"--rom", fixtureRom, "--frames", "5"};

class DebugTraceRunTest : public qelp::test::HeadlessRunFixture {
 protected:
  void SetUp() override {
    HeadlessRunFixture::SetUp();
    options.setEnv["SDL_AUDIODRIVER"] = "dummy";
  }

  // How a run that was sent a signal ended.
  struct StoppedRun {
    ProgramResult result;
    bool endedByItself = false;  // false: still running a minute after the signal, then killed
  };

  // Runs qelp_headless until `waiting` holds for its process (or a minute
  // has passed), sends `signal`, and gives the run a minute to end.
  StoppedRun stopWhen(const std::vector<std::string>& args, const std::function<bool(pid_t)>& waiting,
                      int signal) {
    fs::remove(dir / "out.txt");
    fs::remove(dir / "err.txt");
    qelp::test::ChildProcess child(qelp::test::headlessBinary(), args, dir.path(), options.setEnv,
                                   dir / "out.txt", dir / "err.txt");
    (void)qelp::test::eventually([&] { return !child.running() || waiting(child.pid); });
    if (child.running()) ::kill(child.pid, signal);
    StoppedRun run;
    run.endedByItself = !child.runsFor(std::chrono::minutes(1));
    if (!run.endedByItself) child.kill();
    const int status = child.wait();
    run.result.exitCode = status >= 0 ? status : -1;
    run.result.signal = status < 0 ? -status : 0;
    run.result.out = readFileText(dir / "out.txt");
    run.result.err = readFileText(dir / "err.txt");
    return run;
  }

  bool errorShows(const std::string& text) const {
    return readFileText(dir / "err.txt").find(text) != std::string::npos;
  }
};

// Which thread of a run writes the PC trace: the main one in a capture run
// (empty), the worker, by its name, in an interactive run.
const std::string captureThread;
const std::string interactiveThread = "Emulation";

// That thread of process `pid` waits in poll: in these runs, for its pipe to
// take more.
bool writerWaitsInPoll(pid_t pid, const std::string& thread) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  const auto inPoll = [](const fs::path& task) {
    const std::string syscall = readFileText(task / "syscall");
    const std::string number = syscall.substr(0, syscall.find(' '));
    return number == std::to_string(SYS_poll) || number == std::to_string(SYS_ppoll);
  };
  if (thread.empty()) return inPoll(tasks / std::to_string(pid));
  std::error_code ec;
  for (fs::directory_iterator task(tasks, ec), end; !ec && task != end; task.increment(ec))
    if (readFileText(task->path() / "comm") == thread + "\n" && inPoll(task->path())) return true;
  return false;
}

// A reader end held open that reads nothing: the writer waits once the pipe
// takes no more of its writes. Closing it leaves the writer with no reader.
class SilentReader {
 public:
  explicit SilentReader(const fs::path& fifo) : fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~SilentReader() { close(); }
  SilentReader(const SilentReader&) = delete;
  SilentReader& operator=(const SilentReader&) = delete;

  // The pipe holds bytes, and the `writer` thread of process `pid` waits for it to take more.
  bool writerWaits(pid_t pid, const std::string& writer) const {
    int held = 0;
    return ::ioctl(fd, FIONREAD, &held) == 0 && held > 0 && writerWaitsInPoll(pid, writer);
  }
  std::string drain() const {
    std::string bytes;
    char chunk[65536];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
      bytes.append(chunk, static_cast<size_t>(got));
    return bytes;
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int fd;
};

TEST_F(DebugTraceRunTest, ATraceAtAFileTheRunReadsOrAnotherOutputWritesIsRefusedBeforeTheRun) {
  const std::string disk(143360, '\x5A');
  const std::string romBytes = readFileText(fixtureRom);
  const std::string program(16, '\x60');
  // Laid out afresh for each case, so that each shows its own fault.
  const auto layOut = [&] {
    writeFile("d.dsk", disk);
    writeFile("own.rom", romBytes);
    writeFile("roms/apple2.rom", romBytes);
    writeFile("prog.bin", program);
    writeFile("t.txt", "an earlier trace");
    fs::remove(dir / "x.txt");
  };
  const std::string port = std::to_string(qelp::test::LoopbackPort(false).port);
  struct Case {
    std::map<std::string, std::string> traces;
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{{"QELP_TRACE_PC", "./d.dsk"}},
       {"--rom", "own.rom", "--disk", "d.dsk", "--frames", "60"},
       "QELP_TRACE_PC: cannot write ./d.dsk: the run reads it (--disk)"},
      {{{"QELP_TRACE_PC", "d.dsk"}},
       {"--rom", "own.rom", "--disk", "d.dsk", "--port", port},
       "QELP_TRACE_PC: cannot write d.dsk: the run reads it (--disk)"},
      {{{"QELP_TRACE_LSS", "own.rom"}},
       {"--rom", "own.rom", "--frames", "60"},
       "QELP_TRACE_LSS: cannot write own.rom: the run reads it (--rom)"},
      {{{"QELP_DEBUG_DISK_STREAM", "prog.bin"}},
       {"--rom", "own.rom", "--load", "prog.bin", "--run", "$0300", "--frames", "60"},
       "QELP_DEBUG_DISK_STREAM: cannot write prog.bin: the run reads it (--load)"},
      {{{"QELP_TRACE_PC", "roms/apple2.rom"}},
       {"--frames", "60"},
       "QELP_TRACE_PC: cannot write roms/apple2.rom: the run reads it (the system ROM)"},
      {{{"QELP_TRACE_PC", "t.txt"}},
       {"--rom", "own.rom", "--trace-file", "t.txt", "--frames", "60"},
       "QELP_TRACE_PC: cannot write t.txt: --trace-file writes it too"},
      {{{"QELP_TRACE_PC", "x.txt"}, {"QELP_TRACE_LSS", "./x.txt"}},
       {"--rom", "own.rom", "--frames", "60"},
       "QELP_TRACE_LSS: cannot write ./x.txt: QELP_TRACE_PC writes it too"},
      {{{"QELP_TRACE_LSS", "missing/lss.txt"}},
       {"--rom", "own.rom", "--frames", "60"},
       "QELP_TRACE_LSS: cannot write missing/lss.txt: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    layOut();
    for (const auto& [variable, path] : c.traces) options.setEnv[variable] = path;
    const ProgramResult run = headless(c.args);
    for (const auto& trace : c.traces) options.setEnv.erase(trace.first);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.ends_with(c.line + "\n")) << run.err;
    EXPECT_EQ(run.err.find("capture: running"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("running. telnet"), std::string::npos) << run.err;
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(dir / "d.dsk"), disk)
        << "the disk is left byte for byte";
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(dir / "own.rom"), romBytes);
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(dir / "roms/apple2.rom"), romBytes);
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(dir / "prog.bin"), program);
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(dir / "t.txt"), "an earlier trace");
    EXPECT_FALSE(fs::exists(dir / "x.txt"));
  }
}

// Nothing is opened before the run starts: not for the help, the version, a
// command line that is refused, or a run whose outputs fail their checks.
TEST_F(DebugTraceRunTest, HelpOrARunThatEndsAtItsChecksTouchesNoTraceFile) {
  writeFile("pc.txt", "an earlier trace");
  options.setEnv["QELP_TRACE_PC"] = "pc.txt";
  options.setEnv["QELP_TRACE_LSS"] = "lss.txt";
  options.setEnv["QELP_DEBUG_DISK_STREAM"] = "stream.csv";
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--help"}, 0},
      {{"--version"}, 0},
      {{"--bogus"}, 1},
      {{"--rom", fixtureRom, "--frames", "1", "--screenshot", "missing/s.ppm"}, 1},
  };
  for (const auto& [args, exitCode] : cases) {
    SCOPED_TRACE(args[0]);
    const ProgramResult run = headless(args);
    EXPECT_EQ(run.exitCode, exitCode) << run.err;
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(dir / "pc.txt"), "an earlier trace");
    EXPECT_FALSE(fs::exists(dir / "lss.txt"));
    EXPECT_FALSE(fs::exists(dir / "stream.csv"));
  }
}

// The PC trace covers the run from its first instruction, at the reset
// vector, and says what it wrote as every output does.
TEST_F(DebugTraceRunTest, ATraceOpenedAtTheStartCoversTheWholeRun) {
  options.setEnv["QELP_TRACE_PC"] = "pc.txt";
  const ProgramResult run = headless({"--rom", fixtureRom, "--until", "$FD1B"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string trace = readFileText(dir / "pc.txt");
  const auto lines = std::count(trace.begin(), trace.end(), '\n');
  EXPECT_GT(lines, 0);
  EXPECT_NE(run.err.find("[QELP headless] wrote pc.txt (" +
                         qelp::test::withCommas(static_cast<std::uint64_t>(lines)) + " lines)\n"),
            std::string::npos)
      << run.err;
  const std::string rom = readFileText(fixtureRom);
  char resetVector[8];
  std::snprintf(resetVector, sizeof resetVector, "%02X%02X ", static_cast<unsigned char>(rom[rom.size() - 3]),
                static_cast<unsigned char>(rom[rom.size() - 4]));
  EXPECT_TRUE(trace.starts_with(resetVector)) << trace.substr(0, 40);
}

// The Disk II traces follow the sequencer, which reads a sector image only
// when the P6 PROM is found: an empty one says why after its line, and a
// trace that reached its cap says so in its line.
TEST_F(DebugTraceRunTest, AnEmptyDiskTraceSaysWhyAndACappedTraceSaysItStopped) {
  // A DOS-order image whose boot sector stores its status at $08F0.
  std::string image(143360, '\0');
  const std::string boot = readFileText(QELP_E2E_BOOT_SECTOR);
  image.replace(0, boot.size(), boot);
  writeFile("boot.dsk", image);
  // A nibble image of sync bytes alone: the boot PROM searches it for ever.
  writeFile("sync.nib", std::string(232960, '\xFF'));
  const std::string p6Prom = "roms/disk2/341-0028_P6_sequencer_16sector.bin";
  const bool haveP6 = fs::exists(qelp::test::testdataDir() / p6Prom);

  const std::string sectorImage =
      "traced nothing: this trace follows the Disk II's sequencer, and this disk was read without it: a "
      "sector or nibble image (.dsk, .do, .po, .nib) runs on the sequencer only when roms/diskii_p6.rom is "
      "found (a WOZ image always does)\n";
  const std::string noDiskII =
      "traced nothing: this run has no Disk II (a capture run builds one only with a disk)\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> traces;
    std::vector<std::string> args;
    bool withP6;
    std::vector<std::string> said;     // lines the run prints, in this order
    std::vector<std::string> notSaid;  // texts it does not print
  };
  const Case cases[] = {
      {"a DOS-order disk without the P6 PROM",
       {{"QELP_TRACE_LSS", "lss.txt"}, {"QELP_DEBUG_DISK_STREAM", "ds.csv"}},
       {"--disk", "boot.dsk", "--until", "$08F0"},
       false,
       {"[QELP headless] wrote lss.txt (0 lines)\n[WARN] QELP_TRACE_LSS: " + sectorImage +
        "[QELP headless] wrote ds.csv (0 lines)\n[WARN] QELP_DEBUG_DISK_STREAM: " + sectorImage},
       {}},
      {"no disk",
       {{"QELP_TRACE_LSS", "lss.txt"}, {"QELP_DEBUG_DISK_STREAM", "ds.csv"}},
       {"--frames", "5"},
       false,
       {"[QELP headless] wrote lss.txt (0 lines)\n[WARN] QELP_TRACE_LSS: " + noDiskII +
        "[QELP headless] wrote ds.csv (0 lines)\n[WARN] QELP_DEBUG_DISK_STREAM: " + noDiskII},
       {}},
      {"the PC trace at its cap",
       {{"QELP_TRACE_PC", "pc.txt"}, {"QELP_TRACE_PC_MAX", "100"}},
       {"--frames", "5"},
       false,
       {"[QELP headless] wrote pc.txt (100 lines, stopped at its cap)\n"},
       {"[WARN]"}},
      {"the same disk with the P6 PROM",
       {{"QELP_TRACE_LSS", "lss.txt"}, {"QELP_DEBUG_DISK_STREAM", "ds.csv"}},
       {"--disk", "boot.dsk", "--until", "$08F0"},
       true,
       {},
       {"[WARN]", " (0 lines)", "stopped at its cap"}},
      {"a disk the boot PROM reads for ever, with the P6 PROM",
       {{"QELP_TRACE_LSS", "lss.txt"}},
       {"--disk", "sync.nib", "--cycles", "3000000"},
       true,
       {"[QELP headless] wrote lss.txt (4,000 lines, stopped at its cap)\n"},
       {"[WARN]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.withP6 && !haveP6) continue;  // the test material has no P6 PROM
    fs::remove_all(dir / "appdata");
    if (c.withP6) {
      fs::create_directories(dir / "appdata/QELP/roms");
      fs::copy_file(qelp::test::testdataDir() / p6Prom, dir / "appdata/QELP/roms/diskii_p6.rom");
    }
    qelp::test::RunOptions traced = options;
    for (const auto& [variable, value] : c.traces) traced.setEnv[variable] = value;
    std::vector<std::string> args = {"--rom", fixtureRom};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult run = qelp::test::runProgram(qelp::test::headlessBinary(), args, traced);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (const std::string& line : c.said) EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
    for (const std::string& text : c.notSaid) EXPECT_EQ(run.err.find(text), std::string::npos) << run.err;
  }
}

// The PC trace says it stopped at its cap only when it left lines out: a
// cap of exactly the run's instructions drops none. A QELP_TRACE_PC_MAX that
// gives no positive number leaves the default cap, and says so.
TEST_F(DebugTraceRunTest, ThePcTraceSaysOnlyWhatItsCapDid) {
  const std::vector<std::string> args = {"--rom", fixtureRom, "--cycles", "3000"};
  const auto traced = [&](const std::optional<std::string>& cap) {
    qelp::test::RunOptions withTrace = options;
    withTrace.setEnv["QELP_TRACE_PC"] = "pc.txt";
    if (cap) withTrace.setEnv["QELP_TRACE_PC_MAX"] = *cap;
    return qelp::test::runProgram(qelp::test::headlessBinary(), args, withTrace);
  };
  const ProgramResult whole = traced(std::nullopt);
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  const size_t instructions = qelp::test::splitLines(readFileText(dir / "pc.txt")).size();
  ASSERT_GT(instructions, 100u);
  const auto wrote = [](size_t lines, const char* suffix) {
    return "[QELP headless] wrote pc.txt (" + qelp::test::withCommas(lines) + " lines" + suffix + ")\n";
  };
  const auto ignored = [](const std::string& value) {
    return "[WARN] QELP_TRACE_PC_MAX: \"" + value +
           "\" is not a positive number, so the PC trace stops at the default cap of 3,000,000 lines\n";
  };
  EXPECT_NE(whole.err.find(wrote(instructions, "")), std::string::npos) << whole.err;

  struct Case {
    std::string cap;
    size_t lines;
    bool capped;  // says it stopped at its cap
    bool warns;   // the value gives no cap
  };
  const Case cases[] = {
      {std::to_string(instructions), instructions, false, false},
      {std::to_string(instructions - 1), instructions - 1, true, false},
      {"12abc", 12, true, false},
      {"0", instructions, false, true},
      {"-5", instructions, false, true},
      {"abc", instructions, false, true},
      {"", instructions, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("QELP_TRACE_PC_MAX=" + c.cap);
    const ProgramResult run = traced(c.cap);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find(wrote(c.lines, c.capped ? ", stopped at its cap" : "")), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find(ignored(c.cap)) != std::string::npos, c.warns) << run.err;
    EXPECT_EQ(run.err.find("[WARN]") != std::string::npos, c.warns) << run.err;
  }
}

// Into a FIFO that nobody opens, or whose reader reads nothing, the trace
// holds the run only until a stop signal: the run then ends as every
// interrupted one does, and says what became of the trace, keeping what the
// FIFO did not take beside it.
TEST_F(DebugTraceRunTest, AStopEndsATraceWaitingOnItsFifo) {
  ASSERT_EQ(::mkfifo((dir / "out.fifo").c_str(), 0644), 0);
  options.setEnv["QELP_TRACE_PC"] = "reference.txt";
  ASSERT_EQ(headless(captureRun).exitCode, 0);
  const std::string reference = readFileText(dir / "reference.txt");
  options.setEnv["QELP_TRACE_PC"] = "out.fifo";

  struct Signal {
    int number;
    const char* name;
  };
  const Signal signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const bool readerOpens : {false, true}) {
    for (const Signal& signal : signals) {
      SCOPED_TRACE(std::string(signal.name) +
                   (readerOpens ? ", a reader that reads nothing" : ", no reader"));
      std::optional<SilentReader> reader;
      if (readerOpens) reader.emplace(dir / "out.fifo");
      const StoppedRun stopped = stopWhen(
          captureRun,
          [&](pid_t pid) {
            return reader ? reader->writerWaits(pid, captureThread) : errorShows("capture: running");
          },
          signal.number);
      ASSERT_TRUE(stopped.endedByItself)
          << "the run did not end at " << signal.name << ": " << stopped.result.err;
      const ProgramResult& run = stopped.result;
      EXPECT_EQ(run.exitCode, 128 + signal.number) << run.err;
      // At the open, as the option checks say it; during the run, as outputs that failed do.
      const std::string traceLine =
          readerOpens
              ? "\nERROR: QELP_TRACE_PC: cannot write out.fifo: interrupted by a stop signal; the rest of "
                "the trace is kept as out.kept.txt\n"
              : "\nERROR: QELP_TRACE_PC: cannot write out.fifo: interrupted by a stop signal\n";
      EXPECT_NE(run.err.find(traceLine), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("[QELP headless] interrupted by " + std::string(signal.name)), std::string::npos)
          << run.err;
      if (readerOpens) {
        const std::string taken = reader->drain() + readFileText(dir / "out.kept.txt");
        EXPECT_TRUE(taken.ends_with('\n'));
        EXPECT_TRUE(reference.starts_with(taken))
            << "the FIFO's bytes and the kept rest are the trace up to its stop";
        fs::remove(dir / "out.kept.txt");
      } else {
        EXPECT_FALSE(fs::exists(dir / "out.kept.txt"));
      }
      EXPECT_TRUE(fs::is_fifo(dir / "out.fifo"));
    }
  }
}

// An interactive run, whose usual end is a stop signal, ends so with its
// trace held by a full pipe too, exit code 0 as always.
TEST_F(DebugTraceRunTest, AStopEndsAnInteractiveRunWhoseTraceWaits) {
  ASSERT_EQ(::mkfifo((dir / "out.fifo").c_str(), 0644), 0);
  writeFile("plain.dsk", std::string(143360, '\0'));
  options.setEnv["QELP_TRACE_PC"] = "out.fifo";
  const std::string port = std::to_string(qelp::test::LoopbackPort(false).port);
  SilentReader reader(dir / "out.fifo");
  const StoppedRun stopped = stopWhen(
      {"--rom", fixtureRom, "--disk", "plain.dsk", "--port", port, "--no-setup"},
      [&](pid_t pid) { return reader.writerWaits(pid, interactiveThread); }, SIGINT);
  ASSERT_TRUE(stopped.endedByItself) << stopped.result.err;
  EXPECT_EQ(stopped.result.exitCode, 0) << stopped.result.err;
  EXPECT_NE(
      stopped.result.err.find("ERROR: QELP_TRACE_PC: cannot write out.fifo: interrupted by a stop signal; "
                              "the rest of the trace is kept as out.kept.txt\n"),
      std::string::npos)
      << stopped.result.err;
}

// A reader that goes away ends the trace with the system's reason and fails
// the run, which is not ended by SIGPIPE.
TEST_F(DebugTraceRunTest, AReaderThatGoesAwayEndsTheTraceWithBrokenPipe) {
  ASSERT_EQ(::mkfifo((dir / "out.fifo").c_str(), 0644), 0);
  options.setEnv["QELP_TRACE_PC"] = "out.fifo";
  SilentReader reader(dir / "out.fifo");
  qelp::test::ChildProcess child(qelp::test::headlessBinary(), captureRun, dir.path(), options.setEnv,
                                 dir / "out.txt", dir / "err.txt");
  EXPECT_TRUE(qelp::test::eventually(
      [&] { return !child.running() || reader.writerWaits(child.pid, captureThread); }));
  reader.close();
  const bool ended = !child.runsFor(std::chrono::minutes(1));
  if (!ended) child.kill();
  const int status = child.wait();
  const std::string err = readFileText(dir / "err.txt");
  ASSERT_TRUE(ended) << err;
  EXPECT_EQ(status, 1) << err;
  EXPECT_NE(err.find("ERROR: QELP_TRACE_PC: cannot write out.fifo: Broken pipe\n"), std::string::npos) << err;
}

}  // namespace
