// The Mockingboard end to end, in slot 4 with a test port in slot 7: a
// guest checks the VIA's timers and interrupts; a guest's AY tone is
// recorded as WAV (read by sox), VGM (read by the tests' reader of the
// published layout) and YM5 (read by that reader and rendered by ym2wav, a
// YM player not ours); a guest that writes the AY without end is recorded
// for short and long runs in the same memory; and the set-up and write
// failures, among them writes that could not be held during the run.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HeadlessRunFixture.h"
#include "support/AyFileReaders.h"
#include "support/FailureExcerpt.h"
#include "support/FileContents.h"
#include "support/NumberText.h"

namespace {

namespace fs = std::filesystem;
using qelp::test::ChildProcess;
using qelp::test::fixtureRom;
using qelp::test::headlessBinary;
using qelp::test::ProgramResult;
using qelp::test::readFileBytes;
using qelp::test::readFileText;
using qelp::test::readVgm;
using qelp::test::readYm5;
using qelp::test::runProgram;
using qelp::test::withCommas;

const std::string programs = QELP_E2E_MOCKINGBOARD_PROGRAMS;
constexpr double ntscHz = 1022727.0;
constexpr double tonePeriod = 64;
constexpr int tonePasses = 60;                // the guest's rewrites of R0
constexpr u64 passCycles = 17030;             // one video frame apart
constexpr double ayRms = 1.0 / 3 / 2 * 0.35;  // a 0/1 square, a third of the mix, centred, x 0.35

std::string program(const std::string& name) { return programs + "/" + name + ".bin"; }

u64 cyclesRun(const ProgramResult& run) {
  std::smatch match;
  const std::regex exit("test port: exit 0 after ([0-9,]+) cycles");
  if (!std::regex_search(run.err, match, exit)) return 0;
  return qelp::test::fromCommas(match[1]);
}

// The value sox's stat effect prints after `label`.
double soxStat(const std::string& statOutput, const std::string& label) {
  std::smatch match;
  if (!std::regex_search(statOutput, match, std::regex(label + ":\\s+(-?[0-9.]+)"))) return -1.0;
  return std::stod(match[1]);
}

// A YM5 file with its title, author and comment emptied.
std::vector<u8> withEmptyStrings(const std::vector<u8>& ym5) {
  constexpr long stringsStart = 34;
  auto end = ym5.begin() + stringsStart;
  for (int i = 0; i < 3; ++i) end = std::find(end, ym5.end(), 0) + 1;
  std::vector<u8> out(ym5.begin(), ym5.begin() + stringsStart);
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), end, ym5.end());
  return out;
}

class MockingboardRunTest : public qelp::test::HeadlessRunFixture {
 protected:
  ProgramResult runGuest(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--rom",  fixtureRom,    "--mockingboard", "4",
                                     "--load", program(name), "--test-port",    "7"};
    args.insert(args.end(), extra.begin(), extra.end());
    return headless(args);
  }

  // stat of one channel of a recording's middle: the tone starts once the
  // ROM has booted.
  std::string middleStat(const std::string& wav, int channel, bool bandPass) {
    std::vector<std::string> args = {wav, "-n", "trim", "0.3", "0.5", "remix", std::to_string(channel)};
    if (bandPass) args.insert(args.end(), {"sinc", "500-1500"});
    args.push_back("stat");
    return runProgram(QELP_SOX, args, options).err;
  }

  // The tone's fundamental and its level on one channel, and the other channel's peak.
  void expectToneOn(const std::string& wav, int channel, double hz) {
    SCOPED_TRACE(wav + " channel " + std::to_string(channel));
    const double rough = soxStat(middleStat(wav, channel, true), "Rough\\s+frequency");
    EXPECT_NEAR(rough, hz, hz * 0.005);
    EXPECT_NEAR(soxStat(middleStat(wav, channel, false), "RMS\\s+amplitude"), ayRms, ayRms * 0.05);
    EXPECT_EQ(soxStat(middleStat(wav, 3 - channel, false), "Maximum\\s+amplitude"), 0.0);
  }
};

