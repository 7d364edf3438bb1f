#pragma once
// Deciding what a 5.25-inch image file holds: by its wrappers (MacBinary,
// 2IMG), its magic (WOZ) and its size, with the name and the contents
// consulted only for the sector order of a 140 KiB image.

#include <span>
#include <string>

#include "services/Types.h"

enum class ImageKind : i32 {
  None = 0,          // refused
  Woz = 1,           // WOZ 1 or WOZ 2 file
  DosOrder = 2,      // 143,360-byte 16-sector image, DOS 3.3 order
  ProdosOrder = 3,   // 143,360-byte 16-sector image, ProDOS order
  Nib = 4,           // 232,960-byte nibble image (35 x 6,656)
  Nib6384 = 5,       // 223,440-byte nibble image (35 x 6,384)
  TwoImgDos = 6,     // 2IMG format 0: 143,360 bytes in DOS 3.3 order
  TwoImgProdos = 7,  // 2IMG format 1: 143,360 bytes in ProDOS order
  TwoImgNib = 8,     // 2IMG format 2: a nibble image of either size
  Dos13Sector = 9,   // 116,480-byte 13-sector image (35 x 13 x 256)
};

struct ImageProbe {
  ImageKind kind = ImageKind::None;  // what the payload is
  u64 payloadOffset = 0;             // file offset of the payload
  u64 payloadLength = 0;             // payload bytes
  i32 prodosOrder = 0;               // 1: a 16-sector sector image in ProDOS order
  u8 volume = 254;                   // volume number for a sector image's address fields
  bool writeProtected = false;       // the wrapper marks the image locked
  bool wrapped = false;              // a wrapper surrounds the payload
  u64 wrapperBegin = 0;              // start of the payload region in the file
  u64 wrapperEnd = 0;                // end of that region (exclusive)
  std::string description;           // for the "Loaded" line
  std::string error;                 // refusal text when kind is None
};

// Image sizes the system understands.
inline constexpr u64 sectorImage16Bytes = 143360;
inline constexpr u64 sectorImage13Bytes = 116480;
inline constexpr u64 nibImageBytes = 232960;
inline constexpr u64 nib6384ImageBytes = 223440;

// Classifies the bytes of a whole file; `path` serves the texts and, for the
// sector order only, its ".po" ending. Never reads the file system.
ImageProbe probeImageFormat(const std::string& path, std::span<const u8> file);

// True when the 20 bytes at `offset` look like the first block of a ProDOS
// volume directory (no previous block, a sane next block, a volume header
// with a legal name).
bool looksLikeProdosVolumeDirectory(std::span<const u8> bytes, u64 offset);
