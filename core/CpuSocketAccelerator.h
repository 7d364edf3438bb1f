#pragma once
// A board in the CPU socket that runs the processor faster than the 1 MHz bus
// and slows down around timing-sensitive I/O. Memory offers it the $C0xx
// traffic and asks it how many bus cycles an interval of CPU cycles spans.

#include <cstddef>
#include <vector>

#include "services/Types.h"

namespace qelp {

struct AcceleratorIoResult {
  bool handled = false;         // the read is answered with value
  bool skipSwitchRead = false;  // true: the machine's own switch read does not run
  u8 value = 0;                 // the byte read when handled
};

class CpuSocketAccelerator {
 public:
  virtual ~CpuSocketAccelerator() = default;

  // Sees a read of $C0reg; may answer it. switchStatus matters for $5E only.
  virtual AcceleratorIoResult ioRead(u8 /*reg*/, u64 /*cycle*/, u8 /*switchStatus*/, u64 /*videoCycle*/) {
    return {};
  }
  // Sees a write of $C0reg; never consumes it.
  virtual void ioWrite(u8 /*reg*/, u8 /*value*/, u64 /*cycle*/) {}
  // CPU clock multiplier at this machine cycle.
  virtual double speedFactor(u64 /*cycle*/) { return 1.0; }
  // 1 MHz machine cycles spanned by the CPU-cycle interval [from, to).
  virtual u64 machineCycles(u64 from, u64 to) { return to > from ? to - from : 0; }
  // Power-on state of the board.
  virtual void reset() {}
  virtual void saveState(std::vector<u8>& /*out*/) {}
  virtual bool validateState(const u8* /*data*/, size_t /*length*/) { return false; }
  virtual bool loadState(const u8* /*data*/, size_t /*length*/) { return false; }
};

}  // namespace qelp
