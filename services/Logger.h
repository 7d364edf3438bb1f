#pragma once
// The process-wide diagnostic log: one line per message on standard error,
// "[LEVEL] category: message", with control bytes escaped, long messages
// truncated and INFO repeats within a second dropped.

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "services/Types.h"

enum class LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// Receives every message instead of standard error when installed.
using LogSink = void (*)(void* context, int level, const char* category, const char* message);

// Escapes control bytes and what is not UTF-8 (escapeOutsideText) and caps the input at
// 8,192 bytes, appending "\...(truncated)" when it was longer. The result
// never holds a line break, so a message is always exactly one line.
std::string sanitizeLogText(const std::string& text);

// Parses a QELP_LOG value: "debug", "warn" and "error" exactly; anything else
// (unset, empty, "info", other spellings) is INFO.
int logThresholdFromText(const char* value);

class Logger {
 public:
  static constexpr size_t maxMessageBytes = 8192;          // input bytes kept per text
  static constexpr i64 repeatWindowNanos = 1'000'000'000;  // INFO repeats closer than this are dropped
  static constexpr size_t repeatRingSize = 16;             // distinct INFO lines remembered

  // Steady-clock time in nanoseconds.
  using Clock = std::function<i64()>;

  // The process-wide logger: built on first use (threshold from QELP_LOG),
  // never destroyed, so static destructors and late threads may still log.
  static Logger& instance();

  // A logger of its own, apart from the process-wide one, printing to `out`
  // and reading the time from `clock`; lets tests drive the repeat filter.
  Logger(int initialThreshold, std::FILE* output, Clock timeSource);

  void log(LogLevel level, const char* category, const std::string& message);
  void info(const char* category, const std::string& message) { log(LogLevel::INFO, category, message); }
  void warn(const char* category, const std::string& message) { log(LogLevel::WARN, category, message); }

  // Installs (or with a null sink removes) the receiver of all messages. The
  // sink is called under the logger's lock and must not log itself.
  void setSink(LogSink sink, void* context);

  int threshold = static_cast<int>(LogLevel::INFO);  // lowest level printed; fixed at construction

 private:
  Logger();

  struct RepeatEntry {
    u64 hash = 0;  // FNV-1a of "category\x1Fmessage"
    i64 time = 0;  // steady-clock nanoseconds of the last print or suppression
  };

  // The INFO repeat filter; called with the lock held.
  bool isRepeat(const std::string& category, const std::string& message);

  RepeatEntry repeatRing[repeatRingSize] = {};  // recently printed INFO messages
  u64 nextSlot = 0;                             // ring entry to overwrite next
  std::mutex mutex;                             // serialises output and the ring
  LogSink sink = nullptr;                       // receives messages instead of the output when set
  void* sinkContext = nullptr;                  // first argument of the sink
  std::FILE* out = stderr;                      // where lines go without a sink
  Clock clock;                                  // time source of the repeat filter
};

// Shorthands for Logger::instance().log(level, category, message).
inline void logDebug(const char* category, const std::string& message) {
  Logger::instance().log(LogLevel::DEBUG, category, message);
}
inline void logInfo(const char* category, const std::string& message) {
  Logger::instance().log(LogLevel::INFO, category, message);
}
inline void logWarn(const char* category, const std::string& message) {
  Logger::instance().log(LogLevel::WARN, category, message);
}
inline void logError(const char* category, const std::string& message) {
  Logger::instance().log(LogLevel::ERROR, category, message);
}
