#pragma once
// The IIc-class IWM as the Disk II card sees it: on machines whose IWM also
// drives a 5.25-inch disk, the card mirrors its selected drive and head into
// the IWM while no 3.5-inch drive is attached there. The IWM implements this.

class DiskImage;

class DiskIIIwmLink {
 public:
  virtual ~DiskIIIwmLink() = default;
  // A 3.5-inch drive is attached; the card then leaves the IWM alone.
  virtual bool has35DriveAttached() const = 0;
  // Connects a 5.25-inch disk (or none) at a head position in quarter tracks.
  virtual void attach525(DiskImage* disk, int headQuarterTrack) = 0;
};
