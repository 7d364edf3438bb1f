// The WAV recorder: the bytes of the header and the samples, read back by a
// reader written here from the published RIFF layout; publishing, the kept
// copies when the target cannot be replaced, FIFO and device targets that
// take the file in place, and the failures.

#include "audio/WavRecorder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/DeviceStandIns.h"
#include "support/FifoReader.h"
#include "support/FileContents.h"
#include "support/OtherUser.h"
#include "support/ScopedKeptCopyFolder.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using qelp::test::readFileBytes;
using qelp::test::TempDir;
using qelp::test::writeFileText;

u32 u32At(const std::vector<u8>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<u32>(bytes[at + 3]) << 24;
}
u32 u16At(const std::vector<u8>& bytes, size_t at) { return bytes[at] | bytes[at + 1] << 8; }
std::string tagAt(const std::vector<u8>& bytes, size_t at) {
  return std::string(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 4);
}

// A whole PCM WAV file as the format defines it: its sizes agree with the
// file's length.
void expectWholeWav(const std::vector<u8>& file, u32 channels, u32 rate, u64 frames) {
  ASSERT_GE(file.size(), 44u);
  EXPECT_EQ(tagAt(file, 0), "RIFF");
  EXPECT_EQ(u32At(file, 4), file.size() - 8);
  EXPECT_EQ(tagAt(file, 8), "WAVE");
  EXPECT_EQ(tagAt(file, 12), "fmt ");
  EXPECT_EQ(u32At(file, 16), 16u);
  EXPECT_EQ(u16At(file, 20), 1u);
  EXPECT_EQ(u16At(file, 22), channels);
  EXPECT_EQ(u32At(file, 24), rate);
  EXPECT_EQ(u32At(file, 28), rate * channels * 2);
  EXPECT_EQ(u16At(file, 32), channels * 2);
  EXPECT_EQ(u16At(file, 34), 16u);
  EXPECT_EQ(tagAt(file, 36), "data");
  EXPECT_EQ(u32At(file, 40), frames * channels * 2);
  EXPECT_EQ(file.size(), 44 + frames * channels * 2);
}

bool anyTemporaryFile(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".qelptmp") return true;
  return false;
}

TEST(WavRecorder, ConvertsSamplesWithHalvesAwayFromZero) {
  const struct {
    float in;
    i16 out;
  } cases[] = {
      {0.5f, 16384},
      {-1.0f, -32767},
      {1.0f, 32767},
      {1.5f, 32767},
      {-1.5f, -32767},
      {0.00001526f, 1},
      {-0.00001526f, -1},
      {0.00001525f, 0},
      {0.0f, 0},
      {std::nanf(""), 0},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
  };
  for (const auto& c : cases) EXPECT_EQ(wavSampleFromFloat(c.in), c.out) << c.in;
}

TEST(WavRecorder, AnEmptyRecordingIsA44ByteFile) {
  TempDir dir;
  WavRecorder recorder;
  qelp::OutputError error;
  ASSERT_TRUE(recorder.begin(dir / "take.wav", 44100, 2, error)) << error.code.message();
  EXPECT_TRUE(recorder.isRecording());
  EXPECT_EQ(recorder.rate(), 44100u);
  ASSERT_TRUE(recorder.finish().written());
  EXPECT_FALSE(recorder.isRecording());
  const std::vector<u8> file = readFileBytes(dir / "take.wav");
  ASSERT_EQ(file.size(), 44u);
  expectWholeWav(file, 2, 44100, 0);
  EXPECT_EQ(u32At(file, 4), 36u);
  EXPECT_EQ(u32At(file, 28), 176400u);
  EXPECT_EQ(u16At(file, 32), 4u);
  EXPECT_FALSE(anyTemporaryFile(dir.path()));
}

TEST(WavRecorder, WritesSamplesLittleEndianAfterTheHeader) {
  TempDir dir;
  WavRecorder recorder;
  qelp::OutputError error;
  ASSERT_TRUE(recorder.begin(dir / "take.wav", 44100, 2, error)) << error.code.message();
  const float frames[] = {0.5f, -1.0f, 1.5f, std::nanf("")};
  recorder.append(frames, 1);
  recorder.append(frames + 2, 1);
  recorder.append(frames, 0);
  EXPECT_EQ(recorder.framesRecorded(), 2u);
  ASSERT_TRUE(recorder.finish().written());
  const std::vector<u8> file = readFileBytes(dir / "take.wav");
  expectWholeWav(file, 2, 44100, 2);
  EXPECT_EQ(std::vector<u8>(file.begin() + 44, file.end()),
            (std::vector<u8>{0x00, 0x40, 0x01, 0x80, 0xFF, 0x7F, 0x00, 0x00}));
}