TEST_F(MockingboardRunTest, GuestChecksTheViaTimersAndInterrupts) {
  const ProgramResult run = runGuest("via");
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("test port: exit 0 after"), std::string::npos) << run.err;
}

TEST_F(MockingboardRunTest, Ay1PlaysLeftAy2RightAndTwoRunsGiveTheSameFile) {
  const double hz = ntscHz / 16 / tonePeriod;  // 998.7 Hz
  const ProgramResult first = runGuest("ay", {"--wav", "ay.wav"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  expectToneOn("ay.wav", 1, hz);

  const ProgramResult second = runGuest("ay", {"--wav", "again.wav"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileBytes(dir / "again.wav"),
                      readFileBytes(dir / "ay.wav"));

  const ProgramResult right = runGuest("ay2", {"--wav", "ay2.wav"});
  ASSERT_EQ(right.exitCode, 0) << right.err;
  expectToneOn("ay2.wav", 2, hz);
}

TEST_F(MockingboardRunTest, VgmReplaysTheGuestsWritesAtTheirSamples) {
  for (const bool ay8913 : {false, true}) {
    SCOPED_TRACE(ay8913 ? "8913" : "8910");
    std::vector<std::string> extra = {"--vgm", "a.vgm", "--ym", "a.ym"};
    if (ay8913) extra.insert(extra.end(), {"--ay-voicing", "8913"});
    const ProgramResult run = runGuest("ay", extra);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The guest's writes: the reset, R1, R7, R8, then R0 60 times.
    const std::string writes = std::to_string(1 + 3 + tonePasses) + " AY writes)\n";
    const size_t vgmLine = run.err.find("[QELP headless] wrote a.vgm (VGM, " + writes);
    const size_t ymLine = run.err.find("[QELP headless] wrote a.ym (YM5, " + writes);
    ASSERT_NE(vgmLine, std::string::npos) << run.err;
    ASSERT_NE(ymLine, std::string::npos) << run.err;
    EXPECT_LT(vgmLine, ymLine);

    const auto vgm = readVgm(readFileBytes(dir / "a.vgm"));
    ASSERT_TRUE(vgm.ok) << vgm.error;
    EXPECT_EQ(vgm.version, 0x171u);
    EXPECT_EQ(vgm.dataStart, 0x100u);
    EXPECT_EQ(vgm.ayClock, 1022727u | 0x40000000u);
    EXPECT_EQ(vgm.ayType, ay8913 ? 2 : 0);
    const u64 cycles = cyclesRun(run);
    ASSERT_GT(cycles, tonePasses * passCycles);
    const auto total = static_cast<u64>(static_cast<double>(cycles) * 44100 / ntscHz);
    EXPECT_EQ(vgm.totalSamples, total);
    EXPECT_EQ(vgm.samplesWaited, total);

    ASSERT_EQ(vgm.writes.size(), 28u + 14 + 3 + tonePasses);
    for (size_t i = 0; i < 28 + 14; ++i) EXPECT_EQ(vgm.writes[i].value, 0) << i;
    EXPECT_EQ(vgm.writes[28].reg, 0);
    const std::vector<std::vector<int>> expected = {{1, 0}, {7, 0x3E}, {8, 15}};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(vgm.writes[42 + i].chip, 0);
      EXPECT_EQ(vgm.writes[42 + i].reg, expected[i][0]);
      EXPECT_EQ(vgm.writes[42 + i].value, expected[i][1]);
    }
    for (size_t i = 45; i < vgm.writes.size(); ++i) {
      EXPECT_EQ(vgm.writes[i].reg, 0);
      EXPECT_EQ(vgm.writes[i].value, tonePeriod);
      if (i == 45) continue;
      const u64 apart = vgm.writes[i].sample - vgm.writes[i - 1].sample;
      EXPECT_TRUE(apart == 734 || apart == 735) << "writes 17,030 cycles apart: " << apart;
    }
  }
}

TEST_F(MockingboardRunTest, Ym5HoldsAFrameOfRegistersPerVideoFrameAndPlaysInAYmPlayer) {
  for (const bool pal : {false, true}) {
    SCOPED_TRACE(pal ? "PAL" : "NTSC");
    std::vector<std::string> extra = {"--ym", "a.ym"};
    if (pal) extra.push_back("--pal");
    const ProgramResult run = runGuest("ay", extra);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<u8> bytes = readFileBytes(dir / "a.ym");
    const auto song = readYm5(bytes);
    ASSERT_TRUE(song.ok) << song.error;
    const u64 frameCycles = pal ? 20280 : 17030;
    const u64 cycles = cyclesRun(run);
    EXPECT_EQ(song.frames, (cycles + frameCycles - 1) / frameCycles);
    EXPECT_EQ(song.playerRate, pal ? 50 : 60);
    EXPECT_EQ(song.clock, pal ? 1015625u : 1022727u);
    EXPECT_EQ(song.title, "QELP capture");
    EXPECT_EQ(song.author, "QELP");
    EXPECT_EQ(song.comment, "Mockingboard AY 1");
    // R13 only in frame 0 and in the frame of the guest's reset.
    int withR13 = 0;
    for (u32 frame = 0; frame < song.frames; ++frame)
      if (song.registers[frame][13] != 0xFF) ++withR13;
    EXPECT_NE(song.registers[0][13], 0xFF);
    EXPECT_EQ(withR13, 2);
    const auto& last = song.registers.back();
    EXPECT_EQ(last[0], tonePeriod);
    EXPECT_EQ(last[7], 0x3E);
    EXPECT_EQ(last[8], 15);
    if (pal) continue;

    // ym2wav (stymulator 0.21a) misrenders a YM5 file whose three strings
    // together run past about 24 bytes, whatever they say; it is given the
    // file with its strings emptied, the registers and header unchanged.
    const std::vector<u8> forPlayer = withEmptyStrings(bytes);
    writeFile("player.ym", std::string(forPlayer.begin(), forPlayer.end()));
    const ProgramResult player = runProgram(QELP_YM2WAV, {"player.ym", "player.wav"}, options);
    ASSERT_EQ(player.exitCode, 0) << player.out << player.err;
    const double hz = song.clock / 16.0 / tonePeriod;
    const std::string stat =
        runProgram(QELP_SOX, {"player.wav", "-n", "trim", "0.3", "0.5", "sinc", "500-1500", "stat"}, options)
            .err;
    EXPECT_NEAR(soxStat(stat, "Rough\\s+frequency"), hz, hz * 0.01);
  }
}

TEST_F(MockingboardRunTest, SlotClashesAndUnwritableRecordingsFail) {
  const std::string disk = writeFile("blank.dsk", std::string(143360, '\0'));
  // A capture run with a disk: the assembly finds the slot taken.
  const ProgramResult clash =
      headless({"--rom", fixtureRom, "--disk", disk, "--frames", "1", "--mockingboard", "6"});
  EXPECT_EQ(clash.exitCode, 1);
  EXPECT_TRUE(clash.err.ends_with("--mockingboard: slot 6 holds the Disk II\n")) << clash.err;

  const ProgramResult port = headless({"--rom", fixtureRom, "--mockingboard", "5", "--test-port", "5"});
  EXPECT_EQ(port.exitCode, 1);
  EXPECT_TRUE(port.err.ends_with("--test-port: slot 5 holds the Mockingboard\n")) << port.err;

  const ProgramResult missing = runGuest("ay", {"--vgm", "missing/a.vgm", "--ym", "a.ym"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(missing.err.ends_with("--vgm: cannot write missing/a.vgm: No such file or directory\n"))
      << missing.err;
  EXPECT_EQ(missing.err.find("capture: running"), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(dir / "a.ym"));
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().string().ends_with(".qelptmp")) << entry.path();
}

// A run of the endless AY writer for `frames` frames, recorded as
// <stem>.vgm and <stem>.ym, with its standard error and peak resident size.
struct MeasuredRun {
  int status = -1;
  long peakKib = 0;
  std::string err;
};

class AyStreamRunTest : public MockingboardRunTest {
 protected:
  MeasuredRun recordWriter(int frames, const std::string& stem) {
    const std::vector<std::string> args = {
        "--rom",  fixtureRom,           "--mockingboard", "4",
        "--load", program("ay-stream"), "--frames",       std::to_string(frames),
        "--vgm",  stem + ".vgm",        "--ym",           stem + ".ym"};
    std::map<std::string, std::string> env = options.setEnv;
    env["SDL_AUDIODRIVER"] = "dummy";
    ChildProcess child(headlessBinary(), args, dir.path(), env, dir / "out.txt", dir / "err.txt");
    MeasuredRun run;
    run.status = child.waitMeasuringPeak(run.peakKib);
    run.err = readFileText(dir / "err.txt");
    return run;
  }
};

// The guest's n-th write pair: register n mod 14 of both chips, with n mod
// 256 on AY 1 and its complement on AY 2.
TEST_F(AyStreamRunTest, RecordingsOfAnyLengthTakeTheSameMemoryAndHoldEveryWrite) {
  const MeasuredRun shortRun = recordWriter(1000, "short");
  ASSERT_EQ(shortRun.status, 0) << shortRun.err;
  const MeasuredRun longRun = recordWriter(4000, "long");
  ASSERT_EQ(longRun.status, 0) << longRun.err;
  EXPECT_LT(longRun.peakKib, shortRun.peakKib + 4096)
      << "peak resident size of 1,000 frames: " << shortRun.peakKib << " KiB, of 4,000: " << longRun.peakKib
      << " KiB";

  const auto vgm = readVgm(readFileBytes(dir / "long.vgm"));
  ASSERT_TRUE(vgm.ok) << vgm.error;
  constexpr size_t firstPair = 28 + 2 * 14;  // the registers at the start, the guest's two resets
  ASSERT_GT(vgm.writes.size(), firstPair + 2 * 4000 * 200);
  for (size_t i = 28; i < firstPair; ++i) {
    EXPECT_EQ(vgm.writes[i].chip, i < 42 ? 0 : 1) << i;
    EXPECT_EQ(vgm.writes[i].value, 0) << i;
  }
  size_t matching = firstPair;
  while (matching < vgm.writes.size()) {
    const auto& write = vgm.writes[matching];
    const size_t n = (matching - firstPair) / 2;
    const int chip = static_cast<int>((matching - firstPair) % 2);
    const int value = chip == 0 ? static_cast<int>(n % 256) : 255 - static_cast<int>(n % 256);
    if (write.chip != chip || write.reg != static_cast<int>(n % 14) || write.value != value) break;
    ++matching;
  }
  EXPECT_EQ(matching, vgm.writes.size()) << "the first write out of the guest's order";
  // Each reset is one event and 14 zeros.
  const std::string line =
      "[QELP headless] wrote long.vgm (VGM, " + withCommas(vgm.writes.size() - 28 - 2 * 13) + " AY writes)\n";
  EXPECT_NE(longRun.err.find(line), std::string::npos) << longRun.err;

  const auto song = readYm5(readFileBytes(dir / "long.ym"));
  ASSERT_TRUE(song.ok) << song.error;
  EXPECT_TRUE(song.frames == 4000 || song.frames == 4001) << song.frames;
  // The last frame plays AY 1's registers as its last writes left them.
  std::vector<u8> last(16, 0);
  for (const auto& write : vgm.writes)
    if (write.chip == 0) last[static_cast<size_t>(write.reg)] = static_cast<u8>(write.value);
  const std::vector<u8> masks = {0xFF, 0x0F, 0xFF, 0x0F, 0xFF, 0x0F, 0x1F, 0xFF,
                                 0x1F, 0x1F, 0x1F, 0xFF, 0xFF, 0x0F, 0x00, 0x00};
  for (size_t reg = 0; reg < 16; ++reg) last[reg] &= masks[reg];
  EXPECT_EQ(song.registers.back(), last);
}

// Each line counts the writes its file holds: the VGM both chips', the YM5
// file, which plays AY 1 alone, only AY 1's.
TEST_F(AyStreamRunTest, EachRecordingCountsTheWritesItHolds) {
  const MeasuredRun run = recordWriter(20, "both");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto vgm = readVgm(readFileBytes(dir / "both.vgm"));
  ASSERT_TRUE(vgm.ok) << vgm.error;
  // The file opens with 14 registers of each chip; each chip's reset is one
  // write the file spells as 14.
  const size_t firstChip = static_cast<size_t>(
      std::count_if(vgm.writes.begin(), vgm.writes.end(), [](const auto& write) { return write.chip == 0; }));
  ASSERT_GT(firstChip, 14u + 14u);
  ASSERT_GT(vgm.writes.size() - firstChip, 14u + 14u);  // AY 2 was written too
  const size_t bothWrites = vgm.writes.size() - 28 - 2 * 13, firstChipWrites = firstChip - 14 - 13;
  EXPECT_NE(run.err.find("[QELP headless] wrote both.vgm (VGM, " + withCommas(bothWrites) + " AY writes)\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(
      run.err.find("[QELP headless] wrote both.ym (YM5, " + withCommas(firstChipWrites) + " AY writes)\n"),
      std::string::npos)
      << run.err;
}

TEST_F(AyStreamRunTest, WritesThatCouldNotBeHeldLeaveTheRecordingsAsTheyWere) {
  writeFile("a.vgm", "an older recording");
  writeFile("a.ym", "another");
  // A file-size limit of 32 KiB refuses the second half of the first block
  // the held writes spill; the limit is not what ends the process.
  const std::vector<std::string> args = {"-c",
                                         "trap '' XFSZ; ulimit -f 64; exec \"$0\" \"$@\"",
                                         headlessBinary().string(),
                                         "--rom",
                                         fixtureRom,
                                         "--mockingboard",
                                         "4",
                                         "--load",
                                         program("ay-stream"),
                                         "--frames",
                                         "600",
                                         "--vgm",
                                         "a.vgm",
                                         "--ym",
                                         "a.ym"};
  const ProgramResult full = runProgram("/bin/sh", args, options);
  EXPECT_EQ(full.exitCode, 1) << full.err;
  // The run ends on the failure, and names the recording it left unwritten.
  EXPECT_TRUE(full.err.ends_with("ERROR: --vgm: cannot write a.vgm: cannot write the temporary file in " +
                                 dir.path().string() +
                                 ": File too large\n"
                                 "[QELP headless] --ym: did not write a.ym: its AY writes were lost with "
                                 "those of --vgm; the file already there was left as it was\n"))
      << full.err;
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(dir / "a.vgm"), "an older recording");
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(dir / "a.ym"), "another");
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().string().ends_with(".qelptmp")) << entry.path();

  // A recording into a FIFO reaches it through a file in the temporary
  // folder, which the check before the run finds missing (the pipe is never
  // opened).
  ASSERT_EQ(::mkfifo((dir / "pipe.vgm").c_str(), 0600), 0);
  qelp::test::RunOptions noTemp = options;
  noTemp.setEnv["TMPDIR"] = (dir / "missing").string();
  noTemp.timeoutSeconds = 30;
  const ProgramResult pipe = runProgram(headlessBinary(),
                                        {"--rom", fixtureRom, "--mockingboard", "4", "--load",
                                         program("ay-stream"), "--frames", "60", "--vgm", "pipe.vgm"},
                                        noTemp);
  EXPECT_EQ(pipe.exitCode, 1) << pipe.err;
  EXPECT_EQ(pipe.err, "--vgm: cannot write pipe.vgm: the temporary folder " + (dir / "missing").string() +
                          ": No such file or directory\n");
  EXPECT_EQ(pipe.err.find("wrote"), std::string::npos) << pipe.err;
}

}  // namespace
