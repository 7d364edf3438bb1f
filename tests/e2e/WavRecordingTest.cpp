// --wav end to end: a guest plays a 1,000.7 Hz square wave on the speaker
// for about an emulated second and exits through the test port; sox reads
// the recording. Also the recording's failures and the host device's.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HeadlessRunFixture.h"
#include "StereoWavReader.h"
#include "support/DeviceStandIns.h"
#include "support/FailureExcerpt.h"
#include "support/FifoReader.h"
#include "support/NumberText.h"

namespace {

namespace fs = std::filesystem;
using qelp::test::fixtureRom;
using qelp::test::ProgramResult;
using qelp::test::readFileBytes;
using qelp::test::readStereoWav;
using qelp::test::runProgram;
using qelp::test::StereoFile;

const std::string toneProgram = QELP_E2E_TONE_PROGRAM;

u64 numberAfter(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return 0;
  return qelp::test::fromCommas(match[1]);
}

// The value sox's stat effect prints on the line that starts with `label`.
double soxStat(const std::string& statOutput, const std::string& label) {
  std::smatch match;
  if (!std::regex_search(statOutput, match, std::regex(label + ":\\s+(-?[0-9.]+)"))) return -1.0;
  return std::stod(match[1]);
}

class WavRecordingTest : public qelp::test::HeadlessRunFixture {
 protected:
  ProgramResult record(const std::string& wav, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--rom",       fixtureRom, "--load", toneProgram,
                                     "--test-port", "7",        "--wav",  wav};
    args.insert(args.end(), extra.begin(), extra.end());
    return headless(args);
  }

  // Sample frames the run wrote, as it reports them ("samples"), and the cycles it ran.
  static void expectFramesFor(const ProgramResult& run, const std::string& wav, double clockHz) {
    const u64 cycles = numberAfter(run.err, "test port: exit 0 after ([0-9,]+) cycles");
    ASSERT_GT(cycles, 1'000'000u) << run.err;
    const auto frames = static_cast<u64>(44100.0 * static_cast<double>(cycles) / clockHz);
    EXPECT_NE(
        run.err.find("[QELP headless] wrote " + wav + " (" + qelp::test::withCommas(frames) + " samples)\n"),
        std::string::npos)
        << run.err;
  }

  std::string sox(const std::vector<std::string>& args) { return runProgram(QELP_SOX, args, options).err; }
};

TEST_F(WavRecordingTest, TheToneIsRecordedAtTheEmulatedTime) {
  const ProgramResult run = record("tone.wav");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  expectFramesFor(run, "tone.wav", 1022727.0);

  EXPECT_EQ(runProgram(QELP_SOXI, {"-c", "tone.wav"}, options).out, "2\n");
  EXPECT_EQ(runProgram(QELP_SOXI, {"-r", "tone.wav"}, options).out, "44100\n");
  EXPECT_EQ(runProgram(QELP_SOXI, {"-b", "tone.wav"}, options).out, "16\n");

  const StereoFile file = readStereoWav(dir / "tone.wav");
  ASSERT_GT(file.left.size(), 44100u);
  EXPECT_EQ(file.left, file.right);

  // The level of a 0/1 square wave with its DC taken out, x 0.4: 0.2 RMS.
  const double rms = soxStat(sox({"tone.wav", "-n", "stat"}), "RMS\\s+amplitude");
  EXPECT_NEAR(rms, 0.2, 0.2 * 0.05);
  // stat's frequency is a slope estimate that holds for a sine: measured on
  // the fundamental, after a band-pass of 500-1,500 Hz.
  const double hz =
      soxStat(sox({"tone.wav", "-n", "remix", "1", "sinc", "500-1500", "stat"}), "Rough\\s+frequency");
  EXPECT_NEAR(hz, 1022727.0 / 1022.0, 1000.7 * 0.005);

  // Emulated time alone decides what is written.
  const ProgramResult again = record("again.wav");
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileBytes(dir / "again.wav"),
                      readFileBytes(dir / "tone.wav"));
}

