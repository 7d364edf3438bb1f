#pragma once
// The Apple 3.5-inch GCR track format: building a track's bit cells from
// 512-byte blocks, framing cells into disk bytes the way a reading
// controller does, and finding and checking the sectors in those bytes.
//
// A track of zone z (cylinders 16z to 16z + 15) has a fixed length and
// 12 - z sectors. It starts with leading sync, then the sectors in slot
// order (2:1 interleave: logical sectors 0, 6, 1, 7, ... on a 12-sector
// track), each 6,208 cells:
//
//   cells  content
//   384    8 sync groups (each 48 cells: four 10-cell $FF self-sync bytes, then $FF)
//    24    address mark D5 AA 96
//    40    track, sector, side, format, checksum (6-bit values as nibbles)
//    24    DE AA FF
//    48    1 sync group
//    24    data mark D5 AA AD
//     8    sector number
//  5592    12 tag bytes and 512 data bytes: 174 groups of 3 bytes as 4
//          nibbles, and a last group of 2 bytes as 3 nibbles
//    32    checksum: 4 nibbles
//    32    DE AA FF FF
//
// Side byte: $20 for side 1, plus bit 0 = track bit 6. Format: $02 for a
// single-sided disk, $22 otherwise. Address checksum: track ^ sector ^ side
// ^ format, low 6 bits. Data bytes are scrambled by three running checksums
// (see Gcr35Codec.cpp), which the 4 checksum nibbles close.

#include <array>
#include <functional>
#include <span>
#include <vector>

#include "services/Types.h"

namespace qelp {

class Gcr35Codec final {
 public:
  static constexpr int zoneCount = 5;
  static constexpr int sectorCells = 6'208;
  static constexpr int syncGroupCells = 48;
  static constexpr int tagBytes = 12;
  static constexpr int sectorDataBytes = 512;
  static constexpr int minimumTrackBytes = 300;  // fewer disk bytes cannot hold a sector

  // Cells of a whole track per zone, and the leading sync before the first sector.
  static constexpr std::array<int, zoneCount> trackCells = {76'950, 70'672, 64'233, 57'749, 51'387};
  static constexpr std::array<int, zoneCount> leadingSyncCells = {2'454, 2'384, 2'153, 1'877, 1'723};

  // One good sector: track 0-79, side 0-1, sector, its 512 data bytes.
  using SectorCallback = std::function<void(int track, int side, int sector, const u8* data)>;
  // Supplies the 512 bytes of a logical sector; false means a block that
  // cannot be read, encoded as zeros.
  using SectorSource = std::function<bool(int sector, u8* out)>;

  // The cells of one track: leading sync and `sectors` sectors of `track`
  // and `side` in interleave order, exactly trackCells[min(track / 16, 4)]
  // long. `format` is the address field's format value ($02 or $22).
  static void encodeTrack(unsigned track, unsigned side, u8 format, const SectorSource& source,
                          std::vector<u8>& cells);

  // Frames a track's cells into disk bytes from a synchronised position, as
  // a ring (the last byte may wrap past the track's end). Every byte has bit
  // 7 set. No bytes for fewer than 8 cells or a track without a transition.
  static std::vector<u8> packCells(std::span<const u8> cells);

  // Finds the good sectors in a ring of disk bytes and delivers each through
  // `callback`; returns how many were delivered. trackFilter < 0 takes every
  // track, else only that one. Sectors with a bad address field, a bad data
  // checksum or missing marks are skipped.
  static int decodeSectors(std::span<const u8> bytes, int trackFilter, const SectorCallback& callback);

  // The logical sector in each physical slot of a track of `sectors` sectors.
  static std::vector<int> interleave(int sectors);
};

}  // namespace qelp
