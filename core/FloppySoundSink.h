#pragma once
// The drive events that make noise: the spindle motor, head steps, disks
// going in and out, the head hitting its stop at track 0 and the 3.5-inch
// drive's repeat noise. The drive-noise device implements this; the Disk II
// card and the 3.5-inch drives report to it only when one is attached.

#include "services/Types.h"

class FloppySoundSink {
 public:
  virtual ~FloppySoundSink() = default;
  // The motor started or stopped; diskPresent says whether the drive holds a disk.
  virtual void motorChanged(bool on, bool diskPresent) = 0;
  // The head moved one step at that machine cycle; the track is informative only.
  virtual void headStepped(int track, u64 cycle) = 0;
  // A disk was pushed into the drive.
  virtual void diskInserted() = 0;
  // A disk went in (inserted 1) or came out (inserted 0).
  virtual void diskInOut(int inserted) = 0;
  // The head was pulled past track 0 and hit the stop at that cycle.
  virtual void headAtStop(u64 cycle) = 0;
  // The 3.5-inch drive's repeating mechanism noise.
  virtual void repeatNoise() = 0;
};
