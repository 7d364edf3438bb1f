#pragma once
// Applesauce A2R 2 and A2R 3 flux captures of 5.25-inch disks turned into
// WOZ 2 images whose tracks are flux tracks of exactly one revolution.
//
// A capture holds, per quarter-track location, one or more recordings of
// the flux transitions, usually longer than one turn of the disk. One
// capture is chosen per location (a solved track first, else the one with
// the most transitions); its one revolution is where the recording repeats
// (512 intervals compared within ±4 % of the expected turn), or the turn the
// file states, or the whole of a solved track. That revolution becomes WOZ
// flux bytes in 125 ns ticks.
//
//   A2R      "A2R2" or "A2R3", FF 0A 0D 0A, then chunks: id (4), size (4), data
//   A2R 2    INFO (drive type at 33, write protect at 34), STRM (captures:
//            location, type, data length, loop point in 125 ns ticks, data)
//   A2R 3    INFO (also hard sectors at 36), RWCP (raw) and SLVD (solved):
//            picoseconds per tick at 1, captures from 16 with index signals
//   flux     a byte of 255 adds 255 ticks and goes on; any other ends an
//            interval at a transition
//
// Times are picoseconds in 64 bits. Only the chosen capture of each
// location is kept while reading, so a file full of repeated captures costs
// no more than one capture per location.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "services/Types.h"

// At least 16 bytes and the signature of version 2 or 3.
bool isA2r(std::span<const u8> bytes);

// One timing capture kept for a location.
struct A2rCapture {
  static constexpr size_t minTransitions = 2048;               // fewer are never looped
  static constexpr size_t comparedIntervals = 512;             // compared at the start and at each candidate
  static constexpr u64 skipPs = 1'000'000'000;                 // the start lies 1 ms into the capture
  static constexpr u64 defaultRevolutionPs = 200'000'000'000;  // 300 rpm

  i32 location = 0;              // quarter-track 0..159
  u8 captureType = 1;            // 1 timing, 3 extended timing
  bool solved = false;           // an SLVD track: exactly one revolution
  u64 nominalRevolution = 0;     // the file's idea of one turn, ps; 0 = none
  u64 transitionCount = 0;       // transitions in the file's data
  bool timesOverflow = false;    // the times would pass 64 bits: no track
  std::vector<u64> transitions;  // ps from the start of the capture

  // The revolution from `start` to `end` (transition indexes): where the 512
  // intervals after the start repeat best within ±4 % of one turn
  // (`bySimilarity`), else the first transition a nominal turn later.
  [[nodiscard]] static bool findLoop(const A2rCapture& capture, size_t& start, size_t& end,
                                     bool& bySimilarity);
};

// The capture chosen so far for each location 0..159.
class A2rCaptureChoice {
 public:
  static constexpr int locations = 160;

  // A timing capture found in the file: `flux` holds its data, each byte
  // `tickPs` picoseconds long. Decoded and kept only when it wins over the
  // one chosen so far: nothing chosen yet, solved over not solved, or more
  // transitions (the earlier one kept on a tie).
  void offer(i32 location, u8 captureType, bool solved, std::span<const u8> flux, u64 tickPs,
             u64 nominalRevolution);

  const std::optional<A2rCapture>& at(int location) const { return chosen[static_cast<size_t>(location)]; }

 private:
  std::array<std::optional<A2rCapture>, locations> chosen;
};

// Flux bytes for transitions [first, end) measured from `base`: each time
// rounded to the nearest 125 ns tick (halves up); transitions on the tick
// of the one before merge with it; 255 for every whole 255 ticks, then the
// rest (a delta of 255 is 255, 0).
std::vector<u8> fluxToTicks(const std::vector<u64>& transitions, size_t first, size_t end, u64 base);
// The length of what fluxToTicks writes, worked out without writing it.
u64 fluxTickBytes(const std::vector<u64>& transitions, size_t first, size_t end, u64 base);

class A2rFluxConverter {
 public:
  // The WOZ 2 image and a line describing what was made of each track.
  [[nodiscard]] static bool toWoz(std::span<const u8> a2r, std::vector<u8>& woz, std::string& description,
                                  std::string& error);

  // The A2R 2 chunk walk.
  [[nodiscard]] static bool readStreams(std::span<const u8> a2r, A2rCaptureChoice& captures, u8& driveType,
                                        bool& writeProtected, std::string& error);

  // The A2R 3 chunk walk. `hardSectors` (the index signal that ends one
  // revolution) applies from the INFO chunk on; captures before it use the
  // value passed in.
  [[nodiscard]] static bool readCaptures(std::span<const u8> a2r, A2rCaptureChoice& captures, u8& driveType,
                                         bool& writeProtected, u8& hardSectors, std::string& error);
};
