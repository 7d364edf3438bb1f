// Image format detection: probeImageFormat over the input as a whole file,
// under a ".dsk" and a ".po" name, with its MacBinary and 2IMG wrappers.
// Whatever it accepts must lie inside the file and have the size of its
// kind; whatever it refuses carries a "Refused" text; the two names may only
// disagree on the sector order.

#include "FuzzSupport.h"
#include "media/ImageProbe.h"

namespace {

bool sizeFitsKind(ImageKind kind, u64 length) {
  switch (kind) {
    case ImageKind::Woz:
      return length >= 8;
    case ImageKind::DosOrder:
    case ImageKind::ProdosOrder:
    case ImageKind::TwoImgDos:
    case ImageKind::TwoImgProdos:
      return length == sectorImage16Bytes;
    case ImageKind::Nib:
      return length == nibImageBytes;
    case ImageKind::Nib6384:
      return length == nib6384ImageBytes;
    case ImageKind::TwoImgNib:
      return length == nibImageBytes || length == nib6384ImageBytes;
    case ImageKind::Dos13Sector:
      return length == sectorImage13Bytes;
    case ImageKind::None:
      break;
  }
  return false;
}

void checkProbe(const ImageProbe& probe, const std::string& path, u64 size) {
  if (probe.kind == ImageKind::None) {
    FUZZ_CHECK(probe.error.starts_with("Refused " + path + ": "), "a refusal names the file");
    return;
  }
  FUZZ_CHECK(probe.error.empty() && !probe.description.empty(), "an accepted file is described");
  FUZZ_CHECK(probe.payloadOffset <= size && probe.payloadLength <= size - probe.payloadOffset,
             "the payload lies inside the file");
  FUZZ_CHECK(sizeFitsKind(probe.kind, probe.payloadLength), "the payload has the size of its kind");
  if (probe.wrapped) {
    FUZZ_CHECK(probe.wrapperBegin == probe.payloadOffset &&
                   probe.wrapperEnd == probe.payloadOffset + probe.payloadLength,
               "the wrapper surrounds exactly the payload");
  }
}

bool isSectorOrderKind(ImageKind kind) {
  return kind == ImageKind::DosOrder || kind == ImageKind::ProdosOrder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  const std::span<const u8> file(data, size);
  const ImageProbe asDsk = probeImageFormat("fuzz.dsk", file);
  const ImageProbe asPo = probeImageFormat("fuzz.po", file);
  checkProbe(asDsk, "fuzz.dsk", size);
  checkProbe(asPo, "fuzz.po", size);
  FUZZ_CHECK(asDsk.kind == asPo.kind || (isSectorOrderKind(asDsk.kind) && isSectorOrderKind(asPo.kind)),
             "the name only decides the sector order");
  FUZZ_CHECK(asDsk.payloadOffset == asPo.payloadOffset && asDsk.payloadLength == asPo.payloadLength,
             "the name does not move the payload");
  for (const u64 offset : {u64{0}, u64{1024}, u64{2816}, size > 20 ? size - 20 : 0, size}) {
    (void)looksLikeProdosVolumeDirectory(file, offset);
  }
  return 0;
}
