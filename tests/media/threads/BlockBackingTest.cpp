// Block512Backing's commit tick on a copy of the 800K 2IMG volume P8_SRC.2mg,
// with the process-wide write-back executor and a clock moved by hand: the
// first save a second after the first dirty step, blocks rewritten
// meanwhile kept dirty, the back-off after failures, the diversion to a
// guest copy when another program changed the image, and the refusals.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "media/BlockWriteBack.h"
#include "support/Eventually.h"
#include "support/FileContents.h"
#include "support/HandClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace fs = std::filesystem;
using qelp::Block512Backing;
using qelp::test::LogCapture;

namespace {

using Bytes = std::vector<u8>;
constexpr i64 second = 1'000'000'000;
constexpr u64 headerBytes = 64;
constexpr u64 volumeBytes = 1600 * 512;

using qelp::test::HandClock;

class BlockBacking : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path source = qelp::test::testdataDir() / "disks/525/P8_SRC.2mg";
    if (!fs::exists(source)) GTEST_SKIP() << "test material not found: " << source;
    original = qelp::test::readFileBytes(source);
    ASSERT_EQ(original.size(), headerBytes + volumeBytes);
    image = dir / "P8_SRC.2mg";
    qelp::test::writeFileBytes(image, original);
    backing.setVolume(Bytes(original.begin() + headerBytes, original.end()));
    backing.dataOffset = headerBytes;
    backing.dataLength = volumeBytes;
    backing.imagePath = image.string();
    backing.mountIdentity = readFileIdentity(image.string(), true);
    backing.mounted = backing.persistent = backing.enabled = true;
    backing.tag = 7;
  }

  // One commit step as the controller makes it.
  std::shared_ptr<Block512Backing::WriteBackOperation> step() {
    backing.executor = qelp::writeBackExecutor();
    return backing.commit(false);
  }
  // Waits for the write-back in flight, then collects it with a step.
  void finish() {
    ASSERT_TRUE(qelp::test::eventually([&] { return !backing.inFlight || backing.inFlight->isReady(); }))
        << "the write-back did not finish";
    step();
  }
  void write(u32 block, u8 fill) {
    const Bytes bytes(512, fill);
    ASSERT_TRUE(backing.writeBlock(block, bytes.data()));
  }
  // The original file with these blocks filled.
  Bytes expected(const std::vector<std::pair<u32, u8>>& blocks) const {
    Bytes bytes = original;
    for (const auto& [block, fill] : blocks)
      std::fill_n(bytes.begin() + headerBytes + block * 512, 512, fill);
    return bytes;
  }

  HandClock clock;
  qelp::test::TempDir dir;
  fs::path image;
  Bytes original;
  Block512Backing backing;
};

TEST_F(BlockBacking, SavesASecondAfterTheFirstDirtyStep) {
  EXPECT_EQ(step(), nullptr) << "nothing dirty";
  write(5, 0x55);
  write(1599, 0x99);
  EXPECT_EQ(step(), nullptr);
  clock.advance(second - 1);
  EXPECT_EQ(step(), nullptr);
  clock.advance(1);
  LogCapture log;
  ASSERT_NE(step(), nullptr);
  finish();
  EXPECT_EQ(qelp::test::readFileBytes(image), expected({{5, 0x55}, {1599, 0x99}}));
  EXPECT_FALSE(backing.anyDirty);
  EXPECT_TRUE(backing.lastError.empty());
  EXPECT_TRUE(log.has("INFO HDV: Saved 2 modified blocks to " + image.string()));

  // The next change is due a second after that success, not after itself.
  clock.advance(5 * second);
  write(6, 0x66);
  ASSERT_NE(step(), nullptr) << "written at the next step";
  finish();
  EXPECT_EQ(qelp::test::readFileBytes(image), expected({{5, 0x55}, {6, 0x66}, {1599, 0x99}}));
}

TEST_F(BlockBacking, ABlockRewrittenDuringItsSaveStaysDirty) {
  write(5, 0x55);
  write(9, 0x99);
  EXPECT_EQ(step(), nullptr);
  clock.advance(second);
  ASSERT_NE(step(), nullptr);
  write(5, 0xAA);  // while the save of its first contents may still run
  finish();
  EXPECT_TRUE(backing.anyDirty);
  EXPECT_TRUE(backing.dirtyBits[5]);
  EXPECT_FALSE(backing.dirtyBits[9]);
  EXPECT_EQ(step(), nullptr) << "a second after the success";
  clock.advance(second);
  ASSERT_NE(step(), nullptr);
  finish();
  EXPECT_FALSE(backing.anyDirty);
  EXPECT_EQ(qelp::test::readFileBytes(image), expected({{5, 0xAA}, {9, 0x99}}));
}

