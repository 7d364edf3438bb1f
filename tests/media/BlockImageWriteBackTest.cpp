// CommitRequest::run on real files: dirty blocks patched in behind a
// container header, a file another program changed left alone, guest copies
// created whole under a name no other file holds, a folder-backed volume
// written into its folder, and the refusals, none of which leaves a
// temporary file behind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "MediaTestFiles.h"
#include "acquire/ProdosVolume.h"
#include "media/BlockWriteBack.h"
#include "media/FileIdentity.h"
#include "media/HostFileStore.h"
#include "services/TemporaryFile.h"
#include "support/FifoNudge.h"
#include "support/LogCapture.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;
using mediatest::Bytes;
using qelp::CommitRequest;
using qelp::test::LogCapture;

namespace {

constexpr size_t headerBytes = 64;
constexpr size_t volumeBytes = 280 * 512;
constexpr size_t trailerBytes = 100;

Bytes block(u8 fill) { return Bytes(512, fill); }

class BlockImageWriteBack : public mediatest::ImageFileTest {
 protected:
  // A container: header, 280 blocks of data, trailer.
  std::string image(const std::string& name = "volume.2mg") {
    original = mediatest::randomBytes(headerBytes + volumeBytes + trailerBytes, 7);
    return file(name, original);
  }

  // A request for `path` as mounted now, writing `blocks` (with contents).
  static CommitRequest request(const std::string& path, const std::vector<std::pair<u32, u8>>& blocks) {
    CommitRequest request;
    request.valid = true;
    request.imagePath = path;
    request.mountIdentity = readFileIdentity(path, true);
    request.dataOffset = headerBytes;
    request.dataLength = volumeBytes;
    request.changedElsewhere = std::make_shared<std::atomic<int>>(0);
    request.copyWritten = std::make_shared<std::atomic<bool>>(false);
    for (const auto& [number, fill] : blocks) {
      request.dirtyBlocks.push_back(number);
      const Bytes bytes = block(fill);
      request.blockBytes.insert(request.blockBytes.end(), bytes.begin(), bytes.end());
    }
    return request;
  }

  // No temporary file is left in the folder.
  void expectNoTemporaryFiles() {
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().string().find(".qelptmp"), std::string::npos) << entry.path();
  }

  Bytes original;
};

}  // namespace

TEST_F(BlockImageWriteBack, PatchesTheDirtyBlocksBehindTheHeader) {
  const std::string path = image();
  LogCapture log;
  CommitRequest first = request(path, {{1, 0x11}, {5, 0x55}, {279, 0xEE}});
  std::string message;
  ASSERT_TRUE(first.run(message)) << message;
  EXPECT_TRUE(message.empty());

  Bytes expected = original;
  for (const auto& [number, fill] : std::vector<std::pair<size_t, u8>>{{1, 0x11}, {5, 0x55}, {279, 0xEE}})
    std::fill_n(expected.begin() + static_cast<long>(headerBytes + number * 512), 512, fill);
  EXPECT_EQ(mediatest::readFileBytes(path), expected);
  EXPECT_TRUE(log.has("INFO HDV: Saved 3 modified blocks to " + path));

  // Our own write is not taken for another program's: a request that still
  // carries the identity from before it writes again.
  CommitRequest second = request(path, {{2, 0x22}});
  second.mountIdentity = first.mountIdentity;
  ASSERT_TRUE(second.run(message)) << message;
  EXPECT_EQ(mediatest::readFileBytes(path)[headerBytes + 2 * 512], 0x22);
  expectNoTemporaryFiles();
}

TEST_F(BlockImageWriteBack, AFileChangedByAnotherProgramIsNotWritten) {
  const std::string path = image();
  CommitRequest request = this->request(path, {{3, 0x33}});
  Bytes changed = original;
  changed.push_back(0);  // another program appends a byte
  mediatest::writeFileBytes(path, changed);

  LogCapture log;
  std::string message;
  EXPECT_FALSE(request.run(message));
  const std::string expected =
      path +
      " was changed by another program since it was mounted; QELP did not write into it: "
      "your disk goes to a copy beside it (.guest-\u2026) at the next save (repeat the "
      "command).";
  EXPECT_EQ(message, expected);
  EXPECT_TRUE(log.has("WARN HDV: " + expected));
  EXPECT_EQ(request.changedElsewhere->load(), 1);
  EXPECT_EQ(mediatest::readFileBytes(path), changed);
  expectNoTemporaryFiles();
}

