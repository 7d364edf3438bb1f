#pragma once
// An independent reader of GCR-encoded tracks for the tests: it finds address
// and data fields by their marks, as a DOS would, and decodes them with
// translate tables derived from the disk-byte rules rather than copied from
// the encoder.

#include <array>
#include <map>
#include <vector>

#include "services/Types.h"

namespace gcrtest {

using Sector = std::array<u8, 256>;

// The 64 disk bytes of the 16-sector format: top bit set, at most one pair of
// adjacent zero bits, two adjacent one bits below the top bit, not $AA or $D5.
std::array<u8, 64> derivedTranslate62();
// The 32 disk bytes of the 13-sector format: $AB-$FF without adjacent zero bits, not $D5.
std::array<u8, 32> derivedTranslate53();

struct AddressField {
  u8 volume = 0;
  u8 track = 0;
  u8 sector = 0;
};

// Decodes one data field's values (after the D5 AA AD prologue). Returns false
// on a byte outside the table, a bad checksum or a missing DE AA epilogue.
bool decodeData62(const u8* field, Sector& out);
bool decodeData53(const u8* field, Sector& out);

// Every sector of a track that decodes cleanly, by the sector number of its
// address field. The track is read as a circle of `length` bytes. `fields`,
// when given, receives each sector's address field and the offset of its data
// prologue.
struct FoundSector {
  AddressField address;
  Sector data{};
  int dataOffset = 0;  // offset of the data field's D5, modulo the track length
};
std::map<int, FoundSector> decodeTrack(const u8* track, int length, bool thirteenSector);

// Disk bytes as a controller reads bit `cells` twice around (so that it is
// in step with the sync bytes), keeping the second revolution's.
std::vector<u8> nibblesOfCells(const std::vector<u8>& cells);

}  // namespace gcrtest