TEST(WavRecorder, TheSizeFieldsSaturateBelow0xFFFFFFDB) {
  struct Case {
    unsigned channels;
    u64 frames;
    u32 dataSize;
  };
  const Case cases[] = {
      {2, 1'073'741'814, 4'294'967'256u},  // the last whole stereo frame below the cap
      {2, 1'073'741'815, 4'294'967'256u},  // one more: saturated
      {2, u64{1} << 40, 4'294'967'256u},   //
      {1, u64{1} << 40, 4'294'967'258u},   // mono: 2-byte frames
      {2, 1000, 4000u},                    //
  };
  for (const Case& c : cases) {
    std::array<u8, WavRecorder::headerBytes> header{};
    writeWavHeader(header, 44100, c.channels, c.frames);
    const std::vector<u8> bytes(header.begin(), header.end());
    EXPECT_EQ(u32At(bytes, 40), c.dataSize) << c.frames;
    EXPECT_EQ(u32At(bytes, 4), c.dataSize + 36u) << c.frames;
  }
}

TEST(WavRecorder, ReplacesTheTargetAndLeavesNothingElse) {
  TempDir dir;
  WavRecorder recorder;
  EXPECT_EQ(recorder.finish().error.code, std::errc::bad_file_descriptor);  // nothing recording

  writeFileText(dir / "take.wav", "an older take");
  qelp::OutputError error;
  ASSERT_TRUE(recorder.begin(dir / "take.wav", 22050, 1, error)) << error.code.message();
  EXPECT_TRUE(anyTemporaryFile(dir.path()));
  ASSERT_TRUE(recorder.finish().written());
  expectWholeWav(readFileBytes(dir / "take.wav"), 1, 22050, 0);
  EXPECT_FALSE(anyTemporaryFile(dir.path()));
}

TEST(WavRecorder, AnUnfinishedRecordingLeavesNothing) {
  TempDir dir;
  qelp::OutputError error;
  {
    WavRecorder recorder;
    ASSERT_TRUE(recorder.begin(dir / "a.wav", 44100, 2, error)) << error.code.message();
    ASSERT_TRUE(recorder.begin(dir / "b.wav", 44100, 2, error))
        << error.code.message();  // abandons the first
    recorder.discard();
    EXPECT_FALSE(recorder.isRecording());
    recorder.discard();  // nothing recording: nothing happens
    EXPECT_TRUE(fs::is_empty(dir.path()));
    ASSERT_TRUE(recorder.begin(dir / "c.wav", 44100, 2, error)) << error.code.message();
  }  // destroyed while recording
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A recording that cannot start gives the writer's reason; the target's
// judgement is the writer's own (services/OutputTarget.h).
TEST(WavRecorder, BeginFailuresGiveTheReason) {
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir& dir)> make;  // returns the target
    std::errc reason;
  };
  const Case cases[] = {
      {"a missing folder", [](const TempDir& dir) { return dir / "missing" / "take.wav"; },
       std::errc::no_such_file_or_directory},
      {"a file for a folder",
       [](const TempDir& dir) {
         writeFileText(dir / "file", "x");
         return dir / "file" / "take.wav";
       },
       std::errc::not_a_directory},
      {"a folder with its slash",
       [](const TempDir& dir) {
         fs::create_directory(dir / "out");
         return fs::path((dir / "out").string() + "/");
       },
       std::errc::is_a_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = c.make(dir);
    WavRecorder recorder;
    qelp::OutputError error;
    EXPECT_FALSE(recorder.begin(target, 44100, 2, error));
    EXPECT_EQ(error.code, c.reason) << error.code.message();
    EXPECT_FALSE(recorder.isRecording());
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      EXPECT_NE(entry.path().extension(), ".qelptmp") << entry.path();
  }
  TempDir dir;
  WavRecorder recorder;
  qelp::OutputError error;
  EXPECT_FALSE(recorder.begin(dir / "take.wav", 44100, 0, error));
  EXPECT_EQ(error.code, std::errc::invalid_argument);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WavRecorder, ARecordingThatCannotBePublishedIsKeptUnderAFreeName) {
  struct Case {
    std::vector<std::string> present;  // kept names already there
    std::string keptAs;                // beside the target; empty: in the folder of kept copies
  };
  std::vector<std::string> allTaken = {"take.kept.wav"};
  for (int n = 2; n <= 999; ++n) allTaken.push_back("take.kept-" + std::to_string(n) + ".wav");
  const Case cases[] = {
      {{}, "take.kept.wav"},
      {{"take.kept.wav", "take.kept-2.wav"}, "take.kept-3.wav"},
      {{"take.kept.wav", "take.kept-3.wav"}, "take.kept-2.wav"},
      {allTaken, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keptAs);
    TempDir dir;
    const qelp::test::ScopedKeptCopyFolder elsewhere;
    for (const std::string& name : c.present) writeFileText(dir / name, "earlier " + name);

    WavRecorder recorder;
    qelp::OutputError error;
    ASSERT_TRUE(recorder.begin(dir / "take.wav", 44100, 2, error)) << error.code.message();
    fs::create_directory(dir / "take.wav");  // a folder by the end: the file cannot replace it
    const float frame[] = {0.5f, -0.5f};
    recorder.append(frame, 1);
    const qelp::OutputOutcome finished = recorder.finish();
    EXPECT_EQ(finished.error.code, std::errc::is_a_directory);

    // Never at a temporary name, which the next run to the name would sweep.
    EXPECT_EQ(finished.kept, c.keptAs.empty() ? elsewhere.path() / "take.kept.wav" : dir / c.keptAs);
    expectWholeWav(readFileBytes(finished.kept), 2, 44100, 1);
    for (const std::string& name : c.present)
      EXPECT_EQ(qelp::test::readFileText(dir / name), "earlier " + name) << name;
    EXPECT_TRUE(fs::is_directory(dir / "take.wav"));
    EXPECT_FALSE(anyTemporaryFile(dir.path()));
  }
}

TEST(WavRecorder, AShortWriteFailsTheRecordingAndDeletesIt) {
  TempDir dir;
  WavRecorder recorder;
  qelp::OutputError error;
  ASSERT_TRUE(recorder.begin(dir / "take.wav", 44100, 2, error)) << error.code.message();

  // A file-size limit makes the writes beyond 64 KiB fail (EFBIG) instead of
  // killing the process.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 65536;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::vector<float> block(2 * 44100, 0.25f);
  recorder.append(block.data(), 44100);
  const qelp::OutputOutcome finished = recorder.finish();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(finished.error.code, std::errc::file_too_large);
  EXPECT_TRUE(finished.kept.empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A FIFO or a device is never replaced: the whole recording, its final
// header first, is written into it at the end.
TEST(WavRecorder, AFifoOrDeviceTargetTakesTheWholeFileInPlace) {
  TempDir dir;
  const fs::path fifo = dir / "take.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  qelp::test::FifoReader reader(fifo);
  ASSERT_TRUE(reader.opened());
  WavRecorder recorder;
  qelp::OutputError error;
  ASSERT_TRUE(recorder.begin(fifo, 44100, 2, error)) << error.code.message();
  const std::vector<float> block(2 * 1000, 0.25f);
  recorder.append(block.data(), 1000);
  ASSERT_TRUE(recorder.finish().written());
  const std::string& bytes = reader.finish();
  expectWholeWav(std::vector<u8>(bytes.begin(), bytes.end()), 2, 44100, 1000);
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A FIFO that is gone by the end leaves a file in its place.
  ASSERT_TRUE(recorder.begin(fifo, 44100, 2, error)) << error.code.message();
  recorder.append(block.data(), 1000);
  fs::remove(fifo);
  ASSERT_TRUE(recorder.finish().written());
  expectWholeWav(readFileBytes(fifo), 2, 44100, 1000);

  // A stand-in for /dev/null, made here (only root may make devices).
  const fs::path device = dir / "null";
  if (qelp::test::makeDeviceStandIn(device, qelp::test::nullDevice)) {
    ASSERT_TRUE(recorder.begin(device, 44100, 2, error)) << error.code.message();
    recorder.append(block.data(), 1000);
    EXPECT_TRUE(recorder.finish().written());
    EXPECT_TRUE(qelp::test::isDevice(device, qelp::test::nullDevice));
  }
  EXPECT_FALSE(anyTemporaryFile(dir.path()));
}

// A kept copy is this user's, with the bits the recording would have had:
// a private target's copy is as private.
TEST(WavRecorder, AKeptCopyHasTheBitsTheRecordingWouldHaveHad) {
  TempDir dir;
  writeFileText(dir / "take.wav", "old");
  fs::permissions(dir / "take.wav", fs::perms::owner_read | fs::perms::owner_write);
  const mode_t umaskNow = ::umask(022);
  WavRecorder recorder;
  qelp::OutputError error;
  ASSERT_TRUE(recorder.begin(dir / "take.wav", 44100, 2, error)) << error.code.message();
  ::umask(umaskNow);
  // The target becomes a folder during the run: the rename cannot replace it.
  fs::remove(dir / "take.wav");
  fs::create_directory(dir / "take.wav");
  const qelp::OutputOutcome finished = recorder.finish();
  EXPECT_EQ(finished.error.code, std::errc::is_a_directory);
  EXPECT_EQ(finished.kept, dir / "take.kept.wav");
  expectWholeWav(readFileBytes(dir / "take.kept.wav"), 2, 44100, 0);
  EXPECT_EQ(fs::status(dir / "take.kept.wav").permissions(), fs::perms::owner_read | fs::perms::owner_write)
      << std::oct << static_cast<unsigned>(fs::status(dir / "take.kept.wav").permissions());
  EXPECT_FALSE(anyTemporaryFile(dir.path()));
}

}  // namespace
