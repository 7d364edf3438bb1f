#pragma once
// Calendar times for the clock tests, in UTC so that the host's time zone
// never matters.

#include <ctime>

namespace qelp::test {

// Month 1-12; the weekday and day of the year are filled in.
inline std::tm utcTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  const std::time_t seconds = timegm(&time);
  gmtime_r(&seconds, &time);
  return time;
}

}  // namespace qelp::test
