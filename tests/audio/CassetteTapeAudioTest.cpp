// The cassette's tape sound from files that sox makes here: a 1 kHz tone at
// half scale in 48 kHz stereo WAV, FLAC, Ogg Vorbis and MP3 decodes to mono
// at the output rate with the file's length, pitch and 0.71 x its level;
// a rate change mid-tape resumes at the same time; files that cannot be
// decoded are refused and nothing plays.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include "audio/CassetteDevice.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr double toneHz = 1000.0;
constexpr double toneLevel = 0.5;  // sox's vol

// Renders the playing tape in device-sized blocks until it stops (at most `limit` frames).
std::vector<float> renderTape(CassetteDevice& cassette, size_t limit) {
  std::vector<float> all;
  std::vector<float> block(512);
  while (cassette.playing.load() && all.size() < limit) {
    cassette.renderMono(block.data(), 512);
    all.insert(all.end(), block.begin(), block.end());
  }
  return all;
}

// Frequency from the first and last rising zero crossings (interpolated) of `samples`.
double measuredHz(const std::vector<float>& samples, size_t from, size_t to, double rate) {
  double first = -1.0;
  double last = -1.0;
  int crossings = 0;
  for (size_t i = from + 1; i < to; ++i) {
    if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
      const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0.0;
}

double rms(const std::vector<float>& samples, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

class CassetteTapeAudio : public ::testing::Test {
 protected:
  // A one-second 1 kHz tone at half scale, 48 kHz stereo, in the format of the extension.
  fs::path tone(const std::string& name) {
    const fs::path path = dir / name;
    const auto made = qelp::test::runProgram(QELP_SOX, {"-n", "-r", "48000", "-c", "2", path.string(),
                                                        "synth", "1", "sine", "1000", "vol", "0.5"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return path;
  }

  // The RMS level of the file's left channel over that stretch, as sox reads it.
  static double fileRms(const fs::path& path, double start, double length) {
    const auto stat = qelp::test::runProgram(
        QELP_SOX,
        {path.string(), "-n", "remix", "1", "trim", std::to_string(start), std::to_string(length), "stat"});
    std::smatch match;
    if (!std::regex_search(stat.err, match, std::regex("RMS\\s+amplitude:\\s+([0-9.]+)"))) {
      ADD_FAILURE() << stat.err;
      return 0.0;
    }
    return std::stod(match[1]);
  }

  qelp::test::TempDir dir;
};

TEST_F(CassetteTapeAudio, ToneFilesDecodeToMonoAtTheOutputRate) {
  for (const std::string name : {"tone.wav", "tone.flac", "tone.ogg", "tone.mp3"}) {
    SCOPED_TRACE(name);
    CassetteDevice cassette;
    cassette.volume = 0.8f;
    const fs::path path = tone(name);
    ASSERT_TRUE(cassette.loadAudio(path.string())) << cassette.lastError;
    EXPECT_TRUE(cassette.lastError.empty());
    EXPECT_TRUE(cassette.tapeLoaded);
    EXPECT_EQ(cassette.noiseMode, 2u);
    EXPECT_EQ(cassette.audioPath, path.string());
    EXPECT_EQ(cassette.playing.load(), 0) << "a loaded tape waits for its start";

    // 48,000 frames scaled to 44,100; MP3 may carry an encoder's padding.
    const double frames = static_cast<double>(cassette.decodedLength);
    EXPECT_GE(frames, 44100 * 0.99);
    EXPECT_LE(frames, 44100 * 1.01 + (name == "tone.mp3" ? 2500 : 0));

    cassette.startTape();
    const std::vector<float> out = renderTape(cassette, 4 * 44100);
    EXPECT_EQ(cassette.playing.load(), 0) << "the end of the file stops the tape";
    EXPECT_NEAR(static_cast<double>(cassette.decodedPosition), frames, frames * 0.01 + 1200);
    ASSERT_GT(out.size(), 40000u);
    // The steady middle of the tone (past the fade-in and the converter's start).
    const size_t from = 4000;
    const size_t to = 40000;
    EXPECT_NEAR(measuredHz(out, from, to, 44100.0), toneHz, toneHz * 0.005);
    const double level = fileRms(path, from / 44100.0, (to - from) / 44100.0);
    EXPECT_NEAR(rms(out, from, to), 0.71 * 0.8 * level, 0.71 * 0.8 * level * 0.02);
  }
}

TEST_F(CassetteTapeAudio, ARateChangeMidTapeResumesAtTheSameTime) {
  CassetteDevice cassette;
  ASSERT_TRUE(cassette.loadAudio(tone("tone.wav").string())) << cassette.lastError;
  cassette.startTape();
  std::vector<float> block(22050);
  cassette.renderMono(block.data(), 22050);  // half a second at 44,100
  cassette.setSampleRate(48000);
  EXPECT_EQ(cassette.decodedPosition, 24000u);
  EXPECT_EQ(cassette.decodedLength, 48000u);
  EXPECT_EQ(cassette.playing.load(), 1);

  // At the file's own rate the samples are the file's, from half a second on
  // (faded in over the first 64 after the reopening).
  const std::vector<float> rest = renderTape(cassette, 4 * 48000);
  EXPECT_EQ(cassette.decodedPosition, 48000u) << "the second half, to the end";
  for (size_t i = 64; i < 200; ++i) {
    const double t = (24000.0 + static_cast<double>(i)) / 48000.0;
    EXPECT_NEAR(rest[i], 0.71 * toneLevel * std::sin(2 * std::numbers::pi * toneHz * t), 2e-3) << i;
  }
}

TEST_F(CassetteTapeAudio, UndecodableFilesAreRefused) {
  std::ofstream(dir / "notes.txt") << "Side A: a BASIC program\n";
  std::ofstream(dir / "empty.wav");
  fs::create_directory(dir / "folder.wav");
  for (const std::string name : {"notes.txt", "empty.wav", "folder.wav", "missing.wav"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    // In place of a tape that played: no tape is left.
    CassetteDevice replaced;
    ASSERT_TRUE(replaced.loadAudio(tone("good.wav").string()));
    EXPECT_FALSE(replaced.loadAudio(path));
    EXPECT_EQ(replaced.lastError, "Cannot decode audio: " + path);
    EXPECT_FALSE(replaced.tapeLoaded);
    EXPECT_FALSE(replaced.tapeAudioMode.load());
    EXPECT_FALSE(replaced.decoderOpen);
    EXPECT_TRUE(replaced.audioPath.empty());

    CassetteDevice cassette;
    EXPECT_FALSE(cassette.loadAudio(path));
    EXPECT_EQ(cassette.lastError, "Cannot decode audio: " + path);
    cassette.startTape();
    EXPECT_EQ(cassette.playing.load(), 0);
    std::vector<float> out(4096, 1.0f);
    cassette.renderMono(out.data(), 4096);
    EXPECT_EQ(out, std::vector<float>(4096, 0.0f));
  }
}

}  // namespace