TEST_F(BlockImageWriteBack, AMissingGuestCopyIsCreatedWhole) {
  const std::string copy = (dir / "volume.guest-1700000000-3.hdv").string();
  CommitRequest request = this->request(copy, {{4, 0x44}});
  request.mountIdentity = {};  // a copy is not guarded
  request.dataOffset = 0;
  request.wholeCopy = mediatest::randomBytes(volumeBytes, 3);

  LogCapture log;
  std::string message;
  std::string note;
  ASSERT_TRUE(request.run(message, nullptr, &note)) << message;
  EXPECT_EQ(mediatest::readFileBytes(copy), request.wholeCopy);
  EXPECT_TRUE(request.copyWritten->load());
  EXPECT_EQ(note, "saved to a copy: " + copy);
  EXPECT_TRUE(log.has("INFO HDV: Saved the whole volume to the copy " + copy));
  expectNoTemporaryFiles();
}

TEST_F(BlockImageWriteBack, AGuestCopyNameHeldByAnotherFileIsPassedOver) {
  // Someone else's file has the planned name: it is never patched, and the
  // copy takes the next free name, where later write-backs patch it.
  const Bytes there = mediatest::randomBytes(volumeBytes, 9);
  const std::string planned = file("volume.guest-1700000000-3.hdv", there);
  file("volume.guest-1700000000-3-2.hdv", there);
  const std::string taken = (dir / "volume.guest-1700000000-3-3.hdv").string();
  CommitRequest request = this->request(planned, {{4, 0x44}});
  request.mountIdentity = {};
  request.dataOffset = 0;
  request.wholeCopy = Bytes(volumeBytes, 0xAB);
  request.guestCopyPath = std::make_shared<std::string>();

  LogCapture log;
  std::string message;
  ASSERT_TRUE(request.run(message)) << message;
  EXPECT_EQ(mediatest::readFileBytes(planned), there);
  EXPECT_EQ(mediatest::readFileBytes(taken), request.wholeCopy);
  EXPECT_TRUE(request.copyWritten->load());
  EXPECT_EQ(*request.guestCopyPath, taken);
  EXPECT_TRUE(log.has("INFO HDV: Saved the whole volume to the copy " + taken));

  // A request taken before the copy existed still carries the whole volume:
  // it patches the copy this backing made.
  CommitRequest later = this->request(planned, {{5, 0x55}});
  later.mountIdentity = {};
  later.dataOffset = 0;
  later.wholeCopy = Bytes(volumeBytes, 0xAB);
  later.copyWritten = request.copyWritten;
  later.guestCopyPath = request.guestCopyPath;
  ASSERT_TRUE(later.run(message)) << message;
  Bytes expected(volumeBytes, 0xAB);
  std::fill_n(expected.begin() + 5 * 512, 512, 0x55);
  EXPECT_EQ(mediatest::readFileBytes(taken), expected);
  EXPECT_EQ(mediatest::readFileBytes(planned), there);
  expectNoTemporaryFiles();
}

