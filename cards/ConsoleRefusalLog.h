#pragma once
// The log lines of the connections the telnet console refuses, at a bounded
// rate: any user of the host can connect as often as it likes, so a refusal
// cannot cost the run's owner a line of log each time.
//
// A source (another user, a user the namespace does not map, a reason the
// user cannot be told) gets its first refusal in full; further ones are
// counted and summarised once a minute while they go on ("refused 41 more
// connections from ... in the last minute"). A source quiet for a minute
// is forgotten, so its next refusal is in full again. At most
// `namedSourcesAtOnce` sources are followed; refusals from any further ones
// share one summary. So under any flood the log grows by at most
// 2 * namedSourcesAtOnce + 1 lines (a few kilobytes) a minute.
//
// Not thread-safe: the listener's I/O thread owns it. Times are passed in,
// so a test can move them by hand.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qelp {

class ConsoleRefusalLog final {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto summaryPeriod = std::chrono::minutes(1);
  static constexpr size_t namedSourcesAtOnce = 8;

  // Counts a refusal of a connection from `source` ("from another user
  // (nobody, user 65534)", "whose user cannot be told (...)") at `now`;
  // returns the lines to log now: the summaries due, and the refusal's own
  // line when it is the first from its source.
  std::vector<std::string> refused(const std::string& source, Clock::time_point now);

  // The summaries of the counts whose minute has ended by `now`.
  std::vector<std::string> due(Clock::time_point now);

  // The summaries of every count not yet logged, as the listener stops.
  std::vector<std::string> finish();

 private:
  struct Followed {
    std::string source;          // the refusal's source, in words
    Clock::time_point since;     // start of the minute being counted
    std::uint64_t unlogged = 0;  // refusals since then not yet in a line
  };

  std::vector<Followed> followed;    // at most namedSourcesAtOnce
  Clock::time_point othersSince;     // start of the minute of othersUnlogged
  std::uint64_t othersUnlogged = 0;  // refusals from sources not followed
};

}  // namespace qelp
