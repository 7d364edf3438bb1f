// Sector images: loadSectorImageFromBuffer in either 16-sector order (and
// orders that count as DOS 3.3) and in the 13-sector format, then the medium
// in use. Every image that loads must decode back, track by track, into the
// very bytes it was made from.
//
// Input: a file of exactly 143,360 or 116,480 bytes is the image itself, in
// ProDOS order when its first byte is odd, with volume 254. Any other input
// is byte 0: the size (0 or 3: 143,360 bytes; 1: 116,480; 2: the rest as it
// is), byte 1: the order (signed), byte 2: the volume, then a pattern
// repeated to the size.
//
// Decoding a track costs as much as loading the image, so an input checks
// the one track it picks.

#include "FuzzSupport.h"
#include "MountedImage.h"
#include "media/ImageProbe.h"
#include "media/SectorDecoding.h"
#include "services/CountText.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  std::vector<u8> image;
  int order = 0;
  u8 volume = 254;
  if (size == sectorImage16Bytes || size == sectorImage13Bytes) {
    image.assign(data, data + size);
    order = data[0] & 1;
  } else {
    fuzz::Input input(data, size);
    const u8 mode = input.byte() & 3;
    order = static_cast<i8>(input.byte());
    volume = input.byte();
    if (mode == 2) {
      image.assign(input.rest().begin(), input.rest().end());
    } else {
      image = fuzz::tiled(input.rest(), mode == 1 ? sectorImage13Bytes : sectorImage16Bytes);
    }
  }

  DiskImage disk;
  if (!loadSectorImageFromBuffer(disk, image.data(), image.size(), order, volume, "fuzz.dsk")) {
    FUZZ_CHECK(image.size() != sectorImage16Bytes && image.size() != sectorImage13Bytes,
               "both sector-image sizes load");
    FUZZ_CHECK(disk.lastError == "loadSectorImageFromBuffer: expected 143,360 or 116,480 bytes, got " +
                                     groupedDigits(image.size()),
               "a wrong size is refused with its size");
    return 0;
  }

  const bool thirteen = image.size() == sectorImage13Bytes;
  FUZZ_CHECK(disk.sectorsPerTrack == (thirteen ? 13 : 16), "the format sets the sectors per track");
  const u64 choice = fuzz::hashOf(data, std::min<size_t>(size, 64)) ^ size;
  const size_t trackBytes = image.size() / DiskImage::trackCount;
  SectorImageRebuild rebuild(thirteen, order);
  const int track = static_cast<int>(choice % DiskImage::trackCount);
  rebuild.decodeTrackIntoImage(track, disk.trackNibbles(track));
  FUZZ_CHECK(rebuild.failedTracks.empty(), "an encoded track decodes whole");
  const auto at = static_cast<ptrdiff_t>(static_cast<size_t>(track) * trackBytes);
  FUZZ_CHECK(std::equal(image.begin() + at, image.begin() + at + static_cast<ptrdiff_t>(trackBytes),
                        rebuild.imageBuffer.begin() + at),
             "a track decodes into the sectors it was made from");

  fuzz::exerciseMountedImage(disk, choice);
  return 0;
}
