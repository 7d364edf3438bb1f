// The 3.5-inch GCR track codec.
//
// Data field scrambling. The 524 bytes of a sector (12 tag bytes, 512 data
// bytes) go out in groups of three, b0 b1 b2, the last group holding two.
// Three 8-bit checksums X, Y, C run along, all 0 at the sector's start:
//
//   r  = C rotated left one bit, c = the bit rotated out
//   X' = X + b0 + c             e0 = b0 ^ r
//   Y' = Y + b1 + carry(X')     e1 = b1 ^ X'
//   C' = r + b2 + carry(Y')     e2 = b2 ^ Y'      (last group: C' = r, e2 = Y')
//
// Each group is written as four 6-bit values: the top two bits of e0, e1
// and e2 packed into one, then the low six bits of each (the last group
// without e2's). X, Y and C follow the data the same way, as the checksum.
// Every 6-bit value goes out through the 6-and-2 disk byte table.

#include "storage35/Gcr35Codec.h"

#include <algorithm>

#include "media/GcrEncoding.h"

namespace qelp {

namespace {

constexpr int dataGroups = 175;  // 174 of three bytes, one of two
constexpr int sectorBytes = Gcr35Codec::tagBytes + Gcr35Codec::sectorDataBytes;
constexpr u32 addressMark = 0xD5AA96;
constexpr u32 dataMark = 0xD5AAAD;
constexpr u8 bitSlipDE = 0xDE;
constexpr u8 bitSlipAA = 0xAA;
constexpr u64 syncGroupPattern = 0xFF3FCF'F3FCFFull;  // 48 cells, the first the most significant
constexpr int cylindersPerZone = 16;

// The 6-bit value of a disk byte; a byte the table never writes reads as 0
// (the checksums catch it).
constexpr std::array<u8, 256> nibbleValues = [] {
  std::array<u8, 256> values{};
  for (size_t i = 0; i < translate62.size(); ++i) values[translate62[i]] = static_cast<u8>(i);
  return values;
}();

u8 rotateLeft(u8 value) { return static_cast<u8>((value << 1) | (value >> 7)); }

class CellWriter {
 public:
  explicit CellWriter(std::vector<u8>& cells) : cells(cells) {}

  void bits(u64 pattern, int count) {
    for (int i = count - 1; i >= 0; --i) cells.push_back(static_cast<u8>((pattern >> i) & 1));
  }
  void byte(u8 value) { bits(value, 8); }
  void nibble(u8 value) { byte(translate62[value & 0x3F]); }
  void syncGroups(int count) {
    for (int i = 0; i < count; ++i) bits(syncGroupPattern, Gcr35Codec::syncGroupCells);
  }
  void mark(u32 threeBytes) { bits(threeBytes, 24); }

 private:
  std::vector<u8>& cells;
};

// The running checksums of a data field; step() scrambles or unscrambles one group.
struct FieldChecksums {
  u8 x = 0;
  u8 y = 0;
  u8 c = 0;

  // Encoding: b holds the plain bytes, e receives the written ones.
  void encode(const u8* b, bool full, u8* e) {
    const u8 r = rotateLeft(c);
    const unsigned x2 = x + b[0] + (c >> 7);
    e[0] = b[0] ^ r;
    const unsigned y2 = y + b[1] + (x2 >> 8);
    e[1] = static_cast<u8>(b[1] ^ x2);
    if (full) {
      c = static_cast<u8>(r + b[2] + (y2 >> 8));
      e[2] = static_cast<u8>(b[2] ^ y2);
    } else {
      c = r;
      e[2] = static_cast<u8>(y2);
    }
    x = static_cast<u8>(x2);
    y = static_cast<u8>(y2);
  }

