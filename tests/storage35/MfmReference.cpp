/*
 * Builds and reads MFM tracks for the tests as raw cells. MfmWriter turns bytes into clock and
 * data cell pairs and inserts marks as fixed 16-cell patterns that leave out a clock.
 * referenceMfmTrack lays out the gaps, the index mark and each sector's ID and data fields, with a
 * CRC over the three $A1 bytes, the mark and the contents. referenceMfmSectorCopies scans the
 * cells circularly for three $4489 syncs, checks each ID field's CRC and numbers, and collects
 * every distinct good 512-byte data field that follows a matching ID.
 */
#include "MfmReference.h"

#include <algorithm>

namespace qelp::test {

namespace {

class MfmWriter {
 public:
  std::vector<u8> cells;

  void byte(u8 value) {
    for (int b = 7; b >= 0; --b) {
      const int bit = (value >> b) & 1;
      // A clock cell is 1 only between two zero data bits, so 0x00 after a 0 gives sixteen cells
      // 1010...10.
      cells.push_back(previous == 0 && bit == 0 ? 1 : 0);
      cells.push_back(static_cast<u8>(bit));
      previous = bit;
    }
  }
  void bytes(u8 value, int count) {
    for (int i = 0; i < count; ++i) byte(value);
  }
  // A byte written with a clock cell left out, as the cell pattern `word`.
  void markWord(u16 word, int lastBit) {
    for (int b = 15; b >= 0; --b) cells.push_back((word >> b) & 1);
    // previous takes the mark's final data bit so the next byte's first clock cell follows the
    // rule: $A1 ends in 1, $C2 in 0.
    previous = lastBit;
  }

 private:
  int previous = 0;
};

void writeSyncedField(MfmWriter& out, const std::vector<u8>& field, bool badCrc) {
  // The CRC covers the whole field, the three $A1 and the mark included; the $A1 are then written
  // as sync words, so byte output starts at index 3. badCrc flips one bit in each CRC byte.
  u16 crc = referenceCrc16(field);
  if (badCrc) crc ^= 0x0101;
  out.bytes(0x00, 12);
  for (int i = 0; i < 3; ++i) out.markWord(0x4489, 1);  // $A1
  for (size_t i = 3; i < field.size(); ++i) out.byte(field[i]);
  out.byte(static_cast<u8>(crc >> 8));
  out.byte(static_cast<u8>(crc));
}

u8 dataByteAt(const std::vector<u8>& cells, size_t p) {
  u8 v = 0;
  // Data cells are the second cell of each pair from p, wrapping at the track's end.
  for (size_t i = 0; i < 8; ++i) v = static_cast<u8>((v << 1) | cells[(p + 2 * i + 1) % cells.size()]);
  return v;
}

bool syncAt(const std::vector<u8>& cells, size_t p) {
  for (int s = 0; s < 3; ++s) {
    u16 w = 0;
    for (size_t i = 0; i < 16; ++i) w = static_cast<u16>((w << 1) | cells[(p + 16 * s + i) % cells.size()]);
    if (w != 0x4489) return false;
  }
  return true;
}

}  // namespace

u16 referenceCrc16(const std::vector<u8>& bytes, u16 crc) {
  for (const u8 b : bytes) {
    for (int i = 7; i >= 0; --i) {
      // Polynomial 0x1021, most significant bit first, with no final inversion, so a field
      // followed by its own CRC runs to 0, which the reader tests.
      const bool feedback = ((crc >> 15) ^ (b >> i)) & 1;
      crc = static_cast<u16>(crc << 1);
      if (feedback) crc ^= 0x1021;
    }
  }
  return crc;
}

std::vector<u8> mfmIdFieldBytes(const MfmSectorFields& s) {
  return {0xA1,
          0xA1,
          0xA1,
          0xFE,
          static_cast<u8>(s.cylinder),
          static_cast<u8>(s.side),
          static_cast<u8>(s.sector),
          s.sizeCode};
}

std::vector<u8> mfmDataFieldBytes(const MfmSectorFields& s) {
  std::vector<u8> field(4 + s.data.size(), 0xA1);
  field[3] = s.dataMark;
  std::copy(s.data.begin(), s.data.end(), field.begin() + 4);
  return field;
}

std::vector<u8> referenceMfmTrack(const std::vector<MfmSectorFields>& sectors, size_t cells, size_t rotate) {
  MfmWriter out;
  out.bytes(0x4E, 80);
  out.bytes(0x00, 12);
  for (int i = 0; i < 3; ++i) out.markWord(0x5224, 0);  // $C2
  out.byte(0xFC);
  out.bytes(0x4E, 50);
  for (const MfmSectorFields& s : sectors) {
    writeSyncedField(out, mfmIdFieldBytes(s), s.badIdCrc);
    out.bytes(0x4E, 22);
    writeSyncedField(out, mfmDataFieldBytes(s), s.badDataCrc);
    out.bytes(0x4E, 84);
  }
  while (out.cells.size() < cells) out.byte(0x4E);
  // Sectors that do not fit in `cells` are cut off here.
  out.cells.resize(cells);
  std::rotate(out.cells.begin(), out.cells.begin() + static_cast<ptrdiff_t>(rotate % cells), out.cells.end());
  return out.cells;
}

std::vector<std::array<u8, 512>> referenceMfmSectorCopies(const std::vector<u8>& cells, int cylinder,
                                                          int side, int sector) {
  std::vector<std::array<u8, 512>> copies;
  std::vector<size_t> positions;
  bool wanted = false;
  // On past the end far enough for an ID field just before the index to
  // reach its data field; each data field is taken once.
  for (size_t p = 0; p < cells.size() + 10'000; ++p) {
    if (!syncAt(cells, p)) continue;
    // The three sync words take 48 cells, so the mark starts there.
    const size_t field = p + 48;
    const u8 mark = dataByteAt(cells, field);
    if (mark == 0xFE) {
      std::vector<u8> id(10, 0xA1);
      id[3] = 0xFE;
      for (size_t i = 1; i <= 6; ++i) id[3 + i] = dataByteAt(cells, field + 16 * i);
      // Size code 2 means 512 bytes; the data field read is those 512 plus the 2 CRC bytes.
      wanted = referenceCrc16(id) == 0 && id[4] == cylinder && id[5] == side && id[6] == sector && id[7] == 2;
    } else if (mark == 0xFB && wanted) {
      std::vector<u8> data(4 + 514, 0xA1);
      data[3] = 0xFB;
      for (size_t i = 1; i <= 514; ++i) data[3 + i] = dataByteAt(cells, field + 16 * i);
      if (referenceCrc16(data) == 0 &&
          std::find(positions.begin(), positions.end(), p % cells.size()) == positions.end()) {
        positions.push_back(p % cells.size());
        std::array<u8, 512> copy{};
        std::copy_n(data.begin() + 4, 512, copy.begin());
        copies.push_back(copy);
      }
      wanted = false;
    }
    // With the loop's own increment this skips all 48 sync cells.
    p += 47;
  }
  return copies;
}

}  // namespace qelp::test
