/*
 * A GCR encoder and decoder kept in the tests, working on vectors with one 0 or 1 per cell.
 * referenceGcrTrack lays out each sector's sync, address and data fields in interleaved slot order
 * through Nibbles and addSector, then sets the track to its zone's length. referenceDecodeTrack
 * frames the cells into bytes over three turns of the ring, then checks each field's marks and
 * checksums. Both use the 64-entry referenceDiskBytes table (the decoder through its inverse), so
 * the six-bit values they pass agree.
 */
#include "Gcr35Reference.h"

#include <algorithm>
#include <map>

namespace qelp::test {

namespace {

constexpr int zoneLengths[] = {76950, 70672, 64233, 57749, 51387};

std::array<u8, 256> referenceValues() {
  std::array<u8, 256> values;
  values.fill(0xFF);
  // Inverse of the table: each table byte maps to its six-bit index, and every other byte maps to
  // 0xFF.
  for (int i = 0; i < 64; ++i) values[referenceDiskBytes()[static_cast<size_t>(i)]] = static_cast<u8>(i);
  return values;
}

// Disk bytes with their widths: self-sync bytes are followed by two zero cells.
struct Nibbles {
  // Each byte is kept with its width in cells; a width over 8 adds trailing zero cells.
  std::vector<std::pair<u8, int>> items;
  void add(u8 byte, int width = 8) { items.emplace_back(byte, width); }
  void value(int sixBits) { add(referenceDiskBytes()[static_cast<size_t>(sixBits & 0x3F)]); }
  // A sync group is four 10-cell FF bytes and one 8-cell FF byte, 48 cells in all.
  void sync(int groups) {
    for (int g = 0; g < groups; ++g) {
      for (int i = 0; i < 4; ++i) add(0xFF, 10);
      add(0xFF);
    }
  }
  void toCells(std::vector<u8>& cells) const {
    for (const auto& [byte, width] : items) {
      for (int b = 7; b >= 0; --b) cells.push_back((byte >> b) & 1);
      for (int z = 8; z < width; ++z) cells.push_back(0);
    }
  }
};

void addSector(Nibbles& out, int track, int side, int format, int sector, const u8* data) {
  // Side 1 sets 0x20, and bit 0 carries track bit 6: track 70 on side 1 gives 0x21, and the track
  // field holds 70 & 0x3F = 6.
  const int sideByte = (side ? 0x20 : 0) | ((track >> 6) & 1);
  out.sync(8);
  out.add(0xD5), out.add(0xAA), out.add(0x96);
  out.value(track), out.value(sector), out.value(sideByte), out.value(format);
  out.value((track ^ sector ^ sideByte ^ format) & 0x3F);
  out.add(0xDE), out.add(0xAA), out.add(0xFF);
  out.sync(1);
  out.add(0xD5), out.add(0xAA), out.add(0xAD);
  out.value(sector);

  // 12 zero bytes come before the 512 data bytes and one spare byte after them, 525 in all, three
  // per group for 175 groups. The last group writes only two, so 524 bytes are encoded.
  std::array<int, 525> bytes{};
  for (int i = 0; i < 512; ++i) bytes[static_cast<size_t>(12 + i)] = data ? data[i] : 0;
  int c1 = 0, c2 = 0, c3 = 0;
  for (int i = 0; i < 175; ++i) {
    const bool last = i == 174;
    // c1 rotates left through bit 8. Each carry feeds the next sum (c1 into c3, c3 into c2, c2
    // into c1), and each byte is XORed with a running sum before it is split.
    c1 = (c1 & 0xFF) << 1;
    if (c1 & 0x100) ++c1;
    const int v0 = bytes[static_cast<size_t>(3 * i)];
    c3 += v0;
    if (c1 > 0xFF) {
      ++c3;
      c1 &= 0xFF;
    }
    const int w0 = v0 ^ c1;
    const int v1 = bytes[static_cast<size_t>(3 * i + 1)];
    c2 += v1;
    if (c3 > 0xFF) {
      ++c2;
      c3 &= 0xFF;
    }
    const int w1 = v1 ^ c3;
    int w2 = c2 & 0xFF;
    if (!last) {
      const int v2 = bytes[static_cast<size_t>(3 * i + 2)];
      c1 += v2;
      if (c2 > 0xFF) {
        ++c1;
        c2 &= 0xFF;
      }
      w2 = v2 ^ c2;
    }
    // The top two bits of the three bytes are sent first as one value; the next values carry the
    // low six bits, because value() masks with 0x3F.
    out.value(((w0 & 0xC0) >> 2) | ((w1 & 0xC0) >> 4) | ((w2 & 0xC0) >> 6));
    out.value(w0), out.value(w1);
    if (!last) out.value(w2);
  }
  c1 &= 0xFF, c2 &= 0xFF, c3 &= 0xFF;
  out.value(((c3 & 0xC0) >> 2) | ((c2 & 0xC0) >> 4) | ((c1 & 0xC0) >> 6));
  out.value(c3), out.value(c2), out.value(c1);
  out.add(0xDE), out.add(0xAA), out.add(0xFF), out.add(0xFF);
}

}  // namespace

const std::array<u8, 64>& referenceDiskBytes() {
  static const std::array<u8, 64> table = [] {
    std::array<u8, 64> t{};
    size_t n = 0;
    // Candidates from 0x80 to 0xFF are taken in ascending order. A byte is kept when at most one
    // adjacent pair of its bits is 00, some adjacent pair within bits 0 to 6 is 11, and it is
    // neither AA nor D5.
    for (int b = 0x80; b < 0x100; ++b) {
      int zeroPairs = 0;
      bool onePair = false;
      for (int i = 0; i < 7; ++i) {
        const int pair = (b >> i) & 3;
        if (pair == 0) ++zeroPairs;
        if (pair == 3 && i < 6) onePair = true;
      }
      if (zeroPairs > 1 || !onePair || b == 0xAA || b == 0xD5) continue;
      t[n++] = static_cast<u8>(b);
    }
    return t;
  }();
  return table;
}

std::vector<u8> referenceGcrTrack(int track, int side, int format,
                                  const std::function<const u8*(int sector)>& data) {
  // Zones are 16 cylinders wide and stop at 4; zone z carries 12 - z sectors.
  const int zone = std::min(track / 16, 4);
  const int sectors = 12 - zone;
  const int length = zoneLengths[zone];
  const int leading = length - 6208 * sectors;

  std::vector<u8> groupCells;
  Nibbles group;
  group.sync(1);
  group.toCells(groupCells);
  // The leading gap is whole sync groups plus leading % 48 cells. Those extra cells come from the
  // end of a group, so the gap still ends on a group boundary.
  std::vector<u8> cells(groupCells.end() - leading % 48, groupCells.end());

  // Sector j sits 2 slots after sector j - 1, skipping to slot 1 after the
  // first pass round the track.
  std::vector<int> inSlot(static_cast<size_t>(sectors), -1);
  int slot = 0;
  for (int j = 0; j < sectors; ++j) {
    inSlot[static_cast<size_t>(slot)] = j;
    slot += 2;
    if (slot >= sectors) slot = 1;
  }
  Nibbles body;
  body.sync(leading / 48);
  for (const int sector : inSlot) addSector(body, track, side, format, sector, data ? data(sector) : nullptr);
  body.toCells(cells);
  // Pads a short track with 1 cells, or cuts a long one to the zone's exact length.
  cells.resize(static_cast<size_t>(length), 1);
  return cells;
}

std::vector<ReferenceSector> referenceDecodeTrack(const std::vector<u8>& cells) {
  static const std::array<u8, 256> values = referenceValues();
  // The first turn settles the framing; address fields are taken from the
  // second, their data fields may run on into the third.
  std::vector<u8> bytes;
  size_t secondTurn = 0;
  size_t thirdTurn = 0;
  int reg = 0;
  // A byte is taken once a 1 reaches bit 7, so the framing may be off during the first turn.
  // secondTurn and thirdTurn record, in bytes, where the later turns begin.
  for (size_t i = 0; i < 3 * cells.size(); ++i) {
    if (i == cells.size()) secondTurn = bytes.size();
    if (i == 2 * cells.size()) thirdTurn = bytes.size();
    reg = (reg << 1) | cells[i % cells.size()];
    if (reg & 0x80) {
      bytes.push_back(static_cast<u8>(reg));
      reg = 0;
    }
  }

  std::vector<ReferenceSector> found;
  std::map<std::tuple<int, int, int>, bool> seen;
  // Indexes past the end read as 0xFF, the inverse table's value for bytes outside the table.
  const auto v = [&](size_t i) { return i < bytes.size() ? values[bytes[i]] : 0xFF; };
  for (size_t i = secondTurn; i < thirdTurn && i + 2 < bytes.size(); ++i) {
    if (bytes[i] != 0xD5 || bytes[i + 1] != 0xAA || bytes[i + 2] != 0x96) continue;
    const size_t a = i + 3;
    // Every later mark would also lack its seven address bytes, so the scan stops here.
    if (a + 7 > bytes.size()) break;
    ReferenceSector s;
    s.track = v(a) | ((v(a + 2) & 1) << 6);
    s.sector = v(a + 1);
    s.side = (v(a + 2) >> 5) & 1;
    s.format = v(a + 3);
    if (((s.track ^ s.sector ^ v(a + 2) ^ s.format) & 0x3F) != v(a + 4)) continue;
    if (bytes[a + 5] != 0xDE || bytes[a + 6] != 0xAA) continue;
    size_t d = a + 7;
    while (d + 2 < bytes.size() && !(bytes[d] == 0xD5 && bytes[d + 1] == 0xAA && bytes[d + 2] == 0xAD)) ++d;
    d += 4;  // the mark and the sector number
    if (d + 699 + 4 + 2 > bytes.size()) continue;

    std::array<int, 525> out{};
    int c1 = 0, c2 = 0, c3 = 0;
    bool bad = false;
    for (int g = 0; g < 175; ++g) {
      const bool last = g == 174;
      const int top = v(d++);
      const int w0 = v(d++) | ((top << 2) & 0xC0);
      const int w1 = v(d++) | ((top << 4) & 0xC0);
      const int w2 = last ? 0 : (v(d++) | ((top << 6) & 0xC0));
      // Only the group's top value is checked for validity here; other bytes outside the table are
      // left to the checksum comparison.
      bad |= top > 63;
      c1 = (c1 & 0xFF) << 1;
      if (c1 & 0x100) ++c1;
      const int v0 = (w0 ^ c1) & 0xFF;
      c3 += v0;
      if (c1 > 0xFF) {
        ++c3;
        c1 &= 0xFF;
      }
      const int v1 = (w1 ^ c3) & 0xFF;
      c2 += v1;
      if (c3 > 0xFF) {
        ++c2;
        c3 &= 0xFF;
      }
      out[static_cast<size_t>(3 * g)] = v0;
      out[static_cast<size_t>(3 * g + 1)] = v1;
      if (!last) {
        const int v2 = (w2 ^ c2) & 0xFF;
        c1 += v2;
        if (c2 > 0xFF) {
          ++c1;
          c2 &= 0xFF;
        }
        out[static_cast<size_t>(3 * g + 2)] = v2;
      }
    }
    c1 &= 0xFF, c2 &= 0xFF, c3 &= 0xFF;
    const int top = v(d);
    if (bad || (v(d + 1) | ((top << 2) & 0xC0)) != c3 || (v(d + 2) | ((top << 4) & 0xC0)) != c2 ||
        (v(d + 3) | ((top << 6) & 0xC0)) != c1 || bytes[d + 4] != 0xDE || bytes[d + 5] != 0xAA) {
      continue;
    }
    for (int k = 0; k < 512; ++k)
      s.data[static_cast<size_t>(k)] = static_cast<u8>(out[static_cast<size_t>(12 + k)]);
    // Only the first copy of each track, side and sector that passes its checks is kept.
    if (seen[{s.track, s.side, s.sector}]) continue;
    seen[{s.track, s.side, s.sector}] = true;
    found.push_back(s);
  }
  return found;
}

}  // namespace qelp::test