  // Decoding: e holds the written bytes, b receives the plain ones.
  void decode(const u8* e, bool full, u8* b) {
    const u8 r = rotateLeft(c);
    b[0] = e[0] ^ r;
    const unsigned x2 = x + b[0] + (c >> 7);
    b[1] = static_cast<u8>(e[1] ^ x2);
    const unsigned y2 = y + b[1] + (x2 >> 8);
    if (full) {
      b[2] = static_cast<u8>(e[2] ^ y2);
      c = static_cast<u8>(r + b[2] + (y2 >> 8));
    } else {
      c = r;
    }
    x = static_cast<u8>(x2);
    y = static_cast<u8>(y2);
  }
};

u8 topBits(u8 e0, u8 e1, u8 e2) { return static_cast<u8>(((e0 >> 6) << 4) | ((e1 >> 6) << 2) | (e2 >> 6)); }

void writeSector(CellWriter& out, unsigned track, unsigned side, u8 format, int sector, const u8* data) {
  const u8 sideByte = static_cast<u8>((side != 0 ? 0x20 : 0x00) | ((track >> 6) & 1));
  out.syncGroups(8);
  out.mark(addressMark);
  out.nibble(static_cast<u8>(track & 0x3F));
  out.nibble(static_cast<u8>(sector));
  out.nibble(sideByte);
  out.nibble(format);
  out.nibble(static_cast<u8>((track ^ static_cast<unsigned>(sector) ^ sideByte ^ format) & 0x3F));
  out.mark(0xDEAAFF);
  out.syncGroups(1);
  out.mark(dataMark);
  out.nibble(static_cast<u8>(sector));

  std::array<u8, sectorBytes + 1> plain{};  // zero tags, the data, one spare byte for the last group
  std::copy_n(data, Gcr35Codec::sectorDataBytes, plain.begin() + Gcr35Codec::tagBytes);
  FieldChecksums sums;
  for (int g = 0; g < dataGroups; ++g) {
    const bool full = g != dataGroups - 1;
    u8 e[3];
    sums.encode(plain.data() + 3 * g, full, e);
    out.nibble(topBits(e[0], e[1], e[2]));
    out.nibble(e[0]);
    out.nibble(e[1]);
    if (full) out.nibble(e[2]);
  }
  out.nibble(topBits(sums.x, sums.y, sums.c));
  out.nibble(sums.x);
  out.nibble(sums.y);
  out.nibble(sums.c);
  out.mark(0xDEAAFF);
  out.byte(0xFF);
}

}  // namespace

std::vector<int> Gcr35Codec::interleave(int sectors) {
  std::vector<int> logicalInSlot(static_cast<size_t>(std::max(sectors, 0)), 0);
  int slot = 0;
  for (int j = 0; j < sectors; ++j) {
    logicalInSlot[static_cast<size_t>(slot)] = j;
    slot = (slot + 2) % sectors;
    if (slot == 0) slot = 1;
  }
  return logicalInSlot;
}

void Gcr35Codec::encodeTrack(unsigned track, unsigned side, u8 format, const SectorSource& source,
                             std::vector<u8>& cells) {
  const size_t zone = std::min<unsigned>(track / cylindersPerZone, zoneCount - 1);
  const size_t length = static_cast<size_t>(trackCells[zone]);
  const int sectors = 12 - static_cast<int>(zone);
  const int leadingSync = trackCells[zone] - sectorCells * sectors;

  cells.clear();
  cells.reserve(length);
  CellWriter out(cells);
  const int partial = leadingSync % syncGroupCells;
  out.bits(syncGroupPattern, partial);  // the last `partial` cells of a group
  out.syncGroups(leadingSync / syncGroupCells);

  std::array<u8, sectorDataBytes> data{};
  for (const int sector : interleave(sectors)) {
    if (!source || !source(sector, data.data())) data.fill(0);
    writeSector(out, track, side, format, sector, data.data());
  }
  cells.resize(length, 1);
}

std::vector<u8> Gcr35Codec::packCells(std::span<const u8> cells) {
  std::vector<u8> bytes;
  const size_t n = cells.size();
  if (n < 8) return bytes;

  // Frame bytes from cell 0 as a reader would, until the framing reaches the
  // end of the track: where it stands then is a synchronised start.
  size_t start = n;
  size_t pos = 0;
  for (;;) {
    while (pos < n && cells[pos] == 0) ++pos;
    size_t searchFrom = 0;
    if (pos < n && pos + 8 < n) {
      pos += 8;
      continue;
    }
    if (pos < n) searchFrom = (pos + 8) % n;
    for (size_t i = searchFrom; i < n; ++i) {
      if (cells[i] != 0) {
        start = i;
        break;
      }
    }
    break;
  }
  if (start == n) return bytes;

  bytes.reserve(n / 8 + 8);
  pos = start;
  for (;;) {
    u8 value = 0;
    for (size_t k = 0; k < 8; ++k) value = static_cast<u8>((value << 1) | (cells[(pos + k) % n] & 1));
    bytes.push_back(value);
    pos += 8;
    if (pos >= n) break;
    while (pos < n && cells[pos] == 0) ++pos;
    if (pos >= n) break;
  }
  return bytes;
}

int Gcr35Codec::decodeSectors(std::span<const u8> bytes, int trackFilter, const SectorCallback& callback) {
  const size_t n = bytes.size();
  if (n < static_cast<size_t>(minimumTrackBytes) || !callback) return 0;
  const auto at = [&](size_t i) { return bytes[i % n]; };
  const auto value = [&](size_t i) { return nibbleValues[at(i)]; };

  int delivered = 0;
  u32 window = (static_cast<u32>(bytes[n - 2]) << 8) | bytes[n - 1];  // a mark across the end is found
  for (size_t i = 0; i < n; ++i) {
    window = ((window << 8) | bytes[i]) & 0xFFFFFF;
    if (window != addressMark) continue;

    const size_t field = i + 1;
    const u8 sideValue = value(field + 2);
    const int track = ((sideValue & 1) << 6) | value(field);
    const int sector = value(field + 1);
    const int checksum = (track ^ sector ^ value(field + 3) ^ sideValue) & 0x3F;
    if (checksum != value(field + 4) || track > 79 || sector >= 12 - track / cylindersPerZone) continue;
    if (at(field + 5) != bitSlipDE || at(field + 6) != bitSlipAA) continue;
    if (trackFilter >= 0 && trackFilter != track) continue;

    // The data mark, before any further address mark.
    size_t data = 0;
    bool found = false;
    u32 search = 0;
    for (size_t k = 0; k < n; ++k) {
      search = ((search << 8) | at(field + 7 + k)) & 0xFFFFFF;
      if (search == addressMark) break;
      if (search == dataMark) {
        data = field + 7 + k + 2;  // past the sector number after the mark
        found = true;
        break;
      }
    }
    if (!found) continue;

    std::array<u8, sectorBytes + 1> plain{};
    FieldChecksums sums;
    size_t p = data;
    for (int g = 0; g < dataGroups; ++g) {
      const bool full = g != dataGroups - 1;
      const u8 top = value(p++);
      u8 e[3] = {static_cast<u8>(((top << 2) & 0xC0) | value(p)), 0, 0};
      e[1] = static_cast<u8>(((top << 4) & 0xC0) | value(p + 1));
      p += 2;
      if (full) e[2] = static_cast<u8>(((top << 6) & 0xC0) | value(p++));
      sums.decode(e, full, plain.data() + 3 * g);
    }
    const u8 top = value(p);
    const u8 x = static_cast<u8>(((top << 2) & 0xC0) | value(p + 1));
    const u8 y = static_cast<u8>(((top << 4) & 0xC0) | value(p + 2));
    const u8 c = static_cast<u8>(((top << 6) & 0xC0) | value(p + 3));
    if (x != sums.x || y != sums.y || c != sums.c) continue;
    if (at(p + 4) != bitSlipDE || at(p + 5) != bitSlipAA) continue;

    callback(track, (sideValue >> 5) & 1, sector, plain.data() + tagBytes);
    ++delivered;
  }
  return delivered;
}

}  // namespace qelp
