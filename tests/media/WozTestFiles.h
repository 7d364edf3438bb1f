#pragma once
// Builders of small WOZ files for the tests, and a reader that turns bit
// cells back into disk bytes the way the controller's shift register does.

#include <array>
#include <string>
#include <vector>

#include "services/Types.h"

namespace woztest {

using Bytes = std::vector<u8>;

// Cells (one byte 0/1 each) of GCR nibbles: 8 per nibble, plus two zero
// cells after each nibble listed in `syncPositions`' sense (width 10).
Bytes cellsOfNibbles(const Bytes& nibbles, const std::vector<int>& widths);
// Packs cells most significant bit first.
Bytes packCells(const Bytes& cells);

// One quarter track's content in a WOZ file under construction.
struct Track {
  Bytes cells;           // bit cells (0/1)
  std::vector<u8> flux;  // flux bytes (WOZ 2 FLUX tracks); used when not empty
};

struct WozLayout {
  bool woz2 = true;
  u8 infoVersion = 2;  // 1 for WOZ1
  u8 diskType = 1;
  u8 writeProtected = 0;
  u8 bootSectorFormat = 0;
  u8 bitTiming = 32;
  u32 infoSize = 60;   // bytes of the INFO chunk
  bool fixCrc = true;  // write the real CRC; false leaves 0
  std::array<u8, 160> tmap = makeEmptyMap();
  std::array<u8, 160> fluxMap = makeEmptyMap();  // written as a FLUX chunk when any entry is set
  std::vector<Track> tracks;                     // TRK records / entries, by index
  static std::array<u8, 160> makeEmptyMap() {
    std::array<u8, 160> map;
    map.fill(0xFF);
    return map;
  }
};

// A complete WOZ1 or WOZ2 file.
Bytes buildWoz(const WozLayout& layout);
// The chunk data offset of `id` in a built file (0 when absent).
size_t chunkData(const Bytes& file, const char* id);
// Rewrites the CRC field after the bytes were changed.
void fixCrc(Bytes& file);

}  // namespace woztest
