#pragma once
// The recorders of an AyCapture: a VGM 1.71 file of both chips, each write
// at its 44.1 kHz sample, and a YM5 file of one chip, one frame of
// registers per video frame. Each streams its file, a block at a time, into
// a sink (the front end's file writer) and reads the capture's held writes
// as it goes, so a recording of any length is made in bounded memory: VGM
// reads them twice (first to size the header's fields), YM5 once into a
// spool of one record a frame beside the capture's own, which it then reads
// once for each register of the interleaved layout.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "audio/AyCapture.h"
#include "services/Types.h"

// Takes the next `size` bytes of a recording; false stops the recorder.
using AyFileSink = std::function<bool(const u8* data, size_t size)>;

// Streams the VGM 1.71 file of both chips (the first `chipCount`) into
// `sink`. False when the sink refused a block (`error` left empty: the sink
// knows why) or when the capture's writes could not be read back (`error`
// says why); the sink may then have taken part of the file.
[[nodiscard]] bool streamVgm(const AyCapture& capture, const AyFileSink& sink, std::string& error);

// Streams the YM5 file of one chip (0 or 1; clamped), titled `title`, into
// `sink`; false as for streamVgm.
[[nodiscard]] bool streamYm5(const AyCapture& capture, int chip, const std::string& title,
                             const AyFileSink& sink, std::string& error);

// The whole VGM or YM5 file image in memory; empty when the capture's
// writes could not be read back.
[[nodiscard]] std::vector<u8> writeVgm(const AyCapture& capture);
[[nodiscard]] std::vector<u8> writeYm5(const AyCapture& capture, int chip, const std::string& title);

// Appends a VGM wait of n > 0 samples in the shortest commands.
void vgmWait(std::vector<u8>& out, u64 samples);
