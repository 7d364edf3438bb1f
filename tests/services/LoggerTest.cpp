/*
 * Tests the Logger's line format, its level threshold and the text that sets it, sanitizeLogText's
 * escapes and 8192-byte cap, the dropping of INFO repeats, the sink, and whole lines across
 * threads. Most cases use CapturedLogger, which gives each case a fresh Logger printing to a
 * temporary file, with a clock the test advances by hand. That makes repeat timing exact and keeps
 * each case's repeat ring separate. The last test runs a child process, so that QELP_LOG is read
 * by a logger that starts there.
 */
#include "services/Logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"

namespace {

// The logger's clock counts nanoseconds: advance(second) moves it one second, and second / 2 moves
// it half of one.
constexpr i64 second = 1'000'000'000;

// A logger of its own that prints into a temporary file and reads a clock
// the test moves by hand.
class CapturedLogger {
 public:
  // Members are built in declaration order (file, now, logger), so the file is open and now is set
  // before the Logger takes them; the lambda reads now on each call, so advance takes effect at
  // once.
  explicit CapturedLogger(LogLevel threshold = LogLevel::INFO)
      : file(std::tmpfile()), logger(static_cast<int>(threshold), file, [this] { return now; }) {}
  ~CapturedLogger() { std::fclose(file); }

  void log(LogLevel level, const char* category, const std::string& message) {
    logger.log(level, category, message);
  }
  void info(const std::string& message) { logger.info("Test", message); }
  void advance(i64 nanos) { now += nanos; }

  // Flushes what the logger buffered, then reads from the file's start, so each call returns every
  // line printed so far.
  std::string output() {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    return text;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> result;
    std::istringstream stream(output());
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
  }

 private:
  std::FILE* file;
  i64 now = 100 * second;  // well past the zeroed times of a fresh repeat ring
  Logger logger;
};

TEST(Logger, FormatsOneLinePerMessage) {
  struct Case {
    LogLevel level;
    const char* category;
    std::string message;
    std::string line;
  };
  // A null category prints as nothing; category and message are both escaped, including the nul
  // byte that the explicit length 10 keeps inside the message.
  const Case cases[] = {
      {LogLevel::DEBUG, "CPU", "step", "[DEBUG] CPU: step\n"},
      {LogLevel::INFO, "Disk II", "motor on", "[INFO] Disk II: motor on\n"},
      {LogLevel::WARN, "Media", "read-only", "[WARN] Media: read-only\n"},
      {LogLevel::ERROR, "SSC", "bind failed", "[ERROR] SSC: bind failed\n"},
      {LogLevel::INFO, nullptr, "no category", "[INFO] : no category\n"},
      {LogLevel::INFO, "Tab\tCat", "line\nbreak\x01", "[INFO] Tab\\tCat: line\\nbreak\\x01\n"},
      {LogLevel::INFO, "Emul", std::string("nul\0inside", 10), "[INFO] Emul: nul\\x00inside\n"},
  };
  for (const Case& c : cases) {
    // A fresh logger at the DEBUG threshold for each case, so every level prints and no earlier
    // case's ring can drop a line.
    CapturedLogger logger(LogLevel::DEBUG);
    logger.log(c.level, c.category, c.message);
    EXPECT_EQ(logger.output(), c.line);
  }
}

TEST(Logger, PrintsOnlyLevelsAtOrAboveTheThreshold) {
  const std::pair<LogLevel, std::string> cases[] = {
      {LogLevel::DEBUG, "DEBUG INFO WARN ERROR "},
      {LogLevel::INFO, "INFO WARN ERROR "},
      {LogLevel::WARN, "WARN ERROR "},
      {LogLevel::ERROR, "ERROR "},
  };
  for (const auto& [threshold, expected] : cases) {
    CapturedLogger logger(threshold);
    for (LogLevel level : {LogLevel::DEBUG, LogLevel::INFO, LogLevel::WARN, LogLevel::ERROR})
      logger.log(level, "c", "m");
    std::string printed;
    // Takes the word between the brackets: for "[WARN] c: m", find gives 5 and substr(1, 4) gives
    // WARN.
    for (const std::string& line : logger.lines()) printed += line.substr(1, line.find(']') - 1) + " ";
    EXPECT_EQ(printed, expected) << "threshold " << static_cast<int>(threshold);
  }
}

TEST(Logger, ThresholdTextMatchesExactLowerCaseWordsOnly) {
  const std::pair<const char*, LogLevel> cases[] = {
      {"debug", LogLevel::DEBUG}, {"warn", LogLevel::WARN},   {"error", LogLevel::ERROR},
      {nullptr, LogLevel::INFO},  {"", LogLevel::INFO},       {"info", LogLevel::INFO},
      {"Warn", LogLevel::INFO},   {"WARN", LogLevel::INFO},   {"warn ", LogLevel::INFO},
      {"DEBUG", LogLevel::INFO},  {"errors", LogLevel::INFO},
  };
  // Only the exact lower-case words debug, warn and error pick a level; anything else, null and
  // "info" included, gives INFO, returned as an int.
  for (const auto& [text, level] : cases)
    EXPECT_EQ(logThresholdFromText(text), static_cast<int>(level)) << (text ? text : "(unset)");
}

// Printable ASCII and the two-byte é pass through; tab, newline and carriage return become \t, \n
// and \r, and any other escaped byte becomes \x with two upper-case hex digits.
TEST(SanitizeLogText, EscapesControlBytesAndKeepsEverythingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"\t\n\r", "\\t\\n\\r"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), "\\x00\\x01\\x1B\\x1F\\x7F"},
      {" ~\\", " ~\\"},
      {"caf\xc3\xa9 \xff\x80\xc2\x9b", "caf\xc3\xa9 \\xFF\\x80\\xC2\\x9B"},  // UTF-8 survives, C1 and stray bytes do not
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sanitizeLogText(input), expected);
}

