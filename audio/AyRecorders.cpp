// The VGM and YM5 writers over an AyCapture.
//
// VGM 1.71 (both chips):           YM5 (one chip, big-endian header):
//   $00 "Vgm "                        "YM5!" "LeOnArD!"
//   $04 file length - 4               frames, attributes 1 (interleaved),
//   $08 version $171                  0 digidrums, chip clock, player rate,
//   $18 total samples                 loop frame 0, 0 additional bytes,
//   $34 data offset ($100 - $34)      title, author, comment (each + 0),
//   $74 AY clock (bit 30: two chips)  16 x frames register bytes, by
//   $78 AY type (0 8910, 2 8913)      register, then "End!"
//   $79 AY flags 1
// Commands: $A0 aa dd (aa bit 7 = the second chip), waits $61 nn nn, $62
// (735), $63 (882), $70-$7F (1-16), end $66.

#include <algorithm>
#include <cmath>

#include "audio/AyRecorders.h"
#include "core/ByteStream.h"

namespace {

constexpr u32 vgmSampleRate = 44100;
constexpr size_t vgmHeaderBytes = 0x100;
constexpr u32 vgmVersion = 0x171;
constexpr u32 vgmDataOffset = 0x100 - 0x34;
constexpr u32 vgmSecondChipBit = 0x40000000;
constexpr u8 vgmAyWrite = 0xA0;
constexpr u8 vgmWaitSamples = 0x61;
constexpr u8 vgmWaitNtscFrame = 0x62;  // 735 samples
constexpr u8 vgmWaitPalFrame = 0x63;   // 882 samples
constexpr u8 vgmShortWait = 0x70;      // + n - 1, n = 1..16
constexpr u8 vgmEnd = 0x66;
constexpr u8 vgmAyTypeAy8910 = 0;
constexpr u8 vgmAyTypeAy8913 = 2;
constexpr int synthesisedRegisters = 14;  // R0-R13; R14 and R15 are the ports

constexpr char ymSignature[] = "YM5!LeOnArD!";
constexpr size_t ymSignatureBytes = 12;
constexpr int ymFrameRegisters = 16;
// Bytes of a frame the YM player reads, as the chip masks them.
constexpr std::array<u8, synthesisedRegisters> ymRegisterMasks = {0xFF, 0x0F, 0xFF, 0x0F, 0xFF, 0x0F, 0x1F,
                                                                  0xFF, 0x1F, 0x1F, 0x1F, 0xFF, 0xFF, 0x0F};
constexpr u8 ymEnvelopeUnchanged = 0xFF;  // R13 byte of a frame that did not write it

u32 roundedHz(double hz) {
  if (!(hz > 0)) return 0;
  const double rounded = std::floor(hz + 0.5);
  return rounded >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(rounded);
}

// The 44.1 kHz sample of a stamp; 0 at or before the start.
u64 sampleAt(const AyCapture& capture, u64 cycle) {
  if (cycle <= capture.startCycle || !(capture.clockHz > 0)) return 0;
  const double samples = static_cast<double>(cycle - capture.startCycle) * vgmSampleRate / capture.clockHz;
  return samples >= 1.8e19 ? ~u64{0} : static_cast<u64>(samples);
}

void appendU32BE(std::vector<u8>& out, u32 value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<u8>(value >> shift));
}

void appendU16BE(std::vector<u8>& out, u16 value) {
  out.push_back(static_cast<u8>(value >> 8));
  out.push_back(static_cast<u8>(value));
}

void appendText(std::vector<u8>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

void appendAyWrite(std::vector<u8>& out, int chip, int reg, u8 value) {
  out.push_back(vgmAyWrite);
  out.push_back(static_cast<u8>((chip * 0x80) | (reg & 0x0F)));
  out.push_back(value);
}

}  // namespace

void vgmWait(std::vector<u8>& out, u64 samples) {
  while (samples > 0) {
    if (samples == 735) {
      out.push_back(vgmWaitNtscFrame);
      return;
    }
    if (samples == 882) {
      out.push_back(vgmWaitPalFrame);
      return;
    }
    if (samples <= 16) {
      out.push_back(static_cast<u8>(vgmShortWait + samples - 1));
      return;
    }
    const u64 chunk = std::min<u64>(samples, 0xFFFF);
    out.push_back(vgmWaitSamples);
    appendU16LE(out, static_cast<u16>(chunk));
    samples -= chunk;
  }
}

