#pragma once
// Applesauce A2R 2 and A2R 3 flux captures written for tests, laid out from
// the published format, and captures made from the tracks of a WOZ 1 image:
// each whole track as a few revolutions of flux with jittered transitions.

#include <string>
#include <vector>

#include "services/Types.h"

namespace qelp::test {

// One capture at one location (quarter-track).
struct A2rTestCapture {
  int location = 0;
  u8 captureType = 1;                  // 1 timing, 2 bits, 3 extended timing
  std::vector<u64> intervals = {};     // ticks from one transition to the next
  u32 loopPoint = 0;                   // A2R 2: estimated loop point, 125 ns ticks
  std::vector<u32> indexSignals = {};  // A2R 3: index signal times, ticks
  bool solved = false;                 // A2R 3: an SLVD track
};

// The flux bytes of the intervals: 255 for every whole 255 ticks, then the rest.
std::vector<u8> a2rFluxBytes(const std::vector<u64>& intervals);

struct A2r2Options {
  u8 driveType = 1;  // 1: 5.25-inch
  bool writeProtected = false;
  bool withInfo = true;
};
// INFO, then one STRM chunk with every capture.
std::vector<u8> a2r2File(const std::vector<A2rTestCapture>& captures, const A2r2Options& options = {});

struct A2r3Options {
  u8 driveType = 1;
  bool writeProtected = false;
  u8 hardSectors = 0;
  u32 resolution = 125'000;  // picoseconds per tick
  bool infoFirst = true;     // INFO before the capture chunks, else after them
};
// INFO, one RWCP chunk with the raw captures and one SLVD chunk with the
// solved ones (each only when it has captures).
std::vector<u8> a2r3File(const std::vector<A2rTestCapture>& captures, const A2r3Options& options = {});

// Captures of the whole tracks of a WOZ 1 image: `revolutions` turns of each
// track's bit stream (a transition for every 1 cell of 4 µs), each
// transition moved by up to ±`jitter` ticks, at `ticksPerCell` ticks a cell.
// Every capture gets the loop point and index signal of one revolution.
struct FluxFromWoz {
  double revolutions = 2.25;
  u32 ticksPerCell = 32;  // 125 ns ticks
  u32 jitter = 1;
  bool solved = false;  // exactly one revolution, for SLVD
  u32 seed = 1;
};
std::vector<A2rTestCapture> capturesFromWoz1(const std::vector<u8>& woz1, const FluxFromWoz& flux);

}  // namespace qelp::test
