// The VGM and YM5 writers, read back with the tests' own readers of the
// published formats: waits, the header fields, a default capture, resets,
// frame boundaries, the port registers left out, a capture far longer than
// the memory its writes are held in, and writes that were lost.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "audio/AyRecorders.h"
#include "support/AyFileReaders.h"
#include "support/TempDir.h"

namespace {

using qelp::test::readVgm;
using qelp::test::readYm5;
using qelp::test::TempDir;
using qelp::test::VgmAyWrite;

// Collects only what vgmWait appends to an empty vector, so each case compares exactly the wait
// commands for its sample count.
std::vector<u8> waitBytes(u64 samples) {
  std::vector<u8> out;
  vgmWait(out, samples);
  return out;
}

// The cases mark the boundaries: 1 to 16 samples take one byte from 0x70 (16 gives 0x7F), 735 and
// 882 have their own bytes 0x62 and 0x63, other counts up to 65535 use 0x61 with a little-endian
// count (734 is 0xDE 0x02), and longer waits are split into 65535-sample pieces, so 65536 becomes
// 0x61 FF FF then 0x70.
TEST(AyRecorders, VgmWaitsUseTheShortestCommands) {
  struct Case {
    u64 samples;
    std::vector<u8> bytes;
  };
  const std::vector<Case> cases = {
      {1, {0x70}},
      {16, {0x7F}},
      {17, {0x61, 0x11, 0x00}},
      {734, {0x61, 0xDE, 0x02}},
      {735, {0x62}},
      {736, {0x61, 0xE0, 0x02}},
      {882, {0x63}},
      {65535, {0x61, 0xFF, 0xFF}},
      {65536, {0x61, 0xFF, 0xFF, 0x70}},
      {65535 + 735, {0x61, 0xFF, 0xFF, 0x62}},
      {2 * 65535 + 20, {0x61, 0xFF, 0xFF, 0x61, 0xFF, 0xFF, 0x61, 0x14, 0x00}},
  };
  // Streaming the sample count names the failing case.
  for (const Case& c : cases) EXPECT_EQ(waitBytes(c.samples), c.bytes) << c.samples;
}

// With nothing captured, the VGM still holds a 0x100-byte header and 28 register writes, 14 for
// each of the two chips at sample 0; the end-of-file offset is the size minus 4, as the later
// tests also check.
TEST(AyRecorders, DefaultCaptureGivesThe341ByteVgmAndThe90ByteYm5) {
  const AyCapture capture;
  const std::vector<u8> vgm = writeVgm(capture);
  EXPECT_EQ(vgm.size(), 341u);
  const auto file = readVgm(vgm);
  ASSERT_TRUE(file.ok) << file.error;
  EXPECT_EQ(file.eofOffset, 337u);
  EXPECT_EQ(file.version, 0x171u);
  EXPECT_EQ(file.dataStart, 0x100u);
  // Bit 30 is set with the default two chips; the clock test shows it absent with one chip.
  EXPECT_EQ(file.ayClock, 1022727u | 0x40000000u);
  EXPECT_EQ(file.ayType, 0);
  EXPECT_EQ(file.ayFlags, 1);
  EXPECT_EQ(file.totalSamples, 0u);
  EXPECT_EQ(file.writes.size(), 28u);

  // An empty capture still gives one YM5 frame, and its R13 carries the initial value 0 rather
  // than the 0xFF that marks a frame without an R13 write.
  const std::vector<u8> ym = writeYm5(capture, 0, "QELP capture");
  EXPECT_EQ(ym.size(), 90u);
  const auto song = readYm5(ym);
  ASSERT_TRUE(song.ok) << song.error;
  EXPECT_EQ(song.frames, 1u);
  EXPECT_EQ(song.attributes, 1u);
  EXPECT_EQ(song.clock, 1022727u);
  EXPECT_EQ(song.playerRate, 60);
  EXPECT_EQ(song.title, "QELP capture");
  EXPECT_EQ(song.author, "QELP");
  EXPECT_EQ(song.comment, "Mockingboard AY 1");
  EXPECT_EQ(song.registers[0][13], 0) << "frame 0 always carries R13";
}

// Frames are 17030 cycles from startCycle, so the first pair of writes falls in frame 1 at sample
// 17030 x 44100 / 1022727 = 734.3, truncated to 734.
AyCapture twoChipCapture() {
  AyCapture capture;
  capture.startCycle = 1000;
  capture.initialRegisters[0][7] = 0x3E;
  capture.initialRegisters[1][8] = 0x0F;
  capture.initialRegisters[0][14] = 0x55;  // a port value: never written out
  for (const AyWriteEvent& event : std::vector<AyWriteEvent>{
           {1000 + 17030, 0, 0, 0x40},                         // sample 734
           {1000 + 17030, 1, 9, 0x0C},                         // the same sample, AY 2
           {1000 + 17030 + 10, 0, 14, 0x12},                   // R14: left out
           {1000 + 2 * 17030, 0, AyWriteEvent::chipReset, 0},  // exactly at frame 2's start
           {1000 + 2 * 17030 + 5, 1, 15, 0x34},                // R15: left out
           {1000 + 3 * 17030 - 1, 0, 13, 0x0E},                // frame 2's last cycle
       })
    capture.events.append(event);
  // One cycle past four whole frames, so the YM5 rounds up to five frames and the VGM's total is
  // 68121 x 44100 / 1022727 = 2937.4, truncated to 2937.
  capture.endCycle = 1000 + 4 * 17030 + 1;
  return capture;
}

TEST(AyRecorders, VgmPlacesEachWriteAtItsSampleAndLeavesThePortsOut) {
  const std::vector<u8> bytes = writeVgm(twoChipCapture());
  const auto file = readVgm(bytes);
  ASSERT_TRUE(file.ok) << file.error;
  // The first wait follows directly after the 28 initial writes, which take 84 bytes, three per
  // write.
  ASSERT_GE(bytes.size(), 0x100u + 84 + 3);
  EXPECT_EQ(std::vector<u8>(bytes.begin() + 0x100 + 84, bytes.begin() + 0x100 + 87),
            (std::vector<u8>{0x61, 0xDE, 0x02}))
      << "the first wait: 734 samples";
  // 28 initial writes, the two at sample 734, 14 zeros for the reset and the final R13 write; the
  // R14 and R15 writes add nothing.
  ASSERT_EQ(file.writes.size(), 28u + 2 + 14 + 1);
  for (int i = 0; i < 28; ++i) {
    const auto& w = file.writes[static_cast<size_t>(i)];
    EXPECT_EQ(w.sample, 0u);
    // The initial writes are ordered by chip and then by register: chip 0's R0 to R13, then chip
    // 1's.
    EXPECT_EQ(w.chip, i / 14);
    EXPECT_EQ(w.reg, i % 14);
  }
  EXPECT_EQ(file.writes[7].value, 0x3E);
  EXPECT_EQ(file.writes[14 + 8].value, 0x0F);
  const auto& a = file.writes[28];
  const auto& b = file.writes[29];
  EXPECT_EQ(a.sample, 734u);
  EXPECT_EQ(a.chip, 0);
  EXPECT_EQ(a.value, 0x40);
  EXPECT_EQ(b.sample, 734u);
  EXPECT_EQ(b.chip, 1);
  EXPECT_EQ(b.reg, 9);
  for (int i = 0; i < 14; ++i) {
    const auto& w = file.writes[30 + static_cast<size_t>(i)];
    // Integer arithmetic as in the writer: 34060 x 44100 / 1022727 = 1468.7 becomes 1468.
    EXPECT_EQ(w.sample, 2 * 17030u * 44100 / 1022727) << "the reset, written as zeros";
    EXPECT_EQ(w.reg, i);
    EXPECT_EQ(w.value, 0);
  }
  EXPECT_EQ(file.writes.back().reg, 13);
  for (const auto& w : file.writes) EXPECT_LT(w.reg, 14);
  const u64 total = (4 * 17030u + 1) * 44100 / 1022727;
  EXPECT_EQ(file.totalSamples, total);
  // The waits add up exactly to the header's total, with nothing lost to rounding between writes.
  EXPECT_EQ(file.samplesWaited, total);
  EXPECT_EQ(file.eofOffset, bytes.size() - 4);
}

// 1015625.4 is rounded to 1015625; voicing8913 gives type 2, and the write to chip 1 is dropped,
// leaving only the 14 initial writes.
TEST(AyRecorders, VgmClockFieldAndChipType) {
  AyCapture capture;
  capture.chipCount = 1;
  capture.clockHz = 1015625.4;
  capture.voicing8913 = true;
  capture.events.append({10, 1, 0, 1});  // AY 2 is not recorded with one chip
  const auto file = readVgm(writeVgm(capture));
  ASSERT_TRUE(file.ok) << file.error;
  EXPECT_EQ(file.ayClock, 1015625u) << "rounded, without bit 30";
  EXPECT_EQ(file.ayType, 2);
  EXPECT_EQ(file.writes.size(), 14u);
}

// A write belongs to frame (cycle - startCycle) / 17030; frame 4 still shows the zeros left by
// frame 2's reset, because each frame carries the register image forward.
TEST(AyRecorders, Ym5FramesFollowTheVideoFrames) {
  const AyCapture capture = twoChipCapture();
  const auto song = readYm5(writeYm5(capture, 0, "t"));
  ASSERT_TRUE(song.ok) << song.error;
  ASSERT_EQ(song.frames, 5u) << "ceil((4 x 17030 + 1) / 17030)";
  EXPECT_EQ(song.registers[0][7], 0x3E);
  EXPECT_EQ(song.registers[0][13], 0x00);
  EXPECT_EQ(song.registers[1][0], 0x40);
  EXPECT_EQ(song.registers[1][13], 0xFF) << "no R13 write in frame 1";
  EXPECT_EQ(song.registers[1][14], 0) << "ports are not recorded";
  EXPECT_EQ(song.registers[2][0], 0x00) << "the reset at frame 2's first cycle belongs to frame 2";
  EXPECT_EQ(song.registers[2][7], 0x00);
  EXPECT_EQ(song.registers[2][13], 0x0E) << "R13 written in frame 2 (after the reset)";
  EXPECT_EQ(song.registers[3][13], 0xFF);
  EXPECT_EQ(song.registers[4][7], 0x00);

  // Chip index 1 picks the second chip's writes and the comment naming AY 2.
  const auto second = readYm5(writeYm5(capture, 1, "t"));
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.comment, "Mockingboard AY 2");
  EXPECT_EQ(second.registers[0][8], 0x0F);
  EXPECT_EQ(second.registers[1][9], 0x0C);
  EXPECT_EQ(second.registers[1][13], 0xFF);

