#pragma once
// Capture files for the tests, in the published WOZ 2 and MOOF chunk
// layouts: a builder of small captures, and a reader that turns a capture's
// TRKS tracks (bit tracks, or flux tracks named by a FLUX chunk) into what a
// loader hands the medium: bit cells and flux lists per track slot, a
// transition at cell i lying at i x the INFO bit timing, and a flux track's
// cells built by the medium's own rule (storage35/FluxCells.h).

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "services/Types.h"
#include "storage35/Disk35Image.h"

namespace qelp::test {

using Bytes = std::vector<u8>;

// One TRKS entry's data: bit cells (one byte 0/1 each), or flux bytes.
struct CaptureTrack {
  Bytes cells;
  Bytes fluxBytes;  // a flux track when not empty
};

struct CapturePlan {
  bool moof = false;  // MOOF layout, else WOZ 2
  u8 infoVersion = 2;
  u32 infoSize = 60;
  u8 diskType = 2;    // WOZ 2: 2 = 3.5-inch; MOOF: 1 SSDD, 2 DSDD, 3 DSHD MFM
  u8 sides = 2;       // WOZ 2 INFO byte 37
  u8 bitTiming = 16;  // 125 ns ticks per cell
  std::array<u8, 160> tmap = emptyMap();
  std::array<u8, 160> fluxMap = emptyMap();  // a FLUX chunk is written when any entry is set
  std::vector<CaptureTrack> tracks;          // TRKS entries 0, 1, ...
  std::vector<std::pair<std::string, Bytes>> chunksBeforeTrks;  // after TMAP
  std::vector<std::pair<std::string, Bytes>> chunksAfterTrks;   // e.g. META, WRIT
  static std::array<u8, 160> emptyMap() {
    std::array<u8, 160> map;
    map.fill(0xFF);
    return map;
  }
};

// A complete capture with a valid CRC-32; track data starts on a block
// boundary after the 1,280-byte TRKS table.
Bytes buildCapture(const CapturePlan& plan);

// Offset of the data of the last chunk `id`, 0 when absent; its size in `size`.
u64 findChunk(const Bytes& file, const char* id, u64* size = nullptr);
u16 getU16(const Bytes& b, u64 at);
u32 getU32(const Bytes& b, u64 at);
void putU16(Bytes& b, u64 at, u32 value);
void putU32(Bytes& b, u64 at, u32 value);
// Stores the CRC-32 of bytes 12 on at bytes 8-11.
void refreshCrc(Bytes& file);

// The transitions of a flux track's bytes, in ticks from the first one
// (which is at 0), and the revolution (the sum of all intervals).
std::vector<u32> transitionsOfFluxBytes(const Bytes& bytes, u32& revolution);

// A WOZ 2 (disk type 2) or MOOF capture as a loader would mount it, from
// `path` when `file` is empty. False with the reason when it is not one.
bool readCapture(const Bytes& file, const std::string& path, Disk35Image::LoadedDisk& out,
                 std::string& error);
// Reads the file at `path` and mounts it.
bool mountCaptureFile(Disk35Image& disk, const std::string& path, std::string& error);

// A plain block image (a 2IMG's 64-byte header kept as header bytes).
bool mountBlockImageFile(Disk35Image& disk, const std::string& path, std::string& error);

// The cells of a track slot given as packed bits, most significant first.
Bytes cellsOfBits(const u8* bits, u64 bitCount);

}  // namespace qelp::test
