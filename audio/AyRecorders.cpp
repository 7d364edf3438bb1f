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
//
// The commands are made by one routine for both passes over the writes: the
// first only counts the bytes, the second hands them to the sink.

#include <algorithm>
#include <array>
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

constexpr size_t sinkBlockBytes = 64 * 1024;  // bytes handed to the sink at a time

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

// The outputs a file is made into: each takes bytes with put and says with
// good whether it still takes them.

// Counts the bytes instead of keeping them.
struct ByteCounter {
  u64 bytes = 0;
  void put(u8) { ++bytes; }
  void put(const u8*, size_t size) { bytes += size; }
  bool good() const { return true; }
};

// Appends to a vector.
struct VectorOutput {
  std::vector<u8>& out;
  void put(u8 byte) { out.push_back(byte); }
  bool good() const { return true; }
};

// Gathers blocks for a sink; once the sink refuses one, nothing more goes to it.
class SinkOutput {
 public:
  explicit SinkOutput(const AyFileSink& target) : sink(target) { block.reserve(sinkBlockBytes); }
  void put(u8 byte) {
    block.push_back(byte);
    if (block.size() == sinkBlockBytes) flush();
  }
  void put(const u8* data, size_t size) {
    for (size_t i = 0; i < size; ++i) put(data[i]);
  }
  bool good() const { return accepted; }
  // Hands over what is gathered; false once the sink has refused a block.
  bool flush() {
    if (accepted && !block.empty()) accepted = sink(block.data(), block.size());
    block.clear();
    return accepted;
  }

 private:
  const AyFileSink& sink;
  std::vector<u8> block;
  bool accepted = true;
};

template <class Output>
void putVgmWait(Output& out, u64 samples) {
  while (samples > 0) {
    if (samples == 735) {
      out.put(vgmWaitNtscFrame);
      return;
    }
    if (samples == 882) {
      out.put(vgmWaitPalFrame);
      return;
    }
    if (samples <= 16) {
      out.put(static_cast<u8>(vgmShortWait + samples - 1));
      return;
    }
    const u64 chunk = std::min<u64>(samples, 0xFFFF);
    out.put(vgmWaitSamples);
    out.put(static_cast<u8>(chunk));
    out.put(static_cast<u8>(chunk >> 8));
    samples -= chunk;
  }
}

template <class Output>
void putAyWrite(Output& out, int chip, int reg, u8 value) {
  out.put(vgmAyWrite);
  out.put(static_cast<u8>((chip * 0x80) | (reg & 0x0F)));
  out.put(value);
}

// Everything after the header: the first `chips` chips' registers at the
// start, the writes at their samples, the wait to the end and the end
// command; `total` gets the samples covered. False with `error` when the
// writes could not be read back, or (error empty) when `out` stopped taking
// bytes.
template <class Output>
bool putVgmCommands(const AyCapture& capture, int chips, Output& out, u64& total, std::string& error) {
  for (int chip = 0; chip < chips; ++chip) {
    for (int reg = 0; reg < synthesisedRegisters; ++reg)
      putAyWrite(out, chip, reg,
                 capture.initialRegisters[static_cast<size_t>(chip)][static_cast<size_t>(reg)]);
  }

  u64 written = 0;
  AyEventSpool::Reader events = capture.events.read();
  for (AyWriteEvent event; out.good() && events.next(event);) {
    if (event.chip >= chips || event.reg == 14 || event.reg == 15) continue;
    const u64 sample = sampleAt(capture, event.cycle);
    if (sample > written) {
      putVgmWait(out, sample - written);
      written = sample;
    }
    if (event.reg == AyWriteEvent::chipReset) {
      for (int reg = 0; reg < synthesisedRegisters; ++reg) putAyWrite(out, event.chip, reg, 0);
    } else {
      putAyWrite(out, event.chip, event.reg, event.value);
    }
  }
  if (events.failed()) {
    error = events.error();
    return false;
  }
  total = std::max(written, sampleAt(capture, capture.endCycle));
  if (total > written) putVgmWait(out, total - written);
  out.put(vgmEnd);
  return out.good();
}

// The YM5 frame records of one chip, frame by frame: the 14 bytes R0-R13 a
// frame plays, as the chip masks them, with R13 $FF in a frame that did not
// write it. They go into `records`; false with `error` when the capture's
// writes or the records could not be held.
bool spoolYm5Frames(const AyCapture& capture, int chip, u64 frames, u64 frameCycles, ByteSpool& records,
                    std::string& error) {
  std::array<u8, 16> image = capture.initialRegisters[static_cast<size_t>(chip)];
  AyEventSpool::Reader events = capture.events.read();
  AyWriteEvent event;
  bool pending = events.next(event);
  for (u64 frame = 0; frame < frames && !records.failed(); ++frame) {
    bool envelopeWritten = frame == 0;
    const u64 frameEnd = capture.startCycle + (frame + 1) * frameCycles;
    for (; pending && event.cycle < frameEnd; pending = events.next(event)) {
      if (event.chip != chip) continue;
      if (event.reg == AyWriteEvent::chipReset) {
        std::fill_n(image.begin(), synthesisedRegisters, u8{0});
        envelopeWritten = true;
      } else if (event.reg < 16) {
        image[event.reg] = event.value;
        if (event.reg == 13) envelopeWritten = true;
      }
    }
    std::array<u8, synthesisedRegisters> record;
    for (size_t reg = 0; reg < record.size(); ++reg) record[reg] = image[reg] & ymRegisterMasks[reg];
    if (!envelopeWritten) record[13] = ymEnvelopeUnchanged;
    records.append(record.data(), record.size());
  }
  if (events.failed()) {
    error = events.error();
    return false;
  }
  if (records.failed()) {
    error = records.error();
    return false;
  }
  return true;
}

