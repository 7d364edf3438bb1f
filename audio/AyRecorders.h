#pragma once
// The recorders of an AyCapture: a VGM 1.71 file of both chips, each write
// at its 44.1 kHz sample, and a YM5 file of one chip, one frame of
// registers per video frame. Both return the whole file image; the front
// end writes it atomically.

#include <string>
#include <vector>

#include "audio/AyCapture.h"
#include "services/Types.h"

// The VGM 1.71 file image of both chips (the first `chipCount`).
[[nodiscard]] std::vector<u8> writeVgm(const AyCapture& capture);

// The YM5 file image of one chip (0 or 1; clamped), titled `title`.
[[nodiscard]] std::vector<u8> writeYm5(const AyCapture& capture, int chip, const std::string& title);

// Appends a VGM wait of n > 0 samples in the shortest commands.
void vgmWait(std::vector<u8>& out, u64 samples);