TEST(SanitizeLogText, CapsTheInputAt8192Bytes) {
  const std::string exact(8192, 'a');
  EXPECT_EQ(sanitizeLogText(exact), exact);
  EXPECT_EQ(sanitizeLogText(exact + "b"), exact + "\\...(truncated)");
  // The cap counts input bytes, so escapes can make the output four times longer.
  const std::string escaped = sanitizeLogText(std::string(8193, '\x01'));
  // Traced: each of the 8192 kept bytes becomes the four characters \x01, 32768 in all, and the
  // 15-character marker (backslash, three dots, "(truncated)") makes 32783.
  EXPECT_EQ(escaped.size(), 4u * 8192 + 15);
  EXPECT_EQ(escaped.substr(escaped.size() - 19), "\\x01\\...(truncated)");
}

// The same category and text at second - 1 nanoseconds is inside the window and dropped; here
// every WARN and ERROR repeat prints.
TEST(LoggerRepeats, InfoRepeatWithinASecondIsDropped) {
  CapturedLogger logger;
  logger.info("same");
  logger.advance(second - 1);
  logger.info("same");
  logger.log(LogLevel::INFO, "Other", "same");  // another category is another line
  for (int i = 0; i < 3; ++i) logger.log(LogLevel::WARN, "Test", "same");
  logger.log(LogLevel::ERROR, "Test", "same");
  logger.log(LogLevel::ERROR, "Test", "same");
  EXPECT_EQ(logger.output(),
            "[INFO] Test: same\n[INFO] Other: same\n"
            "[WARN] Test: same\n[WARN] Test: same\n[WARN] Test: same\n"
            "[ERROR] Test: same\n[ERROR] Test: same\n");
}

TEST(LoggerRepeats, EachDroppedRepeatRestartsTheSecond) {
  CapturedLogger logger;
  // Calls come 0, 0.5, ... 2.5 s after the first, each half a second after the one before, so all
  // five repeats drop although 2.5 s pass.
  for (int i = 0; i < 6; ++i) {  // every half second for three seconds
    logger.info("tick");
    logger.advance(second / 2);
  }
  EXPECT_EQ(logger.lines().size(), 1u);
  logger.advance(second / 2);  // exactly one second after the last repeat
  // A gap of exactly one second is outside the window, which covers only less than a second, so
  // this prints.
  logger.info("tick");
  EXPECT_EQ(logger.lines().size(), 2u);
}