TEST_F(BlockBacking, FailuresBackOffUpToEightySeconds) {
  write(3, 0x33);
  // Mounted as a file shorter than its volume: every save fails, and the
  // image is not changed.
  fs::resize_file(image, headerBytes + volumeBytes - 1);
  backing.mountIdentity = readFileIdentity(image.string(), true);
  EXPECT_EQ(step(), nullptr);
  clock.advance(second);
  LogCapture log;
  for (const i64 delay : {5, 10, 20, 40, 80, 80}) {
    ASSERT_NE(step(), nullptr);
    finish();
    EXPECT_EQ(backing.nextCommitTime, clock.time() + delay * second) << delay;
    EXPECT_EQ(backing.lastError, "Source image changed size before save: " + image.string());
    EXPECT_TRUE(backing.dirtyBits[3]);
    clock.advance(delay * second - 1);
    EXPECT_EQ(step(), nullptr) << "not before " << delay << " s";
    clock.advance(1);
  }
  EXPECT_TRUE(
      log.has("WARN HDV: Background save failed: Source image changed size before save: " + image.string()));
  qelp::test::writeFileBytes(image, original);
  backing.mountIdentity = readFileIdentity(image.string(), true);
  ASSERT_NE(step(), nullptr);
  finish();
  EXPECT_FALSE(backing.anyDirty);
  EXPECT_EQ(backing.failureCount, 0u);
  EXPECT_EQ(backing.nextCommitTime, clock.time() + second);
}

TEST_F(BlockBacking, AnImageChangedElsewhereDivertsToAGuestCopy) {
  Bytes changed = original;
  changed[headerBytes + 100] ^= 0xFF;
  qelp::test::writeFileBytes(image, changed);  // another program writes the image
  write(4, 0x44);
  EXPECT_EQ(step(), nullptr);
  clock.advance(second);
  LogCapture log;
  ASSERT_NE(step(), nullptr);
  // The step that collects the refusal diverts at once (the log is read
  // once the copy's write-back, which logs too, has finished).
  finish();
  ASSERT_TRUE(backing.diverted);
  EXPECT_EQ(backing.mountedPath, image.string());
  const std::string copy = backing.imagePath;
  EXPECT_TRUE(std::regex_match(fs::path(copy).filename().string(), std::regex(R"(P8_SRC\.guest-\d+-7\.hdv)")))
      << copy;
  ASSERT_NE(backing.inFlight, nullptr);
  finish();
  Bytes volume(original.begin() + headerBytes, original.end());
  std::fill_n(volume.begin() + 4 * 512, 512, 0x44);
  EXPECT_EQ(qelp::test::readFileBytes(copy), volume) << "the whole volume, without the header";
  EXPECT_EQ(qelp::test::readFileBytes(image), changed) << "the other program's file stays as it wrote it";
  EXPECT_TRUE(
      log.has("WARN HDV: " + image.string() +
              " was changed by another program since it was mounted; QELP did not write into it: your "
              "disk goes to a copy beside it (.guest-\u2026) at the next save (repeat the command)."));
  EXPECT_TRUE(log.has("INFO HDV: Saved the whole volume to the copy " + copy));

  clock.advance(second);
  write(8, 0x88);
  ASSERT_NE(step(), nullptr);
  finish();
  std::fill_n(volume.begin() + 8 * 512, 512, 0x88);
  EXPECT_EQ(qelp::test::readFileBytes(copy), volume) << "later saves patch the copy";
  EXPECT_EQ(qelp::test::readFileBytes(image), changed);
}

TEST_F(BlockBacking, AnImageThatChangedSizeIsNotWritten) {
  backing.mountIdentity = {};  // nothing recorded at mount: only the size check stands
  fs::resize_file(image, headerBytes + volumeBytes - 512);
  write(2, 0x22);
  EXPECT_EQ(step(), nullptr);
  clock.advance(second);
  ASSERT_NE(step(), nullptr);
  finish();
  EXPECT_EQ(backing.lastError, "Source image changed size before save: " + image.string());
  EXPECT_EQ(fs::file_size(image), headerBytes + volumeBytes - 512);
}

TEST_F(BlockBacking, RefusesWhatItMustNotWrite) {
  write(2, 0x22);
  backing.remarkDirty({1600, 70000});
  EXPECT_EQ(backing.dirtyBits.size(), 1600u) << "numbers past the volume are ignored";
  clock.advance(second);

  backing.folderBacked = true;
  backing.folderPath = (dir / "served").string();
  backing.executor = qelp::writeBackExecutor();
  EXPECT_EQ(backing.commit(true), nullptr) << "a folder-backed backing never commits";
  EXPECT_TRUE(backing.anyDirty);
  backing.folderBacked = false;

  backing.writeProtected = true;
  EXPECT_EQ(step(), nullptr);
  const Bytes bytes(512, 1);
  EXPECT_FALSE(backing.writeBlock(3, bytes.data()));
  backing.writeProtected = false;
  EXPECT_FALSE(backing.writeBlock(1600, bytes.data()));
  EXPECT_EQ(qelp::test::readFileBytes(image), original);
}

}  // namespace
