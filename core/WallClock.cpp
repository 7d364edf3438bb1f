/*
 * Picks where guest clocks get the calendar time: with a hook installed, the hook supplies now and
 * every conversion uses UTC; without one, the host's local time.
 */
#include "core/WallClock.h"

namespace qelp {

WallClockHook wallClockHook;

std::tm wallClockNow() {
  std::tm now{};
  if (wallClockHook.function != nullptr) {
    // now starts zeroed, so any field the hook leaves unset reads as 0.
    wallClockHook.function(now, wallClockHook.context);
    return now;
  }
  return calendarFromTime(std::time(nullptr));
}

std::tm calendarFromTime(std::time_t seconds) {
  std::tm calendar{};
  if (wallClockHook.function != nullptr)
    gmtime_r(&seconds, &calendar);
  else
    localtime_r(&seconds, &calendar);
  return calendar;
}

std::time_t timeFromCalendar(std::tm& calendar) {
  if (wallClockHook.function != nullptr) return timegm(&calendar);
  return std::mktime(&calendar);
}

}  // namespace qelp