template <class Output>
bool putYm5(const AyCapture& capture, int chip, const std::string& title, Output& out, std::string& error) {
  chip = std::clamp(chip, 0, 1);
  const u64 frameCycles = static_cast<u64>(std::max(capture.frameCycles, 1));
  const u64 duration = capture.endCycle > capture.startCycle ? capture.endCycle - capture.startCycle : 0;
  const u64 frames = std::max<u64>((duration + frameCycles - 1) / frameCycles, 1);

  ByteSpool records(capture.events.folder());
  if (!spoolYm5Frames(capture, chip, frames, frameCycles, records, error)) return false;

  std::vector<u8> header(ymSignature, ymSignature + ymSignatureBytes);
  appendU32BE(header, static_cast<u32>(std::min<u64>(frames, 0xFFFFFFFFu)));
  appendU32BE(header, 1);  // interleaved
  appendU16BE(header, 0);  // digidrums
  appendU32BE(header, roundedHz(capture.clockHz));
  appendU16BE(header, static_cast<u16>(std::min<u32>(
                          roundedHz(capture.clockHz / static_cast<double>(frameCycles)), 0xFFFF)));
  appendU32BE(header, 0);  // loop frame
  appendU16BE(header, 0);  // additional data
  appendText(header, title);
  appendText(header, "QELP");
  appendText(header, chip == 0 ? "Mockingboard AY 1" : "Mockingboard AY 2");
  out.put(header.data(), header.size());

  // Interleaved: all frames of R0, then all of R1, and so on; R14 and R15 are 0.
  for (size_t reg = 0; reg < synthesisedRegisters; ++reg) {
    ByteSpool::Reader reader = records.read();
    std::array<u8, synthesisedRegisters> record;
    for (u64 frame = 0; frame < frames && out.good(); ++frame) {
      if (reader.read(record.data(), record.size()) != record.size()) {
        error = reader.failed() ? reader.error() : "the YM5 frames end early";
        return false;
      }
      out.put(record[reg]);
    }
  }
  for (u64 i = 0; i < (ymFrameRegisters - synthesisedRegisters) * frames && out.good(); ++i) out.put(0);
  out.put(reinterpret_cast<const u8*>("End!"), 4);
  return out.good();
}

}  // namespace

void vgmWait(std::vector<u8>& out, u64 samples) {
  VectorOutput output{out};
  putVgmWait(output, samples);
}

bool streamVgm(const AyCapture& capture, const AyFileSink& sink, std::string& error) {
  const int chips = std::clamp(capture.chipCount, 1, 2);
  // The header holds the file's length and samples: a first pass finds them.
  ByteCounter counter;
  u64 total = 0;
  if (!putVgmCommands(capture, chips, counter, total, error)) return false;

  std::array<u8, vgmHeaderBytes> header{};
  std::copy_n("Vgm ", 4, header.begin());
  writeU32LE(&header[0x04], static_cast<u32>(vgmHeaderBytes + counter.bytes - 4));
  writeU32LE(&header[0x08], vgmVersion);
  writeU32LE(&header[0x18], static_cast<u32>(std::min<u64>(total, 0xFFFFFFFFu)));
  writeU32LE(&header[0x34], vgmDataOffset);
  writeU32LE(&header[0x74], roundedHz(capture.clockHz) | (chips == 2 ? vgmSecondChipBit : 0));
  header[0x78] = capture.voicing8913 ? vgmAyTypeAy8913 : vgmAyTypeAy8910;
  header[0x79] = 1;

  SinkOutput out(sink);
  out.put(header.data(), header.size());
  if (!putVgmCommands(capture, chips, out, total, error)) return false;
  return out.flush();
}

bool streamYm5(const AyCapture& capture, int chip, const std::string& title, const AyFileSink& sink,
               std::string& error) {
  SinkOutput out(sink);
  return putYm5(capture, chip, title, out, error) && out.flush();
}

namespace {

// The whole file `stream` makes; empty when it fails.
template <class Stream>
std::vector<u8> collected(const Stream& stream) {
  std::vector<u8> out;
  const AyFileSink collect = [&](const u8* data, size_t size) {
    out.insert(out.end(), data, data + size);
    return true;
  };
  std::string error;
  if (!stream(collect, error)) out.clear();
  return out;
}

}  // namespace

std::vector<u8> writeVgm(const AyCapture& capture) {
  return collected(
      [&](const AyFileSink& sink, std::string& error) { return streamVgm(capture, sink, error); });
}

std::vector<u8> writeYm5(const AyCapture& capture, int chip, const std::string& title) {
  return collected([&](const AyFileSink& sink, std::string& error) {
    return streamYm5(capture, chip, title, sink, error);
  });
}
