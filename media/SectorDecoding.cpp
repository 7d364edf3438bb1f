#include "media/SectorDecoding.h"

#include <algorithm>

#include "media/GcrEncoding.h"

namespace {

constexpr int scanLength = 2 * trackNibbleBytes;  // two revolutions
constexpr int addressFieldSkip = 14;              // prologue, four 4-and-4 pairs, epilogue
constexpr int values62 = 342;
constexpr int values53 = 410;
constexpr u64 sectorBytes = 256;

// One sector format: its address mark, data-field size and value decoder.
struct TrackFormat {
  u8 addressMark;                     // third prologue byte of an address field
  int sectors;                        // sectors per track
  int values;                         // data values before the checksum
  int fieldSkip;                      // bytes from the data prologue to past its epilogue
  const std::array<u8, 256>* decode;  // disk byte -> value, $FF invalid
};

constexpr TrackFormat format16{0x96, 16, values62, dataField62Bytes, &decode62};
constexpr TrackFormat format13{0xB5, 13, values53, dataField53Bytes, &decode53};

class TrackReader {
 public:
  explicit TrackReader(const u8* nibbles) : nibbles(nibbles) {}
  u8 at(int position) const { return nibbles[position % trackNibbleBytes]; }
  // One 4-and-4 byte: the odd bits, then the even bits.
  u8 fourAndFour(int position) const {
    return static_cast<u8>(((at(position) << 1) & 0xAA) | (at(position + 1) & 0x55));
  }

 private:
  const u8* nibbles;
};

// The running XOR of a data field's values, x[0..count-1], checked against
// the checksum value that follows them. False on an invalid byte or a
// checksum mismatch.
bool readDataValues(const TrackReader& reader, int first, const TrackFormat& format, u8* x) {
  u8 running = 0;
  for (int i = 0; i < format.values; ++i) {
    const u8 value = (*format.decode)[reader.at(first + i)];
    if (value == 0xFF) return false;
    running ^= value;
    x[i] = running;
  }
  const u8 checksum = (*format.decode)[reader.at(first + format.values)];
  return checksum != 0xFF && checksum == running;
}

void placeSector62(const u8* x, u8* out) {
  for (int k = 0; k < 256; ++k) {
    const int shift = k < 86 ? 0 : k < 172 ? 2 : 4;
    const u8 low = static_cast<u8>((x[k % 86] >> shift) & 3);
    // The two low bits travel swapped.
    out[k] = static_cast<u8>((x[86 + k] << 2) | ((low & 1) << 1) | (low >> 1));
  }
}

// The inverse of the 5-and-3 encoder: x[0] and x[1..153] hold the low bits
// (three values per five-byte group), x[154..409] the high five bits.
void placeSector53(const u8* x, u8* out) {
  auto bit = [](u8 value, int n) { return (value >> n) & 1; };
  for (int j = 0; j <= 50; ++j) {
    const u8 t = x[103 + j];
    const u8 m = x[52 + j];
    const u8 o = x[1 + j];
    u8* group = out + 5 * j;
    group[0] = static_cast<u8>((x[204 - j] << 3) | ((t >> 2) & 7));
    group[1] = static_cast<u8>((x[255 - j] << 3) | ((m >> 2) & 7));
    group[2] = static_cast<u8>((x[306 - j] << 3) | ((o >> 2) & 7));
    group[3] = static_cast<u8>((x[357 - j] << 3) | bit(t, 1) << 2 | bit(m, 1) << 1 | bit(o, 1));
    group[4] = static_cast<u8>((x[408 - j] << 3) | bit(t, 0) << 2 | bit(m, 0) << 1 | bit(o, 0));
  }
  out[255] = static_cast<u8>((x[409] << 3) | (x[0] & 7));
}

bool decodeTrack(const u8* nibbles, int track, u8* out, u32* foundMask, const TrackFormat& format) {
  if (foundMask) *foundMask = 0;
  const TrackReader reader(nibbles);
  u32 found = 0;
  int current = -1;                   // sector of the last good address field; -1 none
  std::array<u8, values53> values{};  // running XOR of the data values; the larger format fits both
  for (int p = 0; p < scanLength;) {
    if (reader.at(p) != 0xD5 || reader.at(p + 1) != 0xAA) {
      ++p;
      continue;
    }
    const u8 mark = reader.at(p + 2);
    if (mark == format.addressMark) {
      const u8 volume = reader.fourAndFour(p + 3);
      const u8 fieldTrack = reader.fourAndFour(p + 5);
      const u8 sector = reader.fourAndFour(p + 7);
      const u8 checksum = reader.fourAndFour(p + 9);
      const bool good = checksum == (volume ^ fieldTrack ^ sector) && fieldTrack == track;
      current = good ? sector : -1;
      p += addressFieldSkip;
      continue;
    }
    if (mark == 0xAD && current >= 0 && current < format.sectors) {
      if (readDataValues(reader, p + 3, format, values.data())) {
        u8* sectorOut = out + static_cast<u64>(current) * sectorBytes;
        if (format.values == values62) {
          placeSector62(values.data(), sectorOut);
        } else {
          placeSector53(values.data(), sectorOut);
        }
        found |= 1u << current;
      }
      current = -1;
      p += format.fieldSkip;
      continue;
    }
    ++p;
  }
  if (foundMask) *foundMask = found;
  return found != 0;
}

}  // namespace

