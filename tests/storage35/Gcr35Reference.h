#pragma once
// An encoder and a decoder of Apple 3.5-inch GCR tracks written for the
// tests from the published format, to check the product's codec against.
// The disk byte table is derived from its rule (a high bit, at most one pair
// of adjacent zero bits, a pair of adjacent ones below the high bit, $AA and
// $D5 reserved); the data checksums follow the usual three-register form
// (c1 rotating, c2 and c3 carrying into each other).

#include <array>
#include <functional>
#include <vector>

#include "services/Types.h"

namespace qelp::test {

// The 64 disk bytes, by 6-bit value.
const std::array<u8, 64>& referenceDiskBytes();

struct ReferenceSector {
  int track = 0;
  int side = 0;
  int sector = 0;
  int format = 0;
  std::array<u8, 512> data{};
};

// A whole track of `track` and `side`: leading sync, then the zone's sectors
// 2:1 interleaved, each sector's 512 bytes from `data` (null: zeros). Its
// length is the zone's (76,950 cells for cylinders 0-15 ... 51,387 for 64-79).
std::vector<u8> referenceGcrTrack(int track, int side, int format,
                                  const std::function<const u8*(int sector)>& data);

// Frames the cells as a reading controller does, from cell 0, going round
// the track three times, and returns every sector with a good address field and
// data checksum, each once, in the order their address fields pass the head
// on the second turn.
std::vector<ReferenceSector> referenceDecodeTrack(const std::vector<u8>& cells);

}  // namespace qelp::test
