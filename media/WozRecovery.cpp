/*
 * Builds a WOZ 2 image in memory from up to 35 nibble tracks. The header, a 60-byte INFO, the TMAP
 * and the TRKS entry table fill the first three 512-byte blocks, and each non-blank track follows
 * as bit cells padded to whole blocks. nibbleSyncMap decides whether each nibble takes 8 or 10
 * cells, and trackBits packs the nibbles with those widths. The builder fills each entry and the
 * TMAP as it goes, then sets the size fields and writes the CRC-32 of everything after the header
 * last. formatTrackList joins numbers for display.
 */
#include "media/WozRecovery.h"

#include <algorithm>
#include <cstring>

#include "media/DiskImage.h"
#include "media/WozFormat.h"

namespace {

constexpr size_t trackBytes = 6656;
constexpr size_t blockBytes = 512;
constexpr size_t firstTrackOffset = 1536;  // header, INFO, TMAP, TRKS header and 160 entries
constexpr size_t infoAt = 12;
constexpr size_t tmapAt = 80;
constexpr size_t trksAt = 248;
constexpr size_t entriesAt = 256;
constexpr int recoveryTracks = 35;

void putChunkHeader(std::vector<u8>& file, size_t at, const char* id, u64 size) {
  std::memcpy(&file[at], id, 4);
  writeU32LE(&file[at + 4], size);
}

// A track as bit cells packed most significant bit first: each nibble's eight
// bits, then two zero bits for a self-sync nibble.
std::vector<u8> trackBits(const u8* nibbles, u64& bitCount) {
  std::array<u8, trackBytes> widths{};
  nibbleSyncMap(nibbles, widths.data());
  bitCount = 0;
  for (u8 width : widths) bitCount += width;
  std::vector<u8> bytes((bitCount + 7) / 8, 0);
  u64 cell = 0;
  for (size_t i = 0; i < trackBytes; ++i) {
    for (int bit = 7; bit >= 0; --bit, ++cell) {
      if ((nibbles[i] >> bit) & 1) bytes[cell / 8] |= static_cast<u8>(0x80 >> (cell % 8));
    }
    // A 10-cell nibble moves cell two past its eight bits; the vector starts zeroed, so those two
    // cells read as 0.
    cell += widths[i] - 8u;
  }
  return bytes;
}

}  // namespace

// Width 10 goes to every $FF in a run of five or more, counting runs that wrap past the track's
// end. Shorter runs and other nibbles keep 8, and a track of nothing but $FF gets 10 throughout.
void nibbleSyncMap(const u8* track, u8* widths) {
  std::fill(widths, widths + trackBytes, u8{8});
  size_t first = 0;
  while (first < trackBytes && track[first] == 0xFF) ++first;
  if (first == trackBytes) {
    std::fill(widths, widths + trackBytes, u8{10});
    return;
  }
  // Walk once around from just after a nibble that is not $FF, so that a run
  // across the end of the track is seen whole.
  size_t runStart = 0;
  size_t runLength = 0;
  auto closeRun = [&] {
    if (runLength >= 5) {
      for (size_t k = 0; k < runLength; ++k) widths[(runStart + k) % trackBytes] = 10;
    }
    runLength = 0;
  };
  // The walk starts just after the first non-$FF nibble and ends on it, so it never begins inside
  // a run.
  for (size_t step = 1; step <= trackBytes; ++step) {
    const size_t at = (first + step) % trackBytes;
    if (track[at] == 0xFF) {
      if (runLength++ == 0) runStart = at;
    } else {
      closeRun();
    }
  }
  closeRun();
}

std::vector<u8> buildRecoveryWoz(const std::vector<NibbleTrack>& tracks, bool thirteenSector) {
  std::vector<u8> file(firstTrackOffset, 0);
  const u8 magic[8] = {'W', 'O', 'Z', '2', 0xFF, 0x0A, 0x0D, 0x0A};
  std::memcpy(file.data(), magic, sizeof magic);

  putChunkHeader(file, infoAt, "INFO", 60);
  u8* info = &file[infoAt + 8];
  info[0] = 2;  // INFO version
  info[1] = 1;  // 5.25-inch
  std::memcpy(info + 5, "QELP", 4);
  std::fill(info + 9, info + 37, u8{' '});
  info[37] = 1;                            // disk sides
  info[38] = thirteenSector ? 2 : 0;       // boot sector format
  info[39] = DiskImage::defaultBitTiming;  // optimal bit timing, 4 us

  putChunkHeader(file, tmapAt, "TMAP", 160);
  std::fill(&file[tmapAt + 8], &file[tmapAt + 8 + 160], u8{0xFF});
  // Indexed, not pointed into: the file grows below.
  auto tmap = [&file](size_t quarterTrack) -> u8& { return file[tmapAt + 8 + quarterTrack]; };

  u64 largestBlocks = 0;
  u8 written = 0;
  const size_t count = std::min<size_t>(recoveryTracks, tracks.size());
  for (size_t t = 0; t < count; ++t) {
    const NibbleTrack& nibbles = tracks[t];
    // An all-zero track is left out, so its TMAP entries stay $FF.
    if (std::all_of(nibbles.begin(), nibbles.end(), [](u8 n) { return n == 0; })) continue;
    u64 bitCount = 0;
    const std::vector<u8> bits = trackBits(nibbles.data(), bitCount);
    const u64 blocks = (bits.size() + blockBytes - 1) / blockBytes;
    const size_t entry = entriesAt + 8 * static_cast<size_t>(written);
    // The file is always a whole number of blocks here, so the next block is its size over 512;
    // the first track starts at block 3.
    writeU16LE(&file[entry], file.size() / blockBytes);  // starting block
    writeU16LE(&file[entry + 2], blocks);
    writeU32LE(&file[entry + 4], bitCount);
    file.insert(file.end(), bits.begin(), bits.end());
    // Pads to the next block boundary; 2368 bytes, for example, become 2560.
    file.resize(file.size() + (blockBytes - file.size() % blockBytes) % blockBytes, 0);
    largestBlocks = std::max(largestBlocks, blocks);

    // The entry index is the count of tracks written so far, so skipped tracks leave no gap in the
    // entry table. The quarter tracks on either side of a whole track point at it too; track 0 has
    // none below.
    tmap(4 * t) = written;
    if (t != 0) tmap(4 * t - 1) = written;
    tmap(4 * t + 1) = written;
    ++written;
  }

  writeU16LE(&file[infoAt + woz::chunkHeaderBytes + woz::infoLargestTrackAt], largestBlocks);
  putChunkHeader(file, trksAt, "TRKS", file.size() - entriesAt);
  writeU32LE(&file[woz::crcAt], crc32(file.data() + woz::headerBytes, file.size() - woz::headerBytes));
  return file;
}

// Joins the numbers with a comma and a space; an empty list gives an empty string.
std::string formatTrackList(const std::vector<i32>& tracks) {
  std::string text;
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(tracks[i]);
  }
  return text;
}