bool decodeTrack16(const u8* nibbles, int track, u8* out, u32* foundMask) {
  return decodeTrack(nibbles, track, out, foundMask, format16);
}

bool decodeTrack13(const u8* nibbles, int track, u8* out, u32* foundMask) {
  return decodeTrack(nibbles, track, out, foundMask, format13);
}

SectorImageRebuild::SectorImageRebuild(bool thirteen, int sectorOrder)
    : imageBuffer(35 * (thirteen ? 13 : 16) * sectorBytes, 0),
      thirteenSector(thirteen),
      sectorsPerTrack(thirteen ? 13 : 16),
      fullMask(thirteen ? fullSectorMask13 : fullSectorMask16),
      physicalToLogical(sectorOrderTable(sectorOrder)) {}

void SectorImageRebuild::decodeTrackIntoImage(int track, const u8* nibbles) {
  std::array<u8, 16 * sectorBytes> sectors{};
  u32 found = 0;
  if (thirteenSector) {
    decodeTrack13(nibbles, track, sectors.data(), &found);
  } else {
    decodeTrack16(nibbles, track, sectors.data(), &found);
  }
  if (found != fullMask) {
    failedTracks.push_back(track);
    return;
  }
  for (int s = 0; s < sectorsPerTrack; ++s) {
    const int position = thirteenSector ? s : physicalToLogical[static_cast<size_t>(s)];
    const u64 offset =
        (static_cast<u64>(track) * static_cast<u64>(sectorsPerTrack) + static_cast<u64>(position)) *
        sectorBytes;
    std::copy_n(sectors.data() + static_cast<u64>(s) * sectorBytes, sectorBytes, imageBuffer.data() + offset);
  }
  ++decodedTracks;
}

u16 macBinaryHeaderCrc(const u8* header) {
  u16 crc = 0;
  for (int i = 0; i < 124; ++i) {
    crc = static_cast<u16>(crc ^ (header[i] << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<u16>((crc << 1) ^ 0x1021) : static_cast<u16>(crc << 1);
    }
  }
  return crc;
}

void updateMacBinaryDataLength(std::vector<u8>& header, std::vector<u8>& trailer, u64 length) {
  constexpr size_t headerBytes = 128;
  constexpr size_t lengthAt = 83;
  constexpr size_t crcAt = 124;
  if (header.size() != headerBytes || header[0] != 0) return;
  const u64 oldLength = u64{header[lengthAt]} << 24 | u64{header[lengthAt + 1]} << 16 |
                        u64{header[lengthAt + 2]} << 8 | header[lengthAt + 3];
  if (oldLength == length) return;
  const bool crcWasRight = macBinaryHeaderCrc(header.data()) == (header[crcAt] << 8 | header[crcAt + 1]);
  for (int i = 0; i < 4; ++i)
    header[lengthAt + static_cast<size_t>(i)] = static_cast<u8>(length >> (24 - 8 * i));
  if (crcWasRight) {
    const u16 crc = macBinaryHeaderCrc(header.data());
    header[crcAt] = static_cast<u8>(crc >> 8);
    header[crcAt + 1] = static_cast<u8>(crc);
  }
  // The data fork is padded to a multiple of 128 bytes.
  auto padding = [](u64 forkLength) { return static_cast<size_t>((128 - forkLength % 128) % 128); };
  const size_t oldPadding = std::min(padding(oldLength), trailer.size());
  trailer.erase(trailer.begin(), trailer.begin() + static_cast<std::ptrdiff_t>(oldPadding));
  trailer.insert(trailer.begin(), padding(length), u8{0});
}