TEST_F(WavRecordingTest, PalRecordsAtItsOwnClock) {
  const ProgramResult run = record("pal.wav", {"--pal"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  expectFramesFor(run, "pal.wav", 1015625.0);
}

TEST_F(WavRecordingTest, AFolderThatIsMissingFailsBeforeTheRun) {
  const ProgramResult run = record("missing/tone.wav");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.err.ends_with("--wav: cannot write missing/tone.wav: No such file or directory\n"))
      << run.err;
  EXPECT_EQ(run.err.find("capture: running"), std::string::npos) << run.err;
}

// A target that turns into a folder while the run goes on cannot be
// replaced: the recording is kept beside it under the first free kept name,
// as an ordinary new file. The run is held at the program's launch, where
// the trace opens its FIFO and waits for a reader, until the folder is made.
TEST_F(WavRecordingTest, ATargetThatCannotBeReplacedIsKeptBesideIt) {
  using namespace std::chrono_literals;
  ASSERT_EQ(::mkfifo((dir / "trace.fifo").c_str(), 0644), 0);
  writeFile("tone.kept.wav", "an earlier take");
  const mode_t umaskNow = ::umask(022);
  qelp::test::ChildProcess run(qelp::test::headlessBinary(),
                               {"--rom", fixtureRom, "--load", toneProgram, "--test-port", "7", "--wav",
                                "tone.wav", "--trace-file", "trace.fifo"},
                               dir.path(), options.setEnv, dir / "out.txt", dir / "err.txt");
  ::umask(umaskNow);
  bool launched = false;
  for (int i = 0; i < 60000 && !launched && run.runsFor(1ms); ++i)
    launched = qelp::test::readFileText(dir / "err.txt").find("] launched $") != std::string::npos;
  ASSERT_TRUE(launched) << qelp::test::readFileText(dir / "err.txt");
  fs::create_directory(dir / "tone.wav");
  qelp::test::FifoReader trace(dir / "trace.fifo");
  EXPECT_EQ(run.wait(), 1);
  EXPECT_FALSE(trace.finish().empty());

  const std::string err = qelp::test::readFileText(dir / "err.txt");
  const size_t failed = err.find(
      "ERROR: --wav: cannot write tone.wav: Is a directory; the recording is kept as tone.kept-2.wav\n");
  EXPECT_NE(failed, std::string::npos) << err;
  const size_t outcome = err.find("[QELP headless] test port: exit 0 after ");
  EXPECT_TRUE(outcome != std::string::npos && outcome > failed) << "the outcome follows the outputs\n" << err;
  const StereoFile kept = readStereoWav(dir / "tone.kept-2.wav");
  EXPECT_GT(kept.left.size(), 44100u);
  EXPECT_EQ(fs::status(dir / "tone.kept-2.wav").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, qelp::test::readFileText(dir / "tone.kept.wav"),
                      "an earlier take");
  EXPECT_TRUE(fs::is_empty(dir / "tone.wav"));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_NE(entry.path().extension(), ".qelptmp") << entry.path();
}

TEST_F(WavRecordingTest, ARunThatFailsAfterTheStartLeavesNoTemporaryFile) {
  // A profile into a full device (a stand-in made here) fails after the run.
  if (!qelp::test::makeDeviceStandIn(dir / "full", qelp::test::fullDevice))
    GTEST_SKIP() << "cannot make a device here";
  const ProgramResult run = record("tone.wav", {"--profile", "full"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("ERROR: --profile: cannot write full: No space left on device\n"), std::string::npos)
      << run.err;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_NE(entry.path().extension(), ".qelptmp") << entry.path();
  EXPECT_FALSE(fs::exists(dir / "tone.wav"));
}

TEST_F(WavRecordingTest, AHostDeviceThatCannotOpenIsReportedOnceWithSdlsReason) {
  options.setEnv["SDL_AUDIODRIVER"] = "no-such-driver";
  // The device opens in the background and the run does not wait for it:
  // the failure is reported once it has answered, and the guest loops until
  // then.
  const std::string warning =
      "[WARN] Audio: cannot open the host audio device (SDL: Audio target 'no-such-driver' not available) — "
      "audio disabled\n";
  const std::string loop = writeFile("loop.bin", std::string("\x4C\x00\x08", 3));  // JMP $0800
  const ProgramResult run = headlessUntilErrorShows(
      {"--rom", fixtureRom, "--load", "0x800:" + loop, "--frames", "10000000"}, {warning});
  EXPECT_EQ(run.exitCode, 130) << run.err;
  const size_t first = run.err.find(warning);
  EXPECT_NE(first, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(warning, first + 1), std::string::npos) << run.err;
}

}  // namespace