// A name that no longer holds the mounted image is neither read nor
// replaced (a FIFO there is never opened); the backing diverts to a guest
// copy at its next step.
TEST_F(BlockImageWriteBack, ANameThatNoLongerHoldsTheImageIsNotTouched) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> swap;
    std::function<void(const std::string& path)> check;
    const char* what;
  };
  const Case cases[] = {
      {"a FIFO",
       [](const std::string& path) {
         fs::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       [](const std::string& path) { EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::fifo); },
       "it is now a FIFO"},
      {"a link to another file with the same bytes",
       [this](const std::string& path) {
         mediatest::writeFileBytes(dir / "twin", original);
         fs::remove(path);
         fs::create_symlink(dir / "twin", path);
       },
       [this](const std::string&) { EXPECT_EQ(mediatest::readFileBytes(dir / "twin"), original); },
       "it is now a link to another file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = image();
    CommitRequest request = this->request(path, {{1, 0x11}});
    c.swap(path);
    std::atomic<bool> done{false};
    int readers = 0;
    // Counts opens of the FIFO for reading (a writer's open that does not
    // wait succeeds only then) and lets such a reader go at once.
    const bool fifo = fs::symlink_status(path).type() == fs::file_type::fifo;
    std::thread fifoWatch([&] {
      while (fifo && !done) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          ++readers;
          ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::string message;
    // A write-back that waits on the FIFO after all is let go once the cap
    // passes, so that it returns, and the test fails.
    qelp::test::FifoNudge nudge(path);
    const bool written = [&] {
      qelp::test::Watchdog watchdog("the write-back beside " + path + " to return", [&] { nudge(); });
      return request.run(message);
    }();
    done = true;
    fifoWatch.join();
    EXPECT_FALSE(written);
    EXPECT_EQ(readers, 0) << "the FIFO was opened for reading";
    EXPECT_EQ(message, path + " is no longer the file that was mounted (" + c.what +
                           "); QELP did not read or write anything there: your disk goes to a copy beside it "
                           "(.guest-\u2026) at the next save (repeat the command).");
    EXPECT_EQ(request.changedElsewhere->load(), 1);
    c.check(path);
    expectNoTemporaryFiles();
    fs::remove(path);
  }
}

// An image replaced as the write-back swaps its new file in (another run's
// save, say) is left as that run made it, and the backing diverts to a guest
// copy at its next step, as when the look before finds the change.
TEST_F(BlockImageWriteBack, AnImageReplacedAtTheSwapIsLeftAndTheNextStepDiverts) {
  const std::string path = image();
  CommitRequest request = this->request(path, {{1, 0x11}});
  const Bytes theirs = mediatest::randomBytes(original.size(), 8);
  bool replaced = false;
  qelp::TemporaryFile::setSeamForTests([&](qelp::TemporaryFile::Stage stage,
                                           const qelp::platform::FolderHandle&, const std::string&,
                                           const std::string& to) {
    if (replaced || stage != qelp::TemporaryFile::Stage::beforeRename || to != "volume.2mg") return;
    replaced = true;
    mediatest::writeFileBytes(dir / "theirs.tmp", theirs);
    fs::rename(dir / "theirs.tmp", path);
  });
  std::string message;
  const bool written = request.run(message);
  qelp::TemporaryFile::setSeamForTests({});
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(written);
  EXPECT_EQ(message,
            path +
                " is no longer the file that was mounted (another file was put in its place); QELP did "
                "not read or write anything there: your disk goes to a copy beside it (.guest-\u2026) "
                "at the next save (repeat the command).");
  EXPECT_EQ(request.changedElsewhere->load(), 1);
  EXPECT_EQ(mediatest::readFileBytes(path), theirs);
  expectNoTemporaryFiles();
}

TEST_F(BlockImageWriteBack, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, CommitRequest&)> arrange;
    std::string message;  // after the path, or (beginning with a blank) after the path alone
  };
  const Case cases[] = {
      {"grown past 64 MiB",
       [](const std::string& path, CommitRequest& r) {
         fs::resize_file(path, 67108865);
         r.mountIdentity = readFileIdentity(path, false);
       },
       "Source image changed size before save: "},
      {"shorter than its data",
       [](const std::string& path, CommitRequest& r) {
         fs::resize_file(path, headerBytes + volumeBytes - 1);
         r.mountIdentity = readFileIdentity(path, false);
       },
       "Source image changed size before save: "},
      {"gone", [](const std::string& path, CommitRequest&) { fs::remove(path); },
       " is no longer the file that was mounted (it was deleted or moved away); QELP did not read or write "
       "anything there: your disk goes to a copy beside it (.guest-\u2026) at the next save (repeat the "
       "command)."},
      {"a block beyond the volume", [](const std::string&, CommitRequest& r) { r.dirtyBlocks[0] = 280; },
       "Block 280 lies outside the volume in "},
  };
  for (const Case& c : cases) {
    const std::string path = image();
    CommitRequest request = this->request(path, {{1, 0x11}});
    c.arrange(path, request);
    const FileIdentity before = readFileIdentity(path, false);  // a replaced file has a new time
    LogCapture log;
    std::string message;
    EXPECT_FALSE(request.run(message)) << c.name;
    const std::string expected = c.message.starts_with(" ") ? path + c.message : c.message + path;
    EXPECT_EQ(message, expected) << c.name;
    EXPECT_TRUE(log.has("WARN HDV: " + expected)) << c.name;
    EXPECT_EQ(readFileIdentity(path, false), before) << c.name;
    expectNoTemporaryFiles();
  }
}

TEST_F(BlockImageWriteBack, AFolderBackedVolumeGoesIntoItsFolder) {
  std::string error;
  ProdosVolume volume;
  ASSERT_TRUE(volume.open(ProdosVolume::format(280, "SERVED", error), error));
  ASSERT_TRUE(volume.writeFile("HELLO", 0x04, 0, Bytes{'h', 'i'}, error)) << error;
  CommitRequest request;
  request.valid = true;
  request.folderBacked = true;
  request.folderPath = (dir / "served").string();
  request.volumeBytes = volume.imageBytes();
  request.fingerprints = std::make_shared<qelp::FolderFingerprintRegistry>();
  LogCapture log;
  std::string message;
  i64 syncTime = 0;
  ASSERT_TRUE(request.run(message, &syncTime)) << message;
  EXPECT_EQ(mediatest::readFileBytes(dir / "served" / "HELLO.txt"), (Bytes{'h', 'i'}));
  EXPECT_GT(syncTime, 0);
  EXPECT_TRUE(log.has("INFO HDV: Synth folder write-back: 1 file \u2192 " + request.folderPath));

  request.volumeBytes.resize(512);
  EXPECT_FALSE(request.run(message));
  EXPECT_EQ(message, "volume image too small (need \u2265 3,584 bytes)");
  EXPECT_TRUE(log.has("WARN HDV: Synth folder write-back failed: " + message));
}

TEST(BlockImageWriteBackRequest, WithoutAWriteBackSucceedsAtOnce) {
  CommitRequest request;
  request.imagePath = "/nonexistent/volume.hdv";
  std::string message;
  EXPECT_TRUE(request.run(message));
  EXPECT_TRUE(message.empty());
}
