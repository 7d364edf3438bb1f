// Nibble images: loadNibFromBuffer with both track lengths (and any other,
// which it must refuse), then the medium in use. What loads must hold the
// file's nibbles at their places, padded with $FF.
//
// Input: a file of exactly 232,960 or 223,440 bytes is the image itself.
// Any other input is byte 0: the track length (0: 6,656 nibbles; 1: 6,384;
// 2 and 3: bytes 1-2 as a signed number), then a pattern repeated to 35
// tracks of that length; with 3, or a length outside 1-6,656, the rest is
// taken as it is.

#include "FuzzSupport.h"
#include "MountedImage.h"
#include "media/ImageProbe.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  std::vector<u8> image;
  int perTrack = DiskImage::nibblesPerTrack;
  if (size == nibImageBytes || size == nib6384ImageBytes) {
    image.assign(data, data + size);
    perTrack = static_cast<int>(size / DiskImage::trackCount);
  } else {
    fuzz::Input input(data, size);
    const u8 mode = input.byte() & 3;
    perTrack = mode == 0 ? DiskImage::nibblesPerTrack : mode == 1 ? 6384 : static_cast<i16>(input.word());
    if (mode == 3 || perTrack < 1 || perTrack > DiskImage::nibblesPerTrack) {
      image.assign(input.rest().begin(), input.rest().end());
    } else {
      image = fuzz::tiled(input.rest(), static_cast<size_t>(perTrack) * DiskImage::trackCount);
    }
  }

  DiskImage disk;
  if (!loadNibFromBuffer(disk, image.data(), image.size(), perTrack, "fuzz.nib")) {
    FUZZ_CHECK(perTrack < 1 || perTrack > DiskImage::nibblesPerTrack ||
                   image.size() != static_cast<size_t>(perTrack) * DiskImage::trackCount,
               "a whole image of a valid track length loads");
    FUZZ_CHECK(disk.lastError.starts_with("loadNibFromBuffer: "), "a refusal says why");
    return 0;
  }

  for (int t = 0; t < DiskImage::trackCount; ++t) {
    const u8* nibbles = disk.trackNibbles(t);
    const u8* file = image.data() + static_cast<size_t>(t) * static_cast<size_t>(perTrack);
    FUZZ_CHECK(std::equal(file, file + perTrack, nibbles) &&
                   std::all_of(nibbles + perTrack, nibbles + DiskImage::nibblesPerTrack,
                               [](u8 n) { return n == 0xFF; }),
               "each track holds the file's nibbles, padded with $FF");
  }
  FUZZ_CHECK(disk.isNib && disk.isCNib2 == (perTrack == 6384), "the layout is recorded");

  fuzz::exerciseMountedImage(disk, fuzz::hashOf(data, std::min<size_t>(size, 64)) ^ size);
  return 0;
}