TEST(LoggerRepeats, RingRemembersTheLastSixteenDistinctLines) {
  for (const int distinct : {16, 17}) {
    CapturedLogger logger;
    for (int i = 0; i < distinct; ++i) logger.info("line " + std::to_string(i));
    logger.info("line 0");
    // With 17, the first line's entry was overwritten, so it prints again.
    const size_t expected = distinct == 16 ? 16 : 18;
    EXPECT_EQ(logger.lines().size(), expected) << distinct << " distinct lines";
  }
}

TEST(LoggerRepeats, ThresholdDebugPrintsEveryRepeat) {
  CapturedLogger logger(LogLevel::DEBUG);
  for (int i = 0; i < 3; ++i) logger.info("again");
  EXPECT_EQ(logger.lines().size(), 3u);
}

struct SinkRecord {
  std::vector<std::string> lines;
};

// category is joined as a C string; the expected "0||" below shows that a null category reaches
// the sink as an empty string.
void recordingSink(void* context, int level, const char* category, const char* message) {
  static_cast<SinkRecord*>(context)->lines.push_back(std::to_string(level) + "|" + category + "|" + message);
}

TEST(Logger, SinkReceivesEveryMessageUnfiltered) {
  // Threshold ERROR with the clock fixed at 0, so nothing here prints to stderr, and both INFO
  // calls fall in one repeat window.
  Logger direct(static_cast<int>(LogLevel::ERROR), stderr, [] { return i64{0}; });
  SinkRecord record;
  direct.setSink(recordingSink, &record);
  direct.log(LogLevel::DEBUG, nullptr, "a\nb");
  direct.info("Test", "twice");
  direct.info("Test", "twice");
  direct.setSink(nullptr, nullptr);
  // The sink got the DEBUG line that the threshold hides and the repeat that the ring would drop,
  // with the message already escaped; DEBUG is 0 and INFO is 1.
  EXPECT_EQ(record.lines, (std::vector<std::string>{"0||a\\nb", "1|Test|twice", "1|Test|twice"}));
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  CapturedLogger logger;
  constexpr int threads = 8, perThread = 300;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&logger, t] {
      for (int i = 0; i < perThread; ++i)
        logger.log(LogLevel::WARN, "Worker",
                   std::string(100, static_cast<char>('a' + t)) + std::to_string(i));
    });
  }
  for (auto& worker : workers) worker.join();
  const auto lines = logger.lines();
  EXPECT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
  const std::string prefix = "[WARN] Worker: ";
  for (const std::string& line : lines) {
    // The prefix, 100 copies of one thread's letter, then that thread's count.
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const std::string body = line.substr(prefix.size());
    ASSERT_GT(body.size(), 100u) << line;
    // A line cut into by another thread would mix letters or break the trailing digits.
    EXPECT_EQ(body.substr(0, 100), std::string(100, body[0])) << line;
    EXPECT_EQ(body.find_first_not_of("0123456789", 100), std::string::npos) << line;
  }
}

TEST(Logger, ThresholdComesFromQelpLogAtStartUp) {
  const std::string all =
      "[DEBUG] Test: d\n[INFO] Test: i\n[INFO] Test: i\n[WARN] Test: w\n[ERROR] Test: e\n";
  const std::string info = "[INFO] Test: i\n[WARN] Test: w\n[ERROR] Test: e\n";
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, info},
      {"debug", all},
      {"warn", "[WARN] Test: w\n[ERROR] Test: e\n"},
      {"error", "[ERROR] Test: e\n"},
      {"WARN", info},
      {"", info},
  };
  for (const auto& [value, expected] : cases) {
    qelp::test::RunOptions options;
    // Unsetting QELP_LOG in the null case keeps a value inherited from this process out of the
    // child.
    if (value)
      options.setEnv["QELP_LOG"] = value;
    else
      options.unsetEnv.push_back("QELP_LOG");
    // The child has its own process-wide logger, which reads QELP_LOG there; its stderr must hold
    // exactly the expected log lines.
    const auto result = runChildScenario("log", options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, expected) << "QELP_LOG=" << (value ? value : "(unset)");
  }
}

}  // namespace
