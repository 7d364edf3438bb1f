// MFM track decoding, and writing one block back into a captured MFM track
// as new flux.

#include "storage35/MfmTrack.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/Crc16.h"
#include "storage35/Disk35Image.h"

namespace qelp {

namespace {

constexpr size_t cellsPerByte = 16;
constexpr size_t syncCells = 48;  // three sync words before the mark byte
constexpr size_t fieldStart = syncCells + cellsPerByte;
constexpr int sectorsPerTrack = Disk35Image::mfmSectorsPerTrack;
constexpr size_t dataBytes = Disk35Image::blockBytes;
constexpr u8 sizeCode512 = 2;

// The byte whose data cells start one cell after `position`.
u8 readMfmByte(std::span<const u8> cells, size_t position) {
  u8 value = 0;
  for (size_t i = 0; i < 8; ++i) value = static_cast<u8>((value << 1) | (cells[position + 2 * i + 1] & 1));
  return value;
}

u16 fieldCrc(u8 mark, const u8* bytes, size_t length) {
  const u16 crc = crc16Xmodem(mfmCrcAfterSync, &mark, 1);
  return crc16Xmodem(crc, bytes, length);
}

bool isAddressMark(std::span<const u8> cells, size_t q) {
  return readCellWord16(cells, q) == mfmSyncWord && readCellWord16(cells, q + 16) == mfmSyncWord &&
         readCellWord16(cells, q + 32) == mfmSyncWord;
}

// Walks the fields of a track and calls onData(q, sector, 512 bytes) for
// each good data field that follows a good ID field of this track side.
template <typename OnData>
void walkTrack(std::span<const u8> cells, int cylinder, int side, OnData onData) {
  const size_t size = cells.size();
  if (size < mfmShortestTrackCells) return;
  int current = -1;
  std::array<u8, dataBytes + 2> field{};
  // The word at q rolls along one cell at a time; the other two sync words
  // are looked at only where the first one matches.
  u16 word = readCellWord16(cells, 0);
  for (size_t q = 0; q + 64 < size;) {
    if (word != mfmSyncWord || !isAddressMark(cells, q)) {
      word = static_cast<u16>((word << 1) | (cells[q + 16] & 1));
      ++q;
      continue;
    }
    const u8 mark = readMfmByte(cells, q + syncCells);
    if (mark == mfmIdMark) {
      if (q + mfmIdFieldCells <= size) {
        for (size_t i = 0; i < 6; ++i) field[i] = readMfmByte(cells, q + fieldStart + i * cellsPerByte);
        const u16 stored = static_cast<u16>(field[4] << 8 | field[5]);
        const bool good = field[0] == cylinder && field[1] == side && field[2] >= 1 &&
                          field[2] <= sectorsPerTrack && field[3] == sizeCode512 &&
                          fieldCrc(mark, field.data(), 4) == stored;
        current = good ? field[2] : -1;
      }
    } else if (mark == mfmDataMark || mark == mfmDeletedDataMark) {
      if (current >= 1 && q + mfmDataFieldCells <= size) {
        for (size_t i = 0; i < dataBytes + 2; ++i) {
          field[i] = readMfmByte(cells, q + fieldStart + i * cellsPerByte);
        }
        const u16 stored = static_cast<u16>(field[dataBytes] << 8 | field[dataBytes + 1]);
        if (fieldCrc(mark, field.data(), dataBytes) == stored) onData(q, current, field.data());
        current = -1;
      }
    }
    q += syncCells;
    if (q + 16 <= size) word = readCellWord16(cells, q);
  }
}

// The transitions of one rewritten data field, from the first cell after
// its mark byte at `p`, and the window they replace.
struct FieldWrite {
  i64 windowStart = 0;
  i64 windowEnd = 0;
  std::vector<u64> transitions;
};

FieldWrite encodeDataField(std::span<const u8> work, size_t trackCells, u64 p, const u8* data,
                           u64 ticksPerCell) {
  const u8 mark = readMfmByte(work, static_cast<size_t>(p));
  std::array<u8, dataBytes + 2> field{};
  std::memcpy(field.data(), data, dataBytes);
  const u16 crc = fieldCrc(mark, data, dataBytes);
  field[dataBytes] = static_cast<u8>(crc >> 8);
  field[dataBytes + 1] = static_cast<u8>(crc);

  FieldWrite write;
  const u64 first = p + cellsPerByte;
  write.transitions.reserve(field.size() * 8);
  int previous = mark & 1;
  u64 k = 0;
  for (const u8 byte : field) {
    for (int bit = 7; bit >= 0; --bit, ++k) {
      const int value = (byte >> bit) & 1;
      if (value != 0) {
        write.transitions.push_back((first + 2 * k + 1) * ticksPerCell);
      } else if (previous == 0) {
        write.transitions.push_back((first + 2 * k) * ticksPerCell);
      }
      previous = value;
    }
  }
  // The bit after the field keeps its value; it needs a clock when both it
  // and the field's last bit are 0.
  const u64 end = first + field.size() * cellsPerByte;
  if (previous == 0 && work[static_cast<size_t>((end + 1) % trackCells)] == 0) {
    write.transitions.push_back(end * ticksPerCell);
  }
  write.windowStart = static_cast<i64>(first * ticksPerCell);
  write.windowEnd = static_cast<i64>((end + 1) * ticksPerCell);
  return write;
}

}  // namespace

u16 readCellWord16(std::span<const u8> cells, size_t position) {
  u16 word = 0;
  for (size_t i = 0; i < 16; ++i) word = static_cast<u16>((word << 1) | (cells[position + i] & 1));
  return word;
}

void decodeMfmTrack(std::span<const u8> cells, int cylinder, int side, std::vector<u8>& blocks,
                    i64 firstBlock) {
  walkTrack(cells, cylinder, side, [&](size_t, int sector, const u8* data) {
    const i64 block = firstBlock + sector - 1;
    if (block < 0 || static_cast<u64>(block + 1) * dataBytes > blocks.size()) return;
    std::memcpy(blocks.data() + static_cast<size_t>(block) * dataBytes, data, dataBytes);
  });
}

void findMfmSector(std::span<const u8> cells, int cylinder, int side, int sector, std::vector<u64>& positions,
                   size_t trackCellCount) {
  if (trackCellCount == 0) return;
  walkTrack(cells, cylinder, side, [&](size_t q, int found, const u8*) {
    if (found == sector) positions.push_back((q + syncCells) % trackCellCount);
  });
}

bool Disk35Image::writeMfmBlock(unsigned block, const u8* data) {
  if (!bitstream || !trackCells || data == nullptr) return false;
  const unsigned slot = block / mfmSectorsPerTrack;
  if (slot >= static_cast<unsigned>(slotCount)) return false;
  const int sector = static_cast<int>(block % mfmSectorsPerTrack) + 1;
  const unsigned cylinder = slot / 2;
  const int side = static_cast<int>(slot % 2);
  const std::vector<u8>& cells = (*trackCells)[slot];
  if (cells.empty()) return false;

  std::vector<u8> work(cells);
  work.insert(work.end(), cells.begin(),
              cells.begin() + static_cast<ptrdiff_t>(std::min(cells.size(), wrapExtensionCells)));
  std::vector<u64> positions;
  findMfmSector(work, static_cast<int>(cylinder), side, sector, positions, cells.size());
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());

  // A sector without a good copy on the track cannot take the write: the
  // guest must hear that it was lost.
  if (positions.empty()) {
    decodeTrack(static_cast<int>(slot));
    return false;
  }

  std::vector<FieldWrite> writes;
  writes.reserve(positions.size());
  for (const u64 p : positions) writes.push_back(encodeDataField(work, cells.size(), p, data, ticksPerCell));
  const u32 revolution = revolutionTicks(cylinder, side);
  for (const FieldWrite& write : writes) {
    if (!writeFluxTrack(cylinder, side, write.windowStart, write.windowEnd, write.transitions.data(),
                        static_cast<int>(write.transitions.size()), revolution)) {
      return false;
    }
  }
  decodeTrack(static_cast<int>(slot));
  return true;
}

}  // namespace qelp
