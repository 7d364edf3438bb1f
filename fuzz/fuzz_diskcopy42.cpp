// DiskCopy 4.2 images. A real image is at least 409,684 bytes, far beyond
// what a mutated input reaches, so the input is the 84-byte header followed
// by a pattern: when the header names one of the four data sizes, the
// image is built at the size the header states (data and tags tiled from
// the pattern), and with the low bit of the last byte set its checksums are
// made right, so that both checks and the success are reached. Otherwise the
// input is taken as it is.
//
// Beyond not crashing: a success is exactly the data area and passed the
// recognition test; a failure is one of the three messages.

#include <span>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "acquire/DiskCopy42.h"
#include "core/ByteStream.h"

namespace {

constexpr u32 dataSizes[] = {409'600, 737'280, 819'200, 1'474'560};

std::vector<u8> imageFrom(const u8* data, size_t size) {
  std::vector<u8> image(data, data + size);
  if (size < DiskCopy42::headerBytes + 1) return image;
  const u32 dataSize = readU32BE(data + 64);
  const u32 tagSize = readU32BE(data + 68);
  bool known = false;
  for (const u32 s : dataSizes) known |= s == dataSize;
  if (!known || tagSize > dataSize) return image;
  const std::span<const u8> pattern(data + DiskCopy42::headerBytes, size - DiskCopy42::headerBytes);
  image.assign(data, data + DiskCopy42::headerBytes);
  const std::vector<u8> body = fuzz::tiled(pattern, size_t{dataSize} + tagSize);
  image.insert(image.end(), body.begin(), body.end());
  if (data[size - 1] & 1) {
    const u8* area = image.data() + DiskCopy42::headerBytes;
    const u32 dataSum = DiskCopy42::checksum(area, dataSize);
    const u32 tagSum = tagSize > 12 ? DiskCopy42::checksum(area + dataSize + 12, tagSize - 12) : 0;
    for (int k = 0; k < 4; ++k) {
      image[72 + k] = static_cast<u8>(dataSum >> (24 - 8 * k));
      image[76 + k] = static_cast<u8>(tagSum >> (24 - 8 * k));
    }
  }
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  const std::vector<u8> image = imageFrom(data, size);
  std::vector<u8> extracted;
  std::string error;
  const std::string name = DiskCopy42::volumeName(image);
  FUZZ_CHECK(name.size() <= 63, "a disk name has at most 63 bytes");
  if (DiskCopy42::extract(image, extracted, error)) {
    FUZZ_CHECK(DiskCopy42::probe(image), "an extracted image is a DiskCopy 4.2 image");
    FUZZ_CHECK(extracted.size() == readU32BE(image.data() + 64), "the data has the header's size");
    FUZZ_CHECK(std::equal(extracted.begin(), extracted.end(), image.begin() + DiskCopy42::headerBytes),
               "the data comes out unchanged");
    return 0;
  }
  FUZZ_CHECK(extracted.empty(), "a refused image gives no data");
  FUZZ_CHECK(error == "not a DiskCopy 4.2 image" ||
                 error == "the DiskCopy image's sectors fail their checksum" ||
                 error == "the DiskCopy image's tags fail their checksum",
             "a refusal is one of the three messages");
  FUZZ_CHECK((error == "not a DiskCopy 4.2 image") == !DiskCopy42::probe(image),
             "recognition decides the first");
  return 0;
}
