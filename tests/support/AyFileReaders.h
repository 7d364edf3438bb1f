/*
 * Each reader takes a whole file as bytes and returns a struct whose ok is true only when the
 * entire file parsed. Otherwise error gives the reason, and the fields read before the failure
 * stay filled. readVgm walks the command stream from the header's data offset and adds every wait
 * into the sample of the writes that follow. readYm5 reads big-endian header fields and three
 * strings, then de-interleaves the register data. le32, be32 and be16 do no bounds checks, so the
 * readers check the size first.
 */
#pragma once
// Readers of the two published AY recording formats, written from their
// documents for the tests (not from the writers under test): a VGM 1.71
// reader for the AY-3-8910 commands and waits, and a YM5 reader for an
// uncompressed, interleaved file.

#include <cstdint>
#include <string>
#include <vector>

namespace qelp::test {

struct VgmAyWrite {
  uint64_t sample = 0;  // 44.1 kHz samples from the start of the data
  int chip = 0;         // 0 or 1 (bit 7 of the register byte)
  int reg = 0;          // 0-15
  int value = 0;
};

struct VgmFile {
  bool ok = false;
  std::string error;
  uint32_t eofOffset = 0;     // $04
  uint32_t version = 0;       // $08
  uint32_t totalSamples = 0;  // $18
  uint32_t dataStart = 0;     // $34 + the relative offset stored there
  uint32_t ayClock = 0;       // $74
  int ayType = 0;             // $78
  int ayFlags = 0;            // $79
  // The total of all waits when the end command was reached.
  uint64_t samplesWaited = 0;
  std::vector<VgmAyWrite> writes;
};

inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

inline VgmFile readVgm(const std::vector<uint8_t>& b) {
  VgmFile f;
  // 0x80 bytes cover every header field read here, the last at 0x79.
  if (b.size() < 0x80 || std::string(b.begin(), b.begin() + 4) != "Vgm ") {
    f.error = "not a VGM file";
    return f;
  }
  f.eofOffset = le32(b, 0x04);
  f.version = le32(b, 0x08);
  f.totalSamples = le32(b, 0x18);
  // The offset is relative to its own position: a stored 0x0C puts the data at 0x40.
  f.dataStart = 0x34 + le32(b, 0x34);
  f.ayClock = le32(b, 0x74);
  f.ayType = b[0x78];
  f.ayFlags = b[0x79];
  size_t at = f.dataStart;
  uint64_t sample = 0;
  while (at < b.size()) {
    const uint8_t command = b[at];
    if (command == 0x66) {
      f.samplesWaited = sample;
      // The end command must be the last byte. Trailing bytes fail the file, though the writes
      // found so far are kept.
      f.ok = at + 1 == b.size();
      if (!f.ok) f.error = "bytes after the end command";
      return f;
    }
    // A write or wait cut short by the end of the file falls through to "unexpected command".
    if (command == 0xA0 && at + 2 < b.size()) {
      // Bit 7 of the register byte selects the chip, and the low seven bits are the register.
      f.writes.push_back({sample, b[at + 1] >> 7, b[at + 1] & 0x7F, b[at + 2]});
      at += 3;
    } else if (command == 0x61 && at + 2 < b.size()) {
      sample += uint64_t{b[at + 1]} | uint64_t{b[at + 2]} << 8;
      at += 3;
    } else if (command == 0x62) {
      // 735 and 882 samples are one frame at 60 Hz and at 50 Hz, at 44100 samples a second.
      sample += 735;
      ++at;
    } else if (command == 0x63) {
      sample += 882;
      ++at;
    } else if ((command & 0xF0) == 0x70) {
      // 0x70 to 0x7F wait 1 to 16 samples.
      sample += (command & 0x0F) + 1u;
      ++at;
    } else {
      f.error = "unexpected command " + std::to_string(command);
      return f;
    }
  }
  f.error = "no end command";
  return f;
}

struct YmFile {
  bool ok = false;
  std::string error;
  uint32_t frames = 0;
  uint32_t attributes = 0;
  uint16_t digidrums = 0;
  uint32_t clock = 0;
  uint16_t playerRate = 0;
  uint32_t loopFrame = 0;
  std::string title, author, comment;
  std::vector<std::vector<uint8_t>> registers;  // [frame][0..15]
};

inline uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline uint16_t be16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

inline YmFile readYm5(const std::vector<uint8_t>& b) {
  YmFile f;
  if (b.size() < 34 || std::string(b.begin(), b.begin() + 12) != "YM5!LeOnArD!") {
    f.error = "not a YM5 file";
    return f;
  }
  f.frames = be32(b, 12);
  f.attributes = be32(b, 16);
  f.digidrums = be16(b, 20);
  f.clock = be32(b, 22);
  f.playerRate = be16(b, 26);
  f.loopFrame = be32(b, 28);
  // Skips the number of bytes given by the 16-bit field at 32, which the header check's 34 bytes
  // include.
  size_t at = 34 + be16(b, 32);
  auto text = [&](std::string& out) {
    while (at < b.size() && b[at] != 0) out.push_back(static_cast<char>(b[at++]));
    // Steps past the terminating zero. A string without one leaves at past the end, which fails
    // the size check.
    ++at;
  };
  text(f.title);
  text(f.author);
  text(f.comment);
  const size_t data = static_cast<size_t>(f.frames) * 16;
  // The file must be exactly the header, the strings, 16 bytes a frame and the four-byte end
  // marker.
  if (at + data + 4 != b.size() || std::string(b.end() - 4, b.end()) != "End!") {
    f.error = "size does not match the frame count";
    return f;
  }
  f.registers.assign(f.frames, std::vector<uint8_t>(16));
  for (size_t reg = 0; reg < 16; ++reg)
    for (size_t frame = 0; frame < f.frames; ++frame)
      f.registers[frame][reg] = b[at + reg * f.frames + frame];
  f.ok = true;
  return f;
}

}  // namespace qelp::test
