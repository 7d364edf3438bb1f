#pragma once
// The drive events that make noise: the spindle motor, head steps and the
// head hitting its stop at track 0. The drive-noise device implements this;
// the Disk II card only reports to it when one is attached.

#include "services/Types.h"

class FloppySoundSink {
 public:
  virtual ~FloppySoundSink() = default;
  // The motor started or stopped; diskPresent says whether the drive holds a disk.
  virtual void motorChanged(bool on, bool diskPresent) = 0;
  // The head moved one step at that machine cycle; the track is informative only.
  virtual void headStepped(int track, u64 cycle) = 0;
  // The head was pulled past track 0 and hit the stop at that cycle.
  virtual void headAtStop(u64 cycle) = 0;
};
