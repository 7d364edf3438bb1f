#pragma once
// Reading nibble tracks back into sectors at save time, the way a disk
// operating system's read routine does: find each address field, check it,
// decode the data field that follows, and place the sector in the image. A
// sector image can only take a track back when every one of its sectors
// decodes; the commit refuses the save otherwise.
//
// Also the MacBinary header update for payloads whose length changes.

#include <array>
#include <vector>

#include "services/Types.h"

inline constexpr int trackNibbleBytes = 6656;  // one nibble track, read as a circle
inline constexpr u32 fullSectorMask16 = 0xFFFF;
inline constexpr u32 fullSectorMask13 = 0x1FFF;

// Decodes one 16-sector (6-and-2) or 13-sector (5-and-3) track of
// trackNibbleBytes nibbles. Sectors go to `out` at 256 x their physical
// number (16 x 256 bytes); `foundMask`, when given, gets bit s for each
// physical sector s decoded. True when at least one sector was decoded. The
// scan covers two revolutions, so fields across the end of the track count.
bool decodeTrack16(const u8* nibbles, int track, u8* out, u32* foundMask);
bool decodeTrack13(const u8* nibbles, int track, u8* out, u32* foundMask);

// A sector image being rebuilt from nibble tracks during one commit.
struct SectorImageRebuild {
  std::vector<u8> imageBuffer;              // the whole image, zero-filled at first
  bool thirteenSector = false;              // 35 x 13 sectors, else 35 x 16
  int sectorsPerTrack = 16;                 // 16 or 13
  u32 fullMask = fullSectorMask16;          // foundMask of a complete track
  std::array<i32, 16> physicalToLogical{};  // 16-sector file order (DOS 3.3 or ProDOS)
  std::vector<i32> failedTracks;            // modified tracks that did not decode whole
  int decodedTracks = 0;                    // tracks placed into the image

  SectorImageRebuild(bool thirteenSector, int sectorOrder);
  // Decodes `nibbles` and places the whole track into the image, or lists the
  // track as failed when any sector is missing.
  void decodeTrackIntoImage(int track, const u8* nibbles);
};

// CRC-16/XMODEM of bytes 0-123 of a MacBinary header (at least 124 bytes).
u16 macBinaryHeaderCrc(const u8* header);

// Brings a 128-byte MacBinary header up to date for a data fork of `length`
// bytes: the length field, the CRC (only when it was right before), and the
// padding at the front of `trailer` so that what follows the data fork still
// starts on a 128-byte boundary. Anything else is left alone.
void updateMacBinaryDataLength(std::vector<u8>& header, std::vector<u8>& trailer, u64 length);
