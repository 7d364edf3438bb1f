// A --wav recording keeps to emulated time, end to end: a guest loaded with
// --load on the fixture ROM turns an AY tone up and clicks the speaker in
// adjacent instructions. Both are heard within a millisecond of the write's
// sample in the --vgm file of the same run (which is timed by cycles), the
// AY is silent before it, and a run that --until stops 10 ms after the
// click still holds the click at the same frame. A run whose --cycles budget
// ends soon after a click holds, up to its last sample, what a longer run
// holds there.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "HeadlessRunFixture.h"
#include "StereoWavReader.h"
#include "support/AyFileReaders.h"
#include "support/NumberText.h"

namespace {

using qelp::test::fixtureRom;
using qelp::test::ProgramResult;
using qelp::test::readFileBytes;
using qelp::test::readStereoWav;
using qelp::test::readVgm;
using qelp::test::StereoFile;

const std::string guest = QELP_E2E_SOUND_ONSETS;
const std::string lastClick = QELP_E2E_LAST_CLICK;
constexpr long oneMillisecond = 44;  // frames at 44,100 Hz
// Of 32,767: far above rounding noise, far below either onset (the click
// steps by 0.4 of full scale, the AY tone by a third of 0.35).
constexpr int audible = 1000;
constexpr long none = -1;

// The first frame where |sample| exceeds `audible`, or `none`.
long onset(const std::vector<int>& samples) {
  for (size_t i = 0; i < samples.size(); ++i)
    if (std::abs(samples[i]) > audible) return static_cast<long>(i);
  return none;
}

// The speaker is mono, so the right channel holds it alone; AY 1 plays on
// the left only, so the difference of the two holds the AY alone.
struct Onsets {
  long click = none;
  long tone = none;
  std::vector<int> ay;  // left - right, frame by frame
};

Onsets onsetsIn(const StereoFile& file) {
  Onsets found;
  for (size_t i = 0; i < file.left.size(); ++i) found.ay.push_back(file.left[i] - file.right[i]);
  found.click = onset(file.right);
  found.tone = onset(found.ay);
  return found;
}

class SoundTimelineTest : public qelp::test::HeadlessRunFixture {
 protected:
  ProgramResult record(const std::string& wav, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--rom",       fixtureRom, "--mockingboard", "4", "--load", "0x800:" + guest,
        "--test-port", "7",        "--wav",          wav};
    args.insert(args.end(), extra.begin(), extra.end());
    return headless(args);
  }
};

TEST_F(SoundTimelineTest, TheToneAndTheClickSoundAtTheSampleOfTheirWrite) {
  const ProgramResult run = record("onsets.wav", {"--vgm", "onsets.vgm"});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  const auto vgm = readVgm(readFileBytes(dir / "onsets.vgm"));
  ASSERT_TRUE(vgm.ok) << vgm.error;
  long written = none;
  for (const auto& write : vgm.writes)
    if (write.chip == 0 && write.reg == 8 && write.value == 15) written = static_cast<long>(write.sample);
  ASSERT_NE(written, none) << "the volume write is in the VGM file";

  const Onsets heard = onsetsIn(readStereoWav(dir / "onsets.wav"));
  ASSERT_NE(heard.tone, none);
  ASSERT_NE(heard.click, none);
  EXPECT_LE(std::labs(heard.tone - written), oneMillisecond)
      << "tone at " << heard.tone << ", write at " << written;
  EXPECT_LE(std::labs(heard.click - written), oneMillisecond)
      << "click at " << heard.click << ", write at " << written;
  // Nothing of the AY before its volume write: no early start, no click of a replayed reset.
  for (long i = 0; i < written && i < static_cast<long>(heard.ay.size()); ++i)
    ASSERT_EQ(heard.ay[static_cast<size_t>(i)], 0) << "frame " << i;
}

TEST_F(SoundTimelineTest, ARunStoppedByUntilTenMillisecondsAfterTheClickHoldsIt) {
  const std::vector<u8> program = readFileBytes(guest);
  ASSERT_GE(program.size(), 5u);
  char stop[8];
  std::snprintf(stop, sizeof stop, "0x%04X", program[3] | program[4] << 8);

  const ProgramResult whole = record("whole.wav");
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  const ProgramResult stopped = record("stopped.wav", {"--until", stop});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;

  const Onsets full = onsetsIn(readStereoWav(dir / "whole.wav"));
  const StereoFile cut = readStereoWav(dir / "stopped.wav");
  const Onsets early = onsetsIn(cut);
  ASSERT_NE(full.click, none);
  EXPECT_EQ(early.click, full.click);
  EXPECT_EQ(early.tone, full.tone);
  // The stop is about 10 ms after the click, and the file runs up to it.
  EXPECT_NEAR(static_cast<double>(cut.right.size() - static_cast<size_t>(full.click)), 10 * oneMillisecond,
              oneMillisecond);
}

// The --cycles budget ends K cycles after the click, in the last frame,
// which the budget cuts short: that frame is rendered at the recording's
// clock like every other, so the file is a prefix of a longer run's.
TEST_F(SoundTimelineTest, ARunThatCyclesEndSoonAfterAClickHoldsWhatALongerRunHolds) {
  const std::vector<u8> program = readFileBytes(lastClick);
  ASSERT_GE(program.size(), 5u);
  char click[8];
  std::snprintf(click, sizeof click, "0x%04X", program[3] | program[4] << 8);
  const std::vector<std::string> machine = {"--rom", fixtureRom, "--load", "0x800:" + lastClick};
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = machine;
    args.insert(args.end(), extra.begin(), extra.end());
    return headless(args);
  };

  // The cycle of the click, counted as --cycles counts.
  const ProgramResult probe = run({"--until", click});
  ASSERT_EQ(probe.exitCode, 0) << probe.err;
  const std::string reached = std::string("reached $") + (click + 2) + " after ";
  const size_t at = probe.err.find(reached);
  ASSERT_NE(at, std::string::npos) << probe.err;
  const size_t digits = at + reached.size();
  const unsigned long long clickCycle =
      qelp::test::fromCommas(probe.err.substr(digits, probe.err.find(' ', digits) - digits));

  const ProgramResult longer = run({"--cycles", std::to_string(clickCycle + 40000), "--wav", "longer.wav"});
  ASSERT_EQ(longer.exitCode, 0) << longer.err;
  const StereoFile reference = readStereoWav(dir / "longer.wav");
  const long heard = onset(reference.right);
  ASSERT_NE(heard, none) << "the click is in the longer run";

  for (const unsigned long long k : {500ull, 2000ull, 5000ull, 12000ull}) {
    SCOPED_TRACE("the budget ends " + std::to_string(k) + " cycles after the click");
    const std::string name = "cut-" + std::to_string(k) + ".wav";
    const ProgramResult cut = run({"--cycles", std::to_string(clickCycle + k), "--wav", name});
    ASSERT_EQ(cut.exitCode, 0) << cut.err;
    const StereoFile file = readStereoWav(dir / name);
    ASSERT_GT(file.right.size(), static_cast<size_t>(heard)) << "the file reaches the click";
    ASSERT_LE(file.right.size(), reference.right.size());
    size_t differ = 0;
    size_t first = 0;
    for (size_t i = file.right.size(); i-- > 0;) {
      if (file.left[i] != reference.left[i] || file.right[i] != reference.right[i]) {
        ++differ;
        first = i;
      }
    }
    EXPECT_EQ(differ, 0u) << "of " << file.right.size() << " frames, from frame " << first << " (click at "
                          << heard << "): " << file.right[first] << " instead of " << reference.right[first];
  }
}

}  // namespace
