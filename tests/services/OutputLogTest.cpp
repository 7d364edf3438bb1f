// A log written as a run goes: a new file published at once, written in
// printf-style lines through its buffer; a FIFO that takes nothing more ends
// it at a stop request, one whose reader has gone with "Broken pipe".

#include "services/OutputLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "FileTestHelpers.h"
#include "platform/StopRequest.h"
#include "support/Eventually.h"
#include "support/FifoNudge.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;
using qelp::OutputError;
using qelp::OutputLog;
using qelp::OutputOutcome;
using qelp::test::TempDir;

namespace {

// A log shows what was handed to the file at once, and is a new file: one
// that shares its data with another name (a hard link) is replaced at the
// name, never written into.
TEST(OutputLog, IsANewFilePublishedAtOnce) {
  TempDir dir;
  writeFileText(dir / "victim", "precious");
  ASSERT_EQ(::link((dir / "victim").c_str(), (dir / "trace.log").c_str()), 0);
  OutputError error;
  std::unique_ptr<OutputLog> log = OutputLog::open(dir / "trace.log", error);
  ASSERT_NE(log, nullptr) << error.code.message();
  EXPECT_EQ(readFileText(dir / "trace.log"), "");

  log->print("line %d\n", 1);
  EXPECT_EQ(readFileText(dir / "trace.log"), "") << "buffered until flushed";
  log->flush();
  EXPECT_EQ(readFileText(dir / "trace.log"), "line 1\n");
  // Longer than the buffer: written whole, in order.
  const std::string wide(OutputLog::bufferBytes + 10, 'w');
  log->print("%s\n", wide.c_str());
  log->print("end\n");
  EXPECT_EQ(log->lines(), 3u);
  EXPECT_EQ(log->size(), 7 + wide.size() + 1 + 4);
  EXPECT_TRUE(log->close().written());
  EXPECT_EQ(readFileText(dir / "trace.log"), "line 1\n" + wide + "\nend\n");
  EXPECT_EQ(readFileText(dir / "victim"), "precious");
  EXPECT_TRUE(leftoverTemps(dir.path()).empty());

  EXPECT_EQ(OutputLog::open(dir / "missing" / "trace.log", error), nullptr);
  EXPECT_EQ(error.code, std::errc::no_such_file_or_directory);
}

// A FIFO that takes nothing more: with a stop requested the log ends with
// the stop's error instead of waiting, drops every later line, and keeps
// beside the FIFO what the pipe did not take; with the reader gone it ends
// with "Broken pipe" (no SIGPIPE ends the process) and keeps nothing.
TEST(OutputLog, AFifoThatTakesNoMoreEndsTheLog) {
  qelp::platform::prepareStopRequests();
  struct Case {
    const char* name;
    bool readerStays;  // the reader holds the FIFO open, reading nothing
    std::errc error;
  };
  const Case cases[] = {{"a reader that reads nothing, then a stop", true, std::errc::interrupted},
                        {"a reader gone", false, std::errc::broken_pipe}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "out.fifo").c_str(), 0644), 0);
    int reader = ::open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    OutputError error;
    std::unique_ptr<OutputLog> log = OutputLog::open(dir / "out.fifo", error);
    ASSERT_NE(log, nullptr) << error.code.message();
    if (c.readerStays) {
      qelp::platform::requestStop(SIGINT);
    } else {
      ::close(reader);
      reader = -1;
    }

    // Far more than a pipe holds, on a thread, so that a log that waited
    // for ever would fail this test rather than hang it.
    std::string whole;  // everything printed
    for (int i = 0; i < 20000; ++i) whole += std::to_string(100000 + i).substr(1) + " some trace text\n";
    std::atomic<bool> done{false};
    OutputOutcome closed;
    const auto writerStarted = std::chrono::steady_clock::now();
    std::thread writer([&] {
      for (int i = 0; i < 20000; ++i) log->print("%05d some trace text\n", i);
      closed = log->close();
      done = true;
    });
    const bool ended = qelp::test::eventually([&] { return done.load(); });
    char chunk[65536];
    std::string taken;
    const auto drain = [&] {
      for (ssize_t got; (got = ::read(reader, chunk, sizeof chunk)) > 0;)
        taken.append(chunk, static_cast<size_t>(got));
    };
    // A writer that never ended is given a reader that takes everything,
    // so that it ends and the test fails rather than hangs.
    {
      using namespace std::chrono_literals;
      qelp::test::FifoNudge nudge(dir / "out.fifo");
      qelp::test::Watchdog watchdog(
          "the log's writer to end", [&] { nudge(); }, ended ? qelp::test::waitCap : 0s, writerStarted);
      writer.join();
    }
    qelp::platform::clearStopRequest();
    ASSERT_TRUE(ended) << "the log waited on a pipe that takes nothing more";

    EXPECT_TRUE(log->failed());
    EXPECT_EQ(closed.error.code, c.error) << closed.error.code.message();
    if (c.readerStays) {
      drain();
      EXPECT_TRUE(closed.partial);
      EXPECT_EQ(closed.kept, dir / "out.kept.fifo");
      const std::string reached = taken + readFileText(dir / "out.kept.fifo");
      EXPECT_GT(reached.size(), taken.size());
      EXPECT_TRUE(reached.ends_with('\n'));
      EXPECT_LT(reached.size(), whole.size());
      EXPECT_TRUE(whole.starts_with(reached))
          << "the pipe's bytes and the kept rest are the log up to its end";
      ::close(reader);
    } else {
      EXPECT_TRUE(closed.kept.empty());
    }
    EXPECT_TRUE(fs::is_fifo(dir / "out.fifo"));
  }
}

}  // namespace
