#pragma once
// MFM tracks of a 1.44 MB disk captured as a bitstream: IBM double-density
// framing, 18 sectors of 512 bytes per track side.
//
// Every data bit takes two cells, a clock cell and a data cell; the clock
// cell is 1 only when this bit and the one before are both 0. A byte is 16
// cells, most significant bit first. A field starts with three sync words
// 0x4489 ($A1 with a clock transition missing) and a mark byte:
//
//   $FE  ID field:   cylinder, side, sector (1-18), size code (2 = 512), CRC
//   $FB  data field: 512 bytes, CRC ($F8, deleted data, is read the same way)
//
// The CRC is CRC-16-CCITT from $FFFF over the three $A1, the mark and the
// field, stored high byte first; the state after the three $A1 is $CDB4.

#include <span>
#include <vector>

#include "services/Types.h"

namespace qelp {

inline constexpr u16 mfmSyncWord = 0x4489;
inline constexpr u16 mfmCrcAfterSync = 0xCDB4;  // CRC-16-CCITT of $A1 $A1 $A1 from $FFFF
inline constexpr u8 mfmIdMark = 0xFE;
inline constexpr u8 mfmDataMark = 0xFB;
inline constexpr u8 mfmDeletedDataMark = 0xF8;
inline constexpr size_t mfmShortestTrackCells = 8'480;  // a shorter track holds no sector
inline constexpr size_t mfmIdFieldCells = 160;          // from the first sync to the ID CRC's end
inline constexpr size_t mfmDataFieldCells = 8'288;      // from the first sync to the data CRC's end

// The 16 cells from `position` as a word, the first cell most significant.
// The cells must exist.
u16 readCellWord16(std::span<const u8> cells, size_t position);

// Stores every good sector r (1-18) of the track side into
// blocks[(firstBlock + r - 1) x 512 ...], where that block exists. A sector
// found twice is stored twice.
void decodeMfmTrack(std::span<const u8> cells, int cylinder, int side, std::vector<u8>& blocks,
                    i64 firstBlock);

// Appends the position of every good data field of `sector` (its mark
// byte's first cell, modulo trackCellCount, the length of the track before
// any wrap extension) to `positions`.
void findMfmSector(std::span<const u8> cells, int cylinder, int side, int sector, std::vector<u64>& positions,
                   size_t trackCellCount);

}  // namespace qelp
