// The telnet console's refusal log, with times moved by hand: a source's
// first refusal in full, a summary a minute while it goes on, a fresh start
// after a quiet minute, and a bound on the log under floods from one source
// and from many, with every refusal still counted.

#include "cards/ConsoleRefusalLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace {

using qelp::ConsoleRefusalLog;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

const ConsoleRefusalLog::Clock::time_point start{std::chrono::hours(1)};
const std::string nobody = "from another user (nobody, user 65534)";
const std::string nobodyLine =
    "refused a connection from another user (nobody, user 65534): only the user running QELP may use its "
    "console";

// The refusals a line accounts for: one for a refusal in full, N for a summary of N more.
std::uint64_t refusalsIn(const std::string& line) {
  static const std::regex summary("refused ([0-9]+) more connections? .*in the last minute.*");
  std::smatch match;
  if (std::regex_match(line, match, summary)) return std::stoull(match[1]);
  EXPECT_TRUE(line.starts_with("refused a connection ")) << line;
  return 1;
}

TEST(ConsoleRefusalLog, AFloodFromOneUserIsOneLineThenOneAMinute) {
  ConsoleRefusalLog log;
  EXPECT_EQ(log.refused(nobody, start), Lines{nobodyLine});
  for (int i = 1; i < 60; ++i) EXPECT_EQ(log.refused(nobody, start + i * 1s - 1ms), Lines{});
  EXPECT_EQ(log.due(start + 59'999ms), Lines{});
  EXPECT_EQ(log.due(start + 60s),
            Lines{"refused 59 more connections from another user (nobody, user 65534) in the last minute"});

  // It goes on: the next minute's one refusal is summarised, not logged in full.
  EXPECT_EQ(log.refused(nobody, start + 90s), Lines{});
  EXPECT_EQ(
      log.refused("whose user cannot be told (no socket on this host holds its other end)", start + 100s),
      Lines{"refused a connection whose user cannot be told (no socket on this host holds its other end): "
            "only the user running QELP may use its console"});
  EXPECT_EQ(log.due(start + 120s),
            Lines{"refused 1 more connection from another user (nobody, user 65534) in the last minute"});

  // A quiet minute: the next refusal is in full again.
  EXPECT_EQ(log.due(start + 180s), Lines{});
  EXPECT_EQ(log.refused(nobody, start + 181s), Lines{nobodyLine});
  EXPECT_EQ(log.refused(nobody, start + 182s), Lines{});
  EXPECT_EQ(log.finish(),
            Lines{"refused 1 more connection from another user (nobody, user 65534) in the last minute"});
  EXPECT_EQ(log.finish(), Lines{});
}

// Floods of ten minutes, one refusal every 5 ms: from one user, from a new
// user every time (as many ids as a user with subordinate ids can own), and
// both at once. Every minute's log stays within a few kilobytes, and the
// lines still account for every refusal.
TEST(ConsoleRefusalLog, AnyFloodGrowsTheLogByAFewKilobytesAMinute) {
  struct Flood {
    const char* name;
    int distinctEvery;  // every n-th refusal comes from a new user; 0: never
  };
  for (const Flood flood : {Flood{"one user", 0}, Flood{"a new user each time", 1}, Flood{"both", 2}}) {
    SCOPED_TRACE(flood.name);
    ConsoleRefusalLog log;
    std::vector<size_t> bytesInMinute(11, 0);
    std::uint64_t logged = 0;
    std::uint64_t refused = 0;
    const auto record = [&](const Lines& lines, ConsoleRefusalLog::Clock::duration at) {
      for (const std::string& line : lines) {
        bytesInMinute[static_cast<size_t>(at / 1min)] += line.size() + sizeof "[WARN] SSC: \n";
        logged += refusalsIn(line);
      }
    };
    for (auto at = 0ms; at < 10min; at += 5ms) {
      ++refused;
      const bool fresh = flood.distinctEvery != 0 && refused % flood.distinctEvery == 0;
      const std::string source =
          fresh ? "from another user (user " + std::to_string(100'000 + refused) + ")" : nobody;
      record(log.refused(source, start + at), at);
    }
    record(log.finish(), 10min);
    for (size_t minute = 0; minute < bytesInMinute.size(); ++minute)
      EXPECT_LE(bytesInMinute[minute], 4096u) << "minute " << minute;
    EXPECT_EQ(logged, refused);
  }
}

}  // namespace
