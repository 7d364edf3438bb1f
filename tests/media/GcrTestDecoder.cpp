/*
 * Reads GCR-encoded disk bytes back into sectors using translate tables it builds itself, by
 * filtering every byte value through the disk-byte rules. decodeTrack scans a track for address
 * marks and checks each address field's XOR checksum and epilogue. It then looks for the data
 * prologue and passes the field to decodeData62 or decodeData53. Those map disk bytes to 6- or
 * 5-bit values through an inverted table, undo the running XOR and reassemble 256 bytes.
 * nibblesOfCells turns a stream of bit cells into disk bytes the way a shift register would.
 */
#include "GcrTestDecoder.h"

#include <bit>

namespace gcrtest {
namespace {

// Counts the bit positions 0..6 where a bit and the one above it are both zero, and reports
// whether that count exceeds maxPairs; 0x88 has four such pairs.
bool hasAdjacentZeroPairs(u8 v, int maxPairs) {
  int pairs = 0;
  for (int bit = 0; bit < 7; ++bit) {
    if (((v >> bit) & 3) == 0) ++pairs;
  }
  return pairs > maxPairs;
}

// Only pairs ending at bit 6 or lower are tested, so the top bit, which is set in every candidate,
// never completes a pair.
bool hasAdjacentOnesBelowTop(u8 v) {
  for (int bit = 0; bit < 6; ++bit) {
    if (((v >> bit) & 3) == 3) return true;
  }
  return false;
}

// Each disk byte maps to its index in the table and every other byte maps to -1, which the
// decoders reject as a read error.
template <size_t N>
std::array<int, 256> inverse(const std::array<u8, N>& table) {
  std::array<int, 256> inv;
  inv.fill(-1);
  for (size_t i = 0; i < N; ++i) inv[table[i]] = static_cast<int>(i);
  return inv;
}

// Example: 0xAA, 0xAF gives (0xAA << 1 | 1) = 0x155, and 0x155 & 0xAF = 0x05.
u8 from4and4(const u8* p) { return static_cast<u8>(((p[0] << 1) | 1) & p[1]); }

// Swaps the two low bits, so 1 becomes 2 and 2 becomes 1, while 0 and 3 stay as they are.
u8 swap2(u8 x) { return static_cast<u8>(((x & 1) << 1) | ((x >> 1) & 1)); }

}  // namespace

std::array<u8, 64> derivedTranslate62() {
  std::array<u8, 64> table{};
  size_t n = 0;
  // The scan is ascending, so the table comes out sorted and index n is the n-th byte that
  // qualifies.
  for (int v = 0x80; v <= 0xFF; ++v) {
    const u8 b = static_cast<u8>(v);
    if (b == 0xAA || b == 0xD5 || hasAdjacentZeroPairs(b, 1) || !hasAdjacentOnesBelowTop(b)) continue;
    // Counting goes on past 64 so that a derivation that yields too many bytes is caught by the
    // check below.
    if (n < table.size()) table[n] = b;
    ++n;
  }
  return n == 64 ? table : std::array<u8, 64>{};
}

std::array<u8, 32> derivedTranslate53() {
  std::array<u8, 32> table{};
  size_t n = 0;
  // Starting above 0xAA leaves out that byte and every byte below it.
  for (int v = 0xAB; v <= 0xFF; ++v) {
    const u8 b = static_cast<u8>(v);
    if (b == 0xD5 || hasAdjacentZeroPairs(b, 0)) continue;
    if (n < table.size()) table[n] = b;
    ++n;
  }
  return n == 32 ? table : std::array<u8, 32>{};
}

bool decodeData62(const u8* field, Sector& out) {
  // Built on the first call and shared by every later call.
  static const std::array<int, 256> inv = inverse(derivedTranslate62());
  std::array<u8, 342> values{};
  u8 previous = 0;
  // Each disk byte holds its value XORed with the previous one, so a running XOR restores the
  // 6-bit values: the first 86 are auxiliary values carrying the low bits, and the next 256 are
  // each byte's high six bits.
  for (int i = 0; i < 342; ++i) {
    const int v = inv[field[i]];
    if (v < 0) return false;
    previous = static_cast<u8>(previous ^ v);
    values[i] = previous;
  }
  // The byte after the 342 values must equal the final running XOR.
  if (inv[field[342]] != previous || field[343] != 0xDE || field[344] != 0xAA) return false;
  for (int j = 0; j < 256; ++j) {
    // Byte j takes its two low bits, swapped, from auxiliary value j % 86 at shift 2*(j/86): for j
    // = 100 that is bits 2-3 of values[14], with values[186] as its high six bits.
    const u8 aux = values[j % 86];
    const u8 low = static_cast<u8>((aux >> (2 * (j / 86))) & 3);
    out[j] = static_cast<u8>(values[86 + j] << 2 | swap2(low));
  }
  return true;
}

bool decodeData53(const u8* field, Sector& out) {
  static const std::array<int, 256> inv = inverse(derivedTranslate53());
  std::array<u8, 410> values{};
  u8 previous = 0;
  for (int i = 0; i < 410; ++i) {
    const int v = inv[field[i]];
    if (v < 0) return false;
    previous = static_cast<u8>(previous ^ v);
    values[i] = previous;
  }
  if (inv[field[410]] != previous || field[411] != 0xDE || field[412] != 0xAA) return false;
  const u8* secondary = values.data();      // 154 values
  const u8* primary = values.data() + 154;  // 256 values
  // Each of the 51 groups fills five bytes: the first three take their low three bits from the top
  // of s0, s1 and s2, and the last two gather one bit from each. Primary values run backwards, so
  // group 0 uses primary[50], [101], [152], [203] and [254].
  for (int g = 0; g < 51; ++g) {
    const u8 s2 = secondary[1 + g], s1 = secondary[52 + g], s0 = secondary[103 + g];
    const u8 low[5] = {
        static_cast<u8>(s0 >> 2),
        static_cast<u8>(s1 >> 2),
        static_cast<u8>(s2 >> 2),
        static_cast<u8>(((s0 >> 1) & 1) << 2 | ((s1 >> 1) & 1) << 1 | ((s2 >> 1) & 1)),
        static_cast<u8>((s0 & 1) << 2 | (s1 & 1) << 1 | (s2 & 1)),
    };
    for (int k = 0; k < 5; ++k) out[5 * g + k] = static_cast<u8>(primary[k * 51 + 50 - g] << 3 | low[k]);
  }
  // The groups cover bytes 0..254 and secondary values 1..153, so the last byte pairs primary[255]
  // with the one secondary value they skip.
  out[255] = static_cast<u8>(primary[255] << 3 | (secondary[0] & 7));
  return true;
}

std::map<int, FoundSector> decodeTrack(const u8* track, int length, bool thirteenSector) {
  // Two revolutions back to back, so a field that wraps over the end reads whole.
  std::vector<u8> circle(track, track + length);
  circle.insert(circle.end(), track, track + length);
  // Copying 500 bytes from the track requires a length of at least 500.
  circle.insert(circle.end(), track, track + 500);
  const u8 addressMark = thirteenSector ? 0xB5 : 0x96;

  std::map<int, FoundSector> found;
  // Start points span one revolution only, so each field is found once; the copies behind it let
  // reads run past the end.
  for (int i = 0; i < length; ++i) {
    const u8* p = circle.data() + i;
    if (p[0] != 0xD5 || p[1] != 0xAA || p[2] != addressMark) continue;
    FoundSector sector;
    sector.address = {from4and4(p + 3), from4and4(p + 5), from4and4(p + 7)};
    const u8 checksum = from4and4(p + 9);
    if ((sector.address.volume ^ sector.address.track ^ sector.address.sector) != checksum) continue;
    if (p[11] != 0xDE || p[12] != 0xAA) continue;
    // The data prologue follows within a short gap.
    for (int j = 13; j < 13 + 48; ++j) {
      if (p[j] != 0xD5 || p[j + 1] != 0xAA || p[j + 2] != 0xAD) continue;
      const u8* field = p + j + 3;
      const bool ok = thirteenSector ? decodeData53(field, sector.data) : decodeData62(field, sector.data);
      if (ok) {
        // i + j can pass the length even though i is below it, hence the modulo.
        sector.dataOffset = (i + j) % length;
        // A later field with the same sector number overwrites the earlier one.
        found[sector.address.sector] = sector;
      }
      break;
    }
  }
  return found;
}

// Cells shift into a register the way a controller's would, and a byte is complete once its top
// bit is set; the register then clears, so zeros before the next one are dropped, which is how
// sync bytes bring the reader into step. The second pass continues from the register the first
// pass left, and only its bytes are kept. Example: cells 1,0,1,0,1,0,1,0 give 0xAA.
std::vector<u8> nibblesOfCells(const std::vector<u8>& cells) {
  std::vector<u8> out;
  u8 shift = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (u8 cell : cells) {
      shift = static_cast<u8>(shift << 1 | cell);
      if (shift & 0x80) {
        if (pass == 1) out.push_back(shift);
        shift = 0;
      }
    }
  }
  return out;
}

}  // namespace gcrtest
