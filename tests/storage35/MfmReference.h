#pragma once
// An MFM track encoder and a data-field finder written for the tests from
// the IBM double-density format of 1.44 MB disks, with a bitwise CRC-16
// (polynomial $1021 from $FFFF over the three $A1, the mark and the field).

#include <array>
#include <vector>

#include "services/Types.h"

namespace qelp::test {

struct MfmSectorFields {
  int cylinder = 0;
  int side = 0;
  int sector = 1;
  u8 sizeCode = 2;
  u8 dataMark = 0xFB;
  bool badIdCrc = false;
  bool badDataCrc = false;
  std::array<u8, 512> data{};
};

// CRC-16 of $1021, most significant bit first, from `crc`.
u16 referenceCrc16(const std::vector<u8>& bytes, u16 crc = 0xFFFF);

// The bytes each CRC of a sector covers: $A1 $A1 $A1, the mark, the field.
std::vector<u8> mfmIdFieldBytes(const MfmSectorFields& s);
std::vector<u8> mfmDataFieldBytes(const MfmSectorFields& s);

// A track of `cells` cells: index gap and mark, then the sectors in the
// order given (gaps of $4E, 12 $00 before each sync), padded with $4E;
// rotated so that it starts `rotate` cells into that layout.
std::vector<u8> referenceMfmTrack(const std::vector<MfmSectorFields>& sectors, size_t cells = 200'000,
                                  size_t rotate = 0);

// The data of every good data field of `sector` that follows a good ID
// field, each once, the track read as a ring.
std::vector<std::array<u8, 512>> referenceMfmSectorCopies(const std::vector<u8>& cells, int cylinder,
                                                          int side, int sector);

}  // namespace qelp::test
