#pragma once
// Foreign images: ShrinkIt (NuFX) archives, DiskCopy 4.2 images and A2R
// flux captures, which the drives cannot mount as they are. The name tests
// decide whether a disk argument (or an unpacked archive member) must be
// converted; the converter turns such a file's bytes into mountable images,
// all in memory:
//
//   ShrinkIt archive  each archived disk as ".po" (".hdv" above 800K), in
//                     archive order, then, when the archive holds files, one
//                     new ProDOS data volume holding them in their folders
//                     (280 blocks, or the next size that holds them)
//   A2R capture       one WOZ 2 image of one-revolution flux tracks (".woz")
//   DiskCopy 4.2      its data bytes unchanged (".po")
//
// The content decides the kind; the name's extension only picks the error
// when nothing is recognised. The disk-argument resolution writes the
// outputs into the media cache, mounts the first and adds the description.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/NamedBytes.h"
#include "services/Types.h"

// The text from the last '.' to the end, lower-cased byte by byte, when
// that '.' lies after the last '/' or '\'; otherwise empty.
std::string lowerExtension(std::string_view name);

// The extension is one of ".shk", ".sdk", ".bxy", ".sea", ".dc", ".dc42", ".a2r".
bool isConvertibleName(std::string_view name);

// isConvertibleName, or an ".image" name whose first bytes (`prefix`) hold
// a plausible DiskCopy 4.2 header: at least 84 bytes, byte 82 = 1, byte
// 83 = 0, a name length (byte 0) of at most 63 and a big-endian data size
// at offset 64 of 409,600, 737,280, 819,200 or 1,474,560.
bool isConvertibleFile(std::string_view name, std::span<const u8> prefix);

// The part after the last '/' or '\', cut before its last '.' unless that
// is its first character; "DISK" when nothing is left.
std::string baseNameOrDisk(std::string_view name);

// A name safe on any host: bytes outside 0x20..0x7E and / \ : * ? " < > |
// become '_', trailing '.' and ' ' go; "DISK" when nothing is left.
std::string sanitiseOutputName(std::string_view name);

// A ProDOS name: letters and digits upper-cased (high bits cleared first),
// every run of other bytes one '.' (none at the start), trailing '.' removed,
// "A" in front unless it begins with a letter, at most 15 characters.
std::string toProdosName(std::string_view text);

class ForeignImageConverter {
 public:
  static constexpr u64 nufxExpansionLimit = 67'108'864;  // what one archive may expand to
  static constexpr size_t largestPoImage = 819'200;      // larger images are named ".hdv"

  // Converts the whole file `bytes` (named `sourceName`, a leading folder
  // allowed) into one or more images in `outputs`, with one line for the
  // user in `description`. On failure only `error` counts.
  [[nodiscard]] static bool convert(const std::string& sourceName, std::span<const u8> bytes,
                                    std::vector<NamedBytes>& outputs, std::string& description,
                                    std::string& error);
};
