#pragma once
// Decodes every track of a loaded sector image with the test's own GCR reader
// and compares each sector with the image file's bytes.

#include <vector>

#include "media/DiskImage.h"

// `file` is the 143,360- or 116,480-byte sector image; `order` its sector
// order (0 DOS 3.3, 1 ProDOS); `volume` the volume the address fields carry.
void expectSectorImageDecodes(const DiskImage& image, const std::vector<u8>& file, int order, u8 volume);
