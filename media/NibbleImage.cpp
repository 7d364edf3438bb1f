// Nibble images: each track stored as the bytes the controller reads, in the
// 6,656-byte layout or the shorter 6,384-byte one.

#include <algorithm>

#include "media/DiskImage.h"
#include "services/CountText.h"

namespace {

// Whether track 0's first address prologue is the 13-sector one (D5 AA B5)
// rather than the 16-sector one (D5 AA 96). The scan does not wrap.
bool firstPrologueIs13Sector(const u8* track) {
  for (int i = 0; i <= DiskImage::nibblesPerTrack - 3; ++i) {
    if (track[i] != 0xD5 || track[i + 1] != 0xAA) continue;
    if (track[i + 2] == 0xB5) return true;
    if (track[i + 2] == 0x96) return false;
  }
  return false;
}

}  // namespace

bool loadNibFromBuffer(DiskImage& image, const u8* data, u64 length, int nibblesPerTrack,
                       const std::string& path) {
  if (nibblesPerTrack < 1 || nibblesPerTrack > DiskImage::nibblesPerTrack) {
    image.lastError = "loadNibFromBuffer: invalid nibblesPerTrack=" + std::to_string(nibblesPerTrack);
    image.mounted = false;
    return false;
  }
  const u64 expected = static_cast<u64>(DiskImage::trackCount) * static_cast<u64>(nibblesPerTrack);
  if (length != expected) {
    image.lastError =
        "loadNibFromBuffer: expected " + counted(expected, "byte") + ", got " + groupedDigits(length);
    image.mounted = false;
    return false;
  }

  for (int t = 0; t < DiskImage::trackCount; ++t) {
    u8* track = image.trackNibbles(t);
    const u8* source = data + static_cast<u64>(t) * static_cast<u64>(nibblesPerTrack);
    std::copy(source, source + nibblesPerTrack, track);
    std::fill(track + nibblesPerTrack, track + DiskImage::nibblesPerTrack, 0xFF);
  }
  image.sectorsPerTrack = firstPrologueIs13Sector(image.trackNibbles(0)) ? 13 : 16;

  image.markLoaded(path);
  image.isNib = true;
  image.isCNib2 = nibblesPerTrack == 6384;
  image.sectorOrder = 0;
  return true;
}