  // 1015625 / 20280 is about 50.08, which gives 50; the default 1022727 / 17030 is about 60.05,
  // which gives 60.
  AyCapture pal = twoChipCapture();
  pal.frameCycles = 20280;
  pal.clockHz = 1015625;
  EXPECT_EQ(readYm5(writeYm5(pal, 0, "t")).playerRate, 50);
}

// With every register at 0xFF, each one keeps only its chip-width bits (4 for coarse tone and
// shape, 5 for noise and amplitudes), and R14 and R15 come out as 0.
TEST(AyRecorders, Ym5MasksTheRegistersAsTheChipDoes) {
  AyCapture capture;
  capture.initialRegisters[0].fill(0xFF);
  const auto song = readYm5(writeYm5(capture, 0, ""));
  ASSERT_TRUE(song.ok);
  const std::vector<u8> expected = {0xFF, 0x0F, 0xFF, 0x0F, 0xFF, 0x0F, 0x1F, 0xFF,
                                    0x1F, 0x1F, 0x1F, 0xFF, 0xFF, 0x0F, 0x00, 0x00};
  EXPECT_EQ(song.registers[0], expected);
}

// A capture of a few hundred thousand writes to both chips, with resets,
// port writes and long silences, whose writes fill many blocks of their
// spool and whose YM5 frames fill several of theirs: both files must hold
// exactly what the formats say, worked out here from the writes themselves.
TEST(AyRecorders, ALongCaptureIsRecordedExactlyFromWritesHeldOutOfMemory) {
  TempDir dir;
  AyCapture capture;
  // Writes are spooled to files in the temporary directory, so the capture's size is not bound by
  // memory.
  capture.events = AyEventSpool(ByteSpool(dir.path()));
  capture.startCycle = 123456;
  capture.initialRegisters[0] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  capture.initialRegisters[1].fill(0xAA);

  // A fixed seed makes the capture the same on every run; the expected results are worked out from
  // the stored events, not from the seed.
  std::mt19937 random(58);
  std::vector<AyWriteEvent> events;
  u64 cycle = capture.startCycle;
  for (int i = 0; i < 300000; ++i) {
    cycle += random() % 61;
    // 100,000,000 cycles is about 5,872 frames of 17030 cycles, so long runs of frames hold no
    // write.
    if (i % 100000 == 99999) cycle += 100000000;  // about 5,900 frames without a write
    const u8 chip = static_cast<u8>(random() % 2);
    // About one write in 997 is a reset.
    const u8 reg = random() % 997 == 0 ? AyWriteEvent::chipReset : static_cast<u8>(random() % 16);
    events.push_back({cycle, chip, reg, static_cast<u8>(random())});
    capture.events.append(events.back());
  }
  capture.endCycle = cycle + 40000;
  // The spool spans more than ten blocks while keeping at most one block in memory.
  ASSERT_GT(capture.events.bytes().size(), 10 * ByteSpool::blockBytes);
  EXPECT_LE(capture.events.bytes().memoryBytes(), ByteSpool::blockBytes);
  EXPECT_EQ(capture.events.size(), events.size());

  // Converts a cycle to a VGM sample from the capture's start, truncating the double as the writer
  // is expected to.
  const auto sampleOf = [&](u64 at) {
    return static_cast<u64>(static_cast<double>(at - capture.startCycle) * 44100 / capture.clockHz);
  };
  std::vector<VgmAyWrite> expectedWrites;
  for (int chip = 0; chip < 2; ++chip)
    for (int reg = 0; reg < 14; ++reg)
      expectedWrites.push_back({0, chip, reg, capture.initialRegisters[chip][reg]});
  // Port writes give nothing, and a reset becomes zeros in R0 to R13 at its sample.
  for (const AyWriteEvent& event : events) {
    if (event.reg == 14 || event.reg == 15) continue;
    const u64 sample = sampleOf(event.cycle);
    if (event.reg == AyWriteEvent::chipReset) {
      for (int reg = 0; reg < 14; ++reg) expectedWrites.push_back({sample, event.chip, reg, 0});
    } else {
      expectedWrites.push_back({sample, event.chip, event.reg, event.value});
    }
  }
  const std::vector<u8> vgmBytes = writeVgm(capture);
  const auto vgm = readVgm(vgmBytes);
  ASSERT_TRUE(vgm.ok) << vgm.error;
  EXPECT_EQ(vgm.eofOffset, vgmBytes.size() - 4);
  EXPECT_EQ(vgm.totalSamples, sampleOf(capture.endCycle));
  EXPECT_EQ(vgm.samplesWaited, sampleOf(capture.endCycle));
  ASSERT_EQ(vgm.writes.size(), expectedWrites.size());
  // Reports the index of the first mismatch instead of printing vectors hundreds of thousands
  // long.
  size_t firstDifference = 0;
  while (firstDifference < expectedWrites.size()) {
    const VgmAyWrite& got = vgm.writes[firstDifference];
    const VgmAyWrite& want = expectedWrites[firstDifference];
    if (got.sample != want.sample || got.chip != want.chip || got.reg != want.reg || got.value != want.value)
      break;
    ++firstDifference;
  }
  EXPECT_EQ(firstDifference, expectedWrites.size()) << "the first write that differs";

  // Rounds up, so a partial last frame still counts.
  const u64 frames = (capture.endCycle - capture.startCycle + 17029) / 17030;
  // At 14 bytes a frame, the YM5 frame data must also span several spool blocks.
  ASSERT_GT(frames * 14, 3 * ByteSpool::blockBytes);
  const std::array<u8, 14> masks = {0xFF, 0x0F, 0xFF, 0x0F, 0xFF, 0x0F, 0x1F,
                                    0xFF, 0x1F, 0x1F, 0x1F, 0xFF, 0xFF, 0x0F};
  for (int chip = 0; chip < 2; ++chip) {
    SCOPED_TRACE(chip);
    const auto song = readYm5(writeYm5(capture, chip, "long"));
    ASSERT_TRUE(song.ok) << song.error;
    ASSERT_EQ(song.frames, frames);
    std::array<u8, 16> image = capture.initialRegisters[chip];
    size_t next = 0;
    u64 wrongFrames = 0;
    for (u64 frame = 0; frame < frames; ++frame) {
      // An R13 value is expected in frame 0, after an R13 write and after a reset; otherwise R13
      // is 0xFF.
      bool envelope = frame == 0;
      // Cycles only grow, so events are in order and `next` resumes where the previous frame
      // stopped.
      for (; next < events.size() && events[next].cycle < capture.startCycle + (frame + 1) * 17030; ++next) {
        const AyWriteEvent& event = events[next];
        if (event.chip != chip) continue;
        if (event.reg == AyWriteEvent::chipReset) std::fill_n(image.begin(), 14, 0);
        if (event.reg < 16) image[event.reg] = event.value;
        envelope = envelope || event.reg == 13 || event.reg == AyWriteEvent::chipReset;
      }
      std::vector<u8> want(16, 0);
      for (size_t reg = 0; reg < 14; ++reg) want[reg] = image[reg] & masks[reg];
      if (!envelope) want[13] = 0xFF;
      if (song.registers[frame] != want) ++wrongFrames;
    }
    EXPECT_EQ(wrongFrames, 0u);
  }
}

// The spool's directory does not exist, so once blockBytes events outgrow one in-memory block the
// spool fails.
TEST(AyRecorders, WritesThatCouldNotBeHeldGiveNoFileAndSayWhy) {
  TempDir dir;
  AyCapture capture;
  capture.events = AyEventSpool(ByteSpool(dir / "gone"));
  for (u64 i = 0; i < ByteSpool::blockBytes; ++i) capture.events.append({i * 40, 0, 0, 1});
  capture.endCycle = ByteSpool::blockBytes * 40;
  ASSERT_TRUE(capture.events.failed());
  const std::string reason =
      "cannot create a temporary file in " + (dir / "gone").string() + ": No such file or directory";
  u64 taken = 0;
  // Counts the bytes the sink receives, to show that nothing is written when the spool has failed.
  const AyFileSink sink = [&](const u8*, size_t size) {
    taken += size;
    return true;
  };
  std::string error;
  EXPECT_FALSE(streamVgm(capture, sink, error));
  EXPECT_EQ(error, reason);
  error.clear();
  EXPECT_FALSE(streamYm5(capture, 0, "t", sink, error));
  EXPECT_EQ(error, reason);
  EXPECT_EQ(taken, 0u) << "nothing reaches the file";
}

}  // namespace
