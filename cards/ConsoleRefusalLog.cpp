/*
 * Turns each refused connection into at most one log line per source per minute. refused first
 * runs due, then writes a new source's full line, counts a followed source, or adds to the shared
 * count once namedSourcesAtOnce sources are followed. due writes and restarts every count whose
 * minute has ended and drops sources that stayed quiet. finish flushes every count when the
 * listener stops.
 */
#include "cards/ConsoleRefusalLog.h"

#include <algorithm>

namespace qelp {

namespace {

std::string moreConnections(std::uint64_t count) {
  // The singular form is used only for a count of 1. The trailing space lets the source or the
  // fixed tail follow directly.
  return "refused " + std::to_string(count) + (count == 1 ? " more connection " : " more connections ");
}

std::string summaryOf(const std::string& source, std::uint64_t count) {
  return moreConnections(count) + source + " in the last minute";
}

std::string othersSummaryOf(std::uint64_t count) {
  return moreConnections(count) + "in the last minute from further users, more than the log names one by one";
}

}  // namespace

std::vector<std::string> ConsoleRefusalLog::refused(const std::string& source, Clock::time_point now) {
  // Running due first lets a source that was quiet for a full minute be erased before the lookup,
  // so its refusal counts as a first one again.
  std::vector<std::string> lines = due(now);
  const auto known = std::find_if(followed.begin(), followed.end(),
                                  [&](const Followed& entry) { return entry.source == source; });
  if (known != followed.end()) {
    ++known->unlogged;
  } else if (followed.size() < namedSourcesAtOnce) {
    followed.push_back({source, now, 0});
    lines.push_back("refused a connection " + source + ": only the user running QELP may use its console");
  } else {
    // The shared minute starts at the first uncounted refusal, not at each later one.
    if (othersUnlogged == 0) othersSince = now;
    ++othersUnlogged;
  }
  return lines;
}

std::vector<std::string> ConsoleRefusalLog::due(Clock::time_point now) {
  std::vector<std::string> lines;
  for (auto entry = followed.begin(); entry != followed.end();) {
    // Example: the full line is written at 0 s and 41 more refusals come by 59 s. At 60 s this
    // writes "refused 41 more connections ...", restarts the minute at 60 s, and erases the entry
    // at 120 s if nothing more came.
    if (now - entry->since < summaryPeriod) {
      ++entry;
    } else if (entry->unlogged == 0) {
      entry = followed.erase(entry);
    } else {
      lines.push_back(summaryOf(entry->source, entry->unlogged));
      entry->since = now;
      entry->unlogged = 0;
      ++entry;
    }
  }
  if (othersUnlogged > 0 && now - othersSince >= summaryPeriod) {
    lines.push_back(othersSummaryOf(othersUnlogged));
    othersUnlogged = 0;
  }
  return lines;
}

std::vector<std::string> ConsoleRefusalLog::finish() {
  std::vector<std::string> lines;
  for (const Followed& entry : followed) {
    if (entry.unlogged > 0) lines.push_back(summaryOf(entry.source, entry.unlogged));
  }
  if (othersUnlogged > 0) lines.push_back(othersSummaryOf(othersUnlogged));
  followed.clear();
  othersUnlogged = 0;
  return lines;
}

}  // namespace qelp