std::vector<u8> writeVgm(const AyCapture& capture) {
  const int chips = std::clamp(capture.chipCount, 1, 2);
  std::vector<u8> out(vgmHeaderBytes, 0);
  std::copy_n("Vgm ", 4, out.begin());
  writeU32LE(&out[0x08], vgmVersion);
  writeU32LE(&out[0x34], vgmDataOffset);
  writeU32LE(&out[0x74], roundedHz(capture.clockHz) | (chips == 2 ? vgmSecondChipBit : 0));
  out[0x78] = capture.voicing8913 ? vgmAyTypeAy8913 : vgmAyTypeAy8910;
  out[0x79] = 1;

  for (int chip = 0; chip < chips; ++chip) {
    for (int reg = 0; reg < synthesisedRegisters; ++reg)
      appendAyWrite(out, chip, reg,
                    capture.initialRegisters[static_cast<size_t>(chip)][static_cast<size_t>(reg)]);
  }

  u64 written = 0;
  for (const AyWriteEvent& event : capture.events) {
    if (event.chip >= chips || event.reg == 14 || event.reg == 15) continue;
    const u64 sample = sampleAt(capture, event.cycle);
    if (sample > written) {
      vgmWait(out, sample - written);
      written = sample;
    }
    if (event.reg == AyWriteEvent::chipReset) {
      for (int reg = 0; reg < synthesisedRegisters; ++reg) appendAyWrite(out, event.chip, reg, 0);
    } else {
      appendAyWrite(out, event.chip, event.reg, event.value);
    }
  }
  const u64 total = std::max(written, sampleAt(capture, capture.endCycle));
  if (total > written) vgmWait(out, total - written);
  out.push_back(vgmEnd);

  writeU32LE(&out[0x04], static_cast<u32>(out.size() - 4));
  writeU32LE(&out[0x18], static_cast<u32>(std::min<u64>(total, 0xFFFFFFFFu)));
  return out;
}

std::vector<u8> writeYm5(const AyCapture& capture, int chip, const std::string& title) {
  chip = std::clamp(chip, 0, 1);
  const u64 frameCycles = static_cast<u64>(std::max(capture.frameCycles, 1));
  const u64 duration = capture.endCycle > capture.startCycle ? capture.endCycle - capture.startCycle : 0;
  const u64 frames = std::max<u64>((duration + frameCycles - 1) / frameCycles, 1);

  // Register r of frame i at data[r * frames + i].
  std::vector<u8> data(static_cast<size_t>(frames) * ymFrameRegisters, 0);
  std::array<u8, 16> image = capture.initialRegisters[static_cast<size_t>(chip)];
  size_t next = 0;
  for (u64 frame = 0; frame < frames; ++frame) {
    bool envelopeWritten = frame == 0;
    const u64 frameEnd = capture.startCycle + (frame + 1) * frameCycles;
    for (; next < capture.events.size() && capture.events[next].cycle < frameEnd; ++next) {
      const AyWriteEvent& event = capture.events[next];
      if (event.chip != chip) continue;
      if (event.reg == AyWriteEvent::chipReset) {
        std::fill_n(image.begin(), synthesisedRegisters, u8{0});
        envelopeWritten = true;
      } else if (event.reg < 16) {
        image[event.reg] = event.value;
        if (event.reg == 13) envelopeWritten = true;
      }
    }
    for (int reg = 0; reg < synthesisedRegisters; ++reg) {
      u8 value = static_cast<u8>(image[static_cast<size_t>(reg)] & ymRegisterMasks[static_cast<size_t>(reg)]);
      if (reg == 13 && !envelopeWritten) value = ymEnvelopeUnchanged;
      data[static_cast<size_t>(reg * frames + frame)] = value;
    }
  }

  std::vector<u8> out(ymSignature, ymSignature + ymSignatureBytes);
  appendU32BE(out, static_cast<u32>(std::min<u64>(frames, 0xFFFFFFFFu)));
  appendU32BE(out, 1);  // interleaved
  appendU16BE(out, 0);  // digidrums
  appendU32BE(out, roundedHz(capture.clockHz));
  appendU16BE(out, static_cast<u16>(
                       std::min<u32>(roundedHz(capture.clockHz / static_cast<double>(frameCycles)), 0xFFFF)));
  appendU32BE(out, 0);  // loop frame
  appendU16BE(out, 0);  // additional data
  appendText(out, title);
  appendText(out, "QELP");
  appendText(out, chip == 0 ? "Mockingboard AY 1" : "Mockingboard AY 2");
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), {'E', 'n', 'd', '!'});
  return out;
}
