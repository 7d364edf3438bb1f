/*
 * Installs itself as the logger's sink on construction and clears the sink on destruction,
 * appending each message to lines for has() to look up by exact text.
 */
#pragma once
// Collects the process-wide logger's lines as "LEVEL category: message"
// while alive, in place of printing them.

#include <algorithm>
#include <string>
#include <vector>

#include "services/Logger.h"

namespace qelp::test {

class LogCapture {
 public:
  std::vector<std::string> lines;

  LogCapture() { Logger::instance().setSink(&LogCapture::receive, this); }
  ~LogCapture() { Logger::instance().setSink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

 private:
  static void receive(void* context, int level, const char* category, const char* message) {
    static const char* const names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    // Masking the level with 3 keeps the index within the four names, so a level of 5 is written
    // as INFO.
    static_cast<LogCapture*>(context)->lines.push_back(std::string(names[level & 3]) + " " + category + ": " +
                                                       message);
  }
};

}  // namespace qelp::test
