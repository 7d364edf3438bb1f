/*
 * Every text is sanitized before the lock is taken. Under the lock, an installed sink gets each
 * message whatever its level. Otherwise, lines below the threshold are dropped and INFO lines pass
 * the repeat filter, whose ring the mutex guards.
 */
#include "services/Logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "services/TextEscape.h"

namespace {

constexpr const char* levelNames[4] = {"DEBUG", "INFO", "WARN", "ERROR"};
constexpr const char truncationSuffix[] = "\\...(truncated)";

i64 steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

u64 fnv1a(const std::string& key) {
  u64 hash = 0xcbf29ce484222325ull;
  for (unsigned char byte : key) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

const char* levelName(int level) { return level >= 0 && level < 4 ? levelNames[level] : "?"; }

}  // namespace

std::string sanitizeLogText(const std::string& text) {
  const bool truncated = text.size() > Logger::maxMessageBytes;
  // The cut is made on input bytes before escaping, so a 9,000-byte message keeps its first 8,192
  // bytes, which may grow once escaped, and then gets the suffix.
  std::string out = escapeOutsideText(std::string_view(text).substr(0, Logger::maxMessageBytes));
  if (truncated) out += truncationSuffix;
  return out;
}

int logThresholdFromText(const char* value) {
  if (value && std::strcmp(value, "debug") == 0) return static_cast<int>(LogLevel::DEBUG);
  if (value && std::strcmp(value, "warn") == 0) return static_cast<int>(LogLevel::WARN);
  if (value && std::strcmp(value, "error") == 0) return static_cast<int>(LogLevel::ERROR);
  return static_cast<int>(LogLevel::INFO);
}

Logger& Logger::instance() {
  // Built on first use and never destroyed, so logging from static
  // destructors and detached threads stays safe.
  static Logger* const logger = new Logger();
  return *logger;
}

Logger::Logger() : Logger(logThresholdFromText(std::getenv("QELP_LOG")), stderr, steadyNanos) {}

Logger::Logger(int initialThreshold, std::FILE* output, Clock timeSource)
    : threshold(initialThreshold), out(output), clock(std::move(timeSource)) {}

void Logger::setSink(LogSink newSink, void* context) {
  std::lock_guard lock(mutex);
  sink = newSink;
  sinkContext = context;
}

bool Logger::isRepeat(const std::string& category, const std::string& message) {
  const i64 now = clock();
  std::string key;
  key.reserve(category.size() + 1 + message.size());
  key += category;
  // The separator is a control byte that sanitizing escapes from both texts, so category "ab" with
  // message "c" and "a" with "bc" hash apart.
  key.push_back('\x1F');
  key += message;
  const u64 hash = fnv1a(key);
  for (RepeatEntry& entry : repeatRing) {
    // A match refreshes the time, so a steady stream keeps being dropped: of lines at 0 s, 0.9 s
    // and 1.8 s only the first prints, since the third is 0.9 s after the refreshed entry.
    if (entry.hash == hash && now - entry.time < repeatWindowNanos) {
      entry.time = now;
      return true;
    }
  }
  // With no recent match, the oldest slot is overwritten, so at most 16 distinct INFO lines are
  // remembered.
  repeatRing[nextSlot] = {hash, now};
  nextSlot = (nextSlot + 1) % repeatRingSize;
  return false;
}

void Logger::log(LogLevel levelValue, const char* category, const std::string& message) {
  const int level = static_cast<int>(levelValue);
  const std::string cleanCategory = sanitizeLogText(category ? category : "");
  const std::string cleanMessage = sanitizeLogText(message);
  std::lock_guard lock(mutex);
  if (sink) {
    sink(sinkContext, level, cleanCategory.c_str(), cleanMessage.c_str());
    return;
  }
  if (level < threshold) return;
  // At threshold DEBUG (0), every INFO line prints, repeats included.
  if (level == static_cast<int>(LogLevel::INFO) && threshold > 0 && isRepeat(cleanCategory, cleanMessage))
    return;
  // A failed write has nowhere to be reported, so it is ignored.
  std::fprintf(out, "[%s] %s: %s\n", levelName(level), cleanCategory.c_str(), cleanMessage.c_str());
}
