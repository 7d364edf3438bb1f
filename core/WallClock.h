#pragma once
// The host's calendar as the guest's clocks see it (the No-Slot Clock and the
// clock card). Normally the host's local time; a test or an input journal can
// install a process-wide hook that supplies the time instead, and then every
// calendar time is taken as UTC so that a recorded run reads the same clock
// anywhere.

#include <ctime>

namespace qelp {

// Fills `out` with the current calendar time. `context` is the hook's own.
using WallClockFunction = void (*)(std::tm& out, void* context);

struct WallClockHook {
  WallClockFunction function = nullptr;  // null: the host's local time
  void* context = nullptr;
};

// Process-wide and read without a lock: set it only while no machine runs.
extern WallClockHook wallClockHook;

// The current second from the hook when set, else the host's local time.
std::tm wallClockNow();

// Seconds since the epoch as a calendar time: gmtime_r with the hook,
// localtime_r without. Fills in the day of the week and of the year.
std::tm calendarFromTime(std::time_t seconds);

// The inverse: timegm with the hook, mktime without; both normalise `calendar`
// in place (fields out of range carry into the next) and fill in the weekday.
std::time_t timeFromCalendar(std::tm& calendar);

}  // namespace qelp
