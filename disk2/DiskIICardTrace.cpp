// The disk access trace (--trace-disk): short lines about what the drives do.
// Head movements are collected into one seek line per direction, and short
// seeks that bounce against track 0 into one recalibration line.

#include <string>

#include "disk2/DiskIICard.h"

// Splits a quarter-track count into whole track and fraction. For example, 37 gives 37 / 4 = 9 and
// 37 % 4 = 1, so the result is "9.25".
std::string formatTrack(int quarterTrack) {
  static const char* const fractions[] = {"", ".25", ".5", ".75"};
  return std::to_string(quarterTrack / 4) + fractions[quarterTrack % 4];
}

std::string DiskIICard::tracePrefix(int drive) const {
  return "DISK S" + std::to_string(slot) + ",D" + std::to_string(drive + 1);
}

// Runs after a switch access, given the drive, head, motor and Q7 as they were before it. A head
// movement returns at once, so that access reports nothing else. A step on the same drive in the
// same direction only moves seekTo. Any other step closes the pending seek and opens a new one
// from the old position.
void DiskIICard::traceSwitch(u8 reg, int driveBefore, int quarterTrackBefore, bool motorRanBefore,
                             bool q7Before) {
  const int now = headQuarterTrack[static_cast<size_t>(driveBefore)];
  if (now != quarterTrackBefore) {
    const int direction = now > quarterTrackBefore ? 1 : -1;
    if (seekPending && seekDrive == driveBefore && seekDirection == direction) {
      seekTo = now;
      return;
    }
    flushSeekTrace();
    seekPending = true;
    seekDrive = driveBefore;
    seekFrom = quarterTrackBefore;
    seekTo = now;
    seekDirection = direction;
    return;
  }
  // Register 12 adds no line of its own. It only closes the pending seek and any counted bounces.
  if (reg == 12) {
    flushSeekTrace();
    flushRecalibrateTrace();
    return;
  }
  const bool running = motorRuns();
  if (running && !motorRanBefore) {
    flushSeekTrace();
    emitTrace(tracePrefix(selectedDrive) + " motor on, track " +
              formatTrack(headQuarterTrack[static_cast<size_t>(selectedDrive)]));
  }
  if (driveBefore != selectedDrive) {
    flushSeekTrace();
    flushRecalibrateTrace();
    emitTrace(tracePrefix(selectedDrive) + " selected");
  }
  if (q7 && !q7Before && running) {
    flushSeekTrace();
    emitTrace(tracePrefix(selectedDrive) + " write, track " +
              formatTrack(headQuarterTrack[static_cast<size_t>(selectedDrive)]));
  }
}

// A seek that stays within quarter tracks 0 to 2 (for example 2 -> 0 or 0 -> 1) is counted as a
// bounce and not printed. Any longer seek first prints the bounces counted so far, so the lines
// keep their order.
void DiskIICard::flushSeekTrace() {
  if (!seekPending) return;
  seekPending = false;
  const int low = seekFrom < seekTo ? seekFrom : seekTo;
  const int high = seekFrom < seekTo ? seekTo : seekFrom;
  if (low == 0 && high <= 2) {
    ++recalibrateBounces;
    return;
  }
  flushRecalibrateTrace();
  if (traceSink) {
    traceSink->traceLine(
        (tracePrefix(seekDrive) + " seek " + formatTrack(seekFrom) + " -> " + formatTrack(seekTo)).c_str());
  }
}

// The line names the drive selected now, not seekDrive. The counter is reset before printing, so a
// missing sink still discards the count.
void DiskIICard::flushRecalibrateTrace() {
  if (recalibrateBounces == 0) return;
  const int count = recalibrateBounces;
  recalibrateBounces = 0;
  if (traceSink) {
    traceSink->traceLine(
        (tracePrefix(selectedDrive) + " recalibrate against track 0 (" + std::to_string(count) + " bounces)")
            .c_str());
  }
}

// Prints counted bounces before the new line, so the recalibration line comes first.
void DiskIICard::emitTrace(const std::string& line) {
  flushRecalibrateTrace();
  if (traceSink) traceSink->traceLine(line.c_str());
}
