#pragma once
// Foreign images: ShrinkIt (NuFX) archives, DiskCopy 4.2 images and A2R
// flux captures, which the drives cannot mount as they are. The name tests
// decide whether a disk argument (or an unpacked archive member) must be
// converted; the converter turns such a file's bytes into mountable images.
//
// The converter is a seam: until it is built, ForeignImageConverterPending.cpp
// refuses every file with "not built yet (conversions)". Building it means
// adding its implementation and deleting that file; the disk-argument
// resolution already writes its outputs into the media cache, mounts the
// first and adds its description.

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

class ForeignImageConverter {
 public:
  // Converts the whole file `bytes` (named `sourceName`, a leading folder
  // allowed) into one or more images in `outputs`, with one line for the
  // user in `description`. On failure only `error` counts.
  [[nodiscard]] static bool convert(const std::string& sourceName, std::span<const u8> bytes,
                                    std::vector<NamedBytes>& outputs, std::string& description,
                                    std::string& error);
};
