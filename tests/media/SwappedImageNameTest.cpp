// A save into a name that no longer holds the mounted image. The mounted
// file is the file itself (its device and inode); once its name names
// anything else (a FIFO, a device, a link to either, a folder, nothing, or
// another file however alike), the guest's disk goes to a guest copy beside
// it, one warning says why, and nothing at the name is read or replaced.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>

#include "MediaTestFiles.h"
#include "WozTestFiles.h"
#include "media/DiskImage.h"
#include "media/ImageProbe.h"
#include "media/MediaSaveRegistry.h"
#include "media/SectorDecoding.h"
#include "services/TemporaryFile.h"
#include "support/DeviceStandIns.h"
#include "support/FifoNudge.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;
using mediatest::Bytes;
using mediatest::concat;
using mediatest::randomBytes;

namespace {

// An image file, how the guest changes it, and what its guest copy then holds.
struct ImageSample {
  const char* name;
  Bytes file;
  std::function<void(DiskImage&)> write;
  std::function<void(const DiskImage& copy)> checkCopy;
};

std::unique_ptr<DiskImage> encoded(const Bytes& sectors, int order) {
  auto image = std::make_unique<DiskImage>();
  EXPECT_TRUE(loadSectorImageFromBuffer(*image, sectors.data(), sectors.size(), order, 254, "source.dsk"));
  return image;
}

// Track 3 of a sector image in `order` (0 DOS, 1 ProDOS) becomes `wanted`'s,
// as the guest's writes through the nibble gate would make it.
void writeTrackThree(DiskImage& image, const Bytes& wanted, int order) {
  const auto source = encoded(wanted, order);
  for (int i = 0; i < DiskImage::nibblesPerTrack; ++i) image.pokeNibble(3, i, source->trackNibbles(3)[i]);
}

// `before` with track 3 taken from `wanted`.
Bytes withTrackThree(Bytes before, const Bytes& wanted) {
  const size_t track = sectorImage16Bytes / 35;
  std::copy_n(wanted.begin() + 3 * track, track, before.begin() + 3 * track);
  return before;
}

ImageSample sectorImage(const char* name, const Bytes& header, const Bytes& trailer, int order = 0) {
  const Bytes before = randomBytes(sectorImage16Bytes, 11);
  const Bytes wanted = randomBytes(sectorImage16Bytes, 12);
  return {name, concat({header, before, trailer}),
          [wanted, order](DiskImage& image) { writeTrackThree(image, wanted, order); },
          [header, trailer, expected = withTrackThree(before, wanted)](const DiskImage& copy) {
            EXPECT_EQ(mediatest::readFileBytes(copy.path), concat({header, expected, trailer}));
          }};
}

ImageSample nibbleImage() {
  Bytes nib = randomBytes(nibImageBytes, 13);
  const u8 written = static_cast<u8>(nib[7 * 6656 + 10] ^ 0x40);
  Bytes expected = nib;
  expected[7 * 6656 + 10] = written;
  return {"disk.nib", nib, [written](DiskImage& image) { image.pokeNibble(7, 10, written); },
          [expected](const DiskImage& copy) { EXPECT_EQ(mediatest::readFileBytes(copy.path), expected); }};
}

ImageSample wozImage() {
  woztest::WozLayout layout;
  woztest::Track track;
  track.cells = woztest::cellsOfNibbles(Bytes(6656, 0xFF), std::vector<int>(6656, 10));
  layout.tracks = {track};
  layout.tmap[0] = 0;
  return {"disk.woz", woztest::buildWoz(layout),
          [](DiskImage& image) {
            image.quarterTrackBits[0][1] = 0;
            image.quarterTrackModified[0] = true;
            image.dirty = true;
          },
          [](const DiskImage& copy) {
            ASSERT_TRUE(copy.isWoz);
            EXPECT_EQ(copy.quarterTrackBits[0][0], 1);
            EXPECT_EQ(copy.quarterTrackBits[0][1], 0) << "the guest's cell";
            EXPECT_EQ(copy.quarterTrackBits[0][2], 1);
          }};
}

std::vector<ImageSample> imageSamples() {
  mediatest::TwoImgFields twoImg;
  twoImg.dataLength = sectorImage16Bytes;
  return {sectorImage("disk.dsk", {}, {}), nibbleImage(),
          sectorImage("disk.2mg", mediatest::twoImgHeader(twoImg), Bytes{'n', 'o', 't', 'e'}), wozImage()};
}

// Counts the opens of a FIFO for reading while a save runs: a writer's open
// that does not wait succeeds only while a reader holds the FIFO open, and
// closing it at once ends that reader's read, so a reader that would wait
// for ever is counted and let go instead.
class FifoReaderWatch {
 public:
  explicit FifoReaderWatch(fs::path fifo) : fifo(std::move(fifo)) {}

  template <class Work>
  auto during(Work work) {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          ++readers;
          ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // A save that waits to write into the FIFO after all is given a reader
    // once the cap passes, so that it returns, and the test fails.
    qelp::test::FifoNudge nudge(fifo);
    auto result = [&] {
      qelp::test::Watchdog watchdog("the save beside " + fifo.string() + " to return", [&] { nudge(); });
      return work();
    }();
    done = true;
    watcher.join();
    return result;
  }

  int readers = 0;  // opens for reading seen

 private:
  fs::path fifo;
};

// What takes the image's name, and how to tell that it was left as it was.
struct Swap {
  const char* name;
  std::function<bool(const fs::path& image, const fs::path& scratch)> make;  // false: cannot here (skip)
  std::function<void(const fs::path& image, const fs::path& scratch)> check;
  const char* what;  // the warning's words for it
};

bool replaceWithFifo(const fs::path& at) { return fs::remove(at) && ::mkfifo(at.c_str(), 0600) == 0; }

bool isFifo(const fs::path& at) {
  struct stat info {};
  return ::lstat(at.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

std::vector<Swap> swaps(const Bytes& imageBytes) {
  using qelp::test::fullDevice;
  using qelp::test::isDevice;
  using qelp::test::makeDeviceStandIn;
  const auto linkTo = [](const fs::path& image, const fs::path& target) {
    fs::remove(image);
    fs::create_symlink(target, image);
    return true;
  };
  const auto stillLinkTo = [](const fs::path& image, const fs::path& target) {
    EXPECT_TRUE(fs::is_symlink(image));
    EXPECT_EQ(fs::read_symlink(image), target);
  };
  return {
      {"a FIFO", [](const fs::path& image, const fs::path&) { return replaceWithFifo(image); },
       [](const fs::path& image, const fs::path&) { EXPECT_TRUE(isFifo(image)); }, "it is now a FIFO"},
      {"a device",
       [](const fs::path& image, const fs::path&) {
         fs::remove(image);
         return makeDeviceStandIn(image, fullDevice);
       },
       [](const fs::path& image, const fs::path&) { EXPECT_TRUE(isDevice(image, fullDevice)); },
       "it is now a device"},
      {"a link to a FIFO",
       [=](const fs::path& image, const fs::path& scratch) {
         return ::mkfifo((scratch / "fifo").c_str(), 0600) == 0 && linkTo(image, scratch / "fifo");
       },
       [=](const fs::path& image, const fs::path& scratch) {
         stillLinkTo(image, scratch / "fifo");
         EXPECT_TRUE(isFifo(scratch / "fifo"));
       },
       "it is now a link to a FIFO"},
      {"a link to a device",
       [=](const fs::path& image, const fs::path& scratch) {
         return makeDeviceStandIn(scratch / "device", fullDevice) && linkTo(image, scratch / "device");
       },
       [=](const fs::path& image, const fs::path& scratch) {
         stillLinkTo(image, scratch / "device");
         EXPECT_TRUE(isDevice(scratch / "device", fullDevice));
       },
       "it is now a link to a device"},
      {"a folder",
       [](const fs::path& image, const fs::path&) {
         fs::remove(image);
         fs::create_directory(image);
         mediatest::writeFileBytes(image / "inside", Bytes{7});
         return true;
       },
       [](const fs::path& image, const fs::path&) {
         EXPECT_TRUE(fs::is_directory(image));
         EXPECT_EQ(mediatest::readFileBytes(image / "inside"), Bytes{7});
       },
       "it is now a folder"},
      {"nothing (deleted)", [](const fs::path& image, const fs::path&) { return fs::remove(image); },
       [](const fs::path& image, const fs::path&) { EXPECT_FALSE(fs::exists(fs::symlink_status(image))); },
       "it was deleted or moved away"},
      {"a link to another file with the same bytes",
       [=](const fs::path& image, const fs::path& scratch) {
         mediatest::writeFileBytes(scratch / "twin", imageBytes);
         return linkTo(image, scratch / "twin");
       },
       [=](const fs::path& image, const fs::path& scratch) {
         stillLinkTo(image, scratch / "twin");
         EXPECT_EQ(mediatest::readFileBytes(scratch / "twin"), imageBytes);
       },
       "it is now a link to another file"},
      {"another file with the same bytes",
       [=](const fs::path& image, const fs::path& scratch) {
         mediatest::writeFileBytes(scratch / "twin", imageBytes);
         fs::rename(scratch / "twin", image);
         return true;
       },
       [=](const fs::path& image, const fs::path&) {
         EXPECT_EQ(mediatest::readFileBytes(image), imageBytes);
       },
       "another file was put in its place"},
  };
}

std::vector<fs::path> guestCopiesIn(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".guest-") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

}  // namespace

TEST(SwappedImageName, TheGuestsWritesGoToAGuestCopyAndNothingAtTheNameIsTouched) {
  for (const ImageSample& kind : imageSamples()) {
    for (const Swap& swap : swaps(kind.file)) {
      SCOPED_TRACE(std::string(kind.name) + " became " + swap.name);
      qelp::test::TempDir dir;
      fs::create_directory(dir / "images");
      fs::create_directory(dir / "elsewhere");
      const fs::path path = dir / "images" / kind.name;
      mediatest::writeFileBytes(path, kind.file);
      DiskImage image;
      image.writeBackEnabled = true;
      ASSERT_TRUE(image.load(path.string())) << image.lastError;
      kind.write(image);
      ASSERT_TRUE(image.dirty);
      if (!swap.make(path, dir / "elsewhere")) {
        GTEST_SKIP() << "cannot make " << swap.name << " here (making a device needs root)";
      }

      mediatest::LogCapture log;
      FifoReaderWatch fifoReaders(isFifo(path) ? path : dir / "elsewhere" / "fifo");
      const bool saved = fifoReaders.during([&] { return image.flush(); });
      EXPECT_TRUE(saved) << image.lastError;
      EXPECT_EQ(fifoReaders.readers, 0) << "the FIFO was opened for reading";
      swap.check(path, dir / "elsewhere");

      const std::vector<fs::path> copies = guestCopiesIn(dir / "images");
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(image.tracker.divertedPath, copies[0].string());
      const fs::path stem = fs::path(kind.name).stem();
      EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                                   std::regex(stem.string() + R"(\.guest-\d{8}-\d{6})" +
                                              std::regex_replace(fs::path(kind.name).extension().string(),
                                                                 std::regex(R"(\.)"), R"(\.)"))))
          << copies[0];
      DiskImage copy;
      copy.writeBackEnabled = false;
      ASSERT_TRUE(copy.load(copies[0].string())) << copy.lastError;
      kind.checkCopy(copy);
      EXPECT_EQ(log.count(path.string() + " is no longer the file that was mounted: " + swap.what +
                          ". Nothing at that name was read or replaced; the disk as the guest sees it is "
                          "saved to " +
                          copies[0].string() + " from now on."),
                1);
    }
  }
}

// The copy stays the target of later saves; the name is not looked at again.
TEST(SwappedImageName, LaterSavesGoToTheSameCopy) {
  qelp::test::TempDir dir;
  const fs::path path = dir / "disk.nib";
  const Bytes nib = randomBytes(nibImageBytes, 21);
  mediatest::writeFileBytes(path, nib);
  DiskImage image;
  image.writeBackEnabled = true;
  ASSERT_TRUE(image.load(path.string())) << image.lastError;
  image.pokeNibble(1, 1, 0x96);
  ASSERT_TRUE(replaceWithFifo(path));
  ASSERT_TRUE(image.flush()) << image.lastError;
  const std::string copy = image.tracker.divertedPath;
  ASSERT_FALSE(copy.empty());

  fs::remove(path);
  mediatest::writeFileBytes(path, nib);  // the name holds a regular file again, but not ours
  image.pokeNibble(1, 2, 0x97);
  ASSERT_TRUE(image.flush()) << image.lastError;
  EXPECT_EQ(image.tracker.divertedPath, copy);
  EXPECT_EQ(guestCopiesIn(dir.path()).size(), 1u);
  EXPECT_EQ(mediatest::readFileBytes(path), nib);
  EXPECT_EQ(mediatest::readFileBytes(copy)[1 * 6656 + 2], 0x97);

  // A copy that is not ours any more is left, and a new one taken.
  fs::remove(copy);
  ASSERT_TRUE(::mkfifo(copy.c_str(), 0600) == 0);
  mediatest::LogCapture log;
  image.pokeNibble(1, 3, 0x9A);
  ASSERT_TRUE(image.flush()) << image.lastError;
  EXPECT_NE(image.tracker.divertedPath, copy);
  EXPECT_TRUE(isFifo(copy));
  EXPECT_EQ(log.count(copy +
                      " is no longer the guest copy this run wrote: it is now a FIFO. It was left as it "
                      "is; the disk as the guest sees it is saved to " +
                      image.tracker.divertedPath + " from now on."),
            1);
  EXPECT_EQ(mediatest::readFileBytes(image.tracker.divertedPath)[1 * 6656 + 3], 0x9A);
}

// Root mounts an image in another user's folder; that user points the name
// at a device of root's. Root's save leaves the device alone.
TEST(SwappedImageName, AnotherUsersLinkToRootsDeviceIsNotFollowed) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  qelp::test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
  const fs::path theirs = dir / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), qelp::test::otherUserId, qelp::test::otherUserId), 0);
  const fs::path rootsDevice = dir / "roots-device";
  if (!qelp::test::makeDeviceStandIn(rootsDevice, qelp::test::nullDevice))
    GTEST_SKIP() << "cannot make devices";
  ASSERT_EQ(::chmod(rootsDevice.c_str(), 0600), 0);

  for (const ImageSample& kind : {sectorImage("disk.dsk", {}, {}), wozImage()}) {
    SCOPED_TRACE(kind.name);
    const fs::path path = theirs / kind.name;
    mediatest::writeFileBytes(path, kind.file);
    ASSERT_EQ(::chown(path.c_str(), qelp::test::otherUserId, qelp::test::otherUserId), 0);
    DiskImage image;
    image.writeBackEnabled = true;
    ASSERT_TRUE(image.load(path.string())) << image.lastError;
    kind.write(image);
    ASSERT_EQ(qelp::test::runAsOtherUser({"ln", "-sfn", rootsDevice.string(), path.string()}).exitCode, 0);

    EXPECT_TRUE(image.flush()) << image.lastError;
    EXPECT_TRUE(qelp::test::isDevice(rootsDevice, qelp::test::nullDevice)) << "root's device was replaced";
    EXPECT_TRUE(fs::is_symlink(path));
    ASSERT_FALSE(image.tracker.divertedPath.empty());
    EXPECT_EQ(fs::path(image.tracker.divertedPath).parent_path(), theirs);
    DiskImage copy;
    copy.writeBackEnabled = false;
    ASSERT_TRUE(copy.load(image.tracker.divertedPath)) << copy.lastError;
    kind.checkCopy(copy);
  }
}

namespace {

// Where another program replaces the image while a save runs, as another
// run saving into the same file does.
enum class Step {
  beforeTheSave,       // the guarded commit's own look finds it
  afterTheJudgement,   // the writer's read of the unchanged tracks, or its walk to the image
  beforeTheSwapCheck,  // the swap's look at its own temporary
  beforeTheExchange,   // the exchange of the two names
};

struct StepCase {
  Step step;
  const char* name;
};

constexpr StepCase replacementSteps[] = {
    {Step::beforeTheSave, "before the save"},
    {Step::afterTheJudgement, "after the judgement"},
    {Step::beforeTheSwapCheck, "before the swap's check"},
    {Step::beforeTheExchange, "before the exchange"},
};

// Acts once, at `step`, on a save of the image named `name`.
class ReplacementAt {
 public:
  ReplacementAt(Step step, std::string name, std::function<void()> replace)
      : step(step), name(std::move(name)), replace(std::move(replace)) {
    if (step == Step::afterTheJudgement) {
      MediaSaveRegistry& registry = MediaSaveRegistry::instance();
      std::lock_guard lock(registry.mutex);
      registry.betweenJudgingAndWritingForTests = [this](const std::string& path) {
        if (fs::path(path).filename() == this->name) once();
      };
    } else if (step != Step::beforeTheSave) {
      const auto wanted = step == Step::beforeTheSwapCheck ? qelp::TemporaryFile::Stage::beforeCheck
                                                           : qelp::TemporaryFile::Stage::beforeRename;
      qelp::TemporaryFile::setSeamForTests([this, wanted](qelp::TemporaryFile::Stage stage,
                                                          const qelp::platform::FolderHandle&,
                                                          const std::string&, const std::string& to) {
        if (stage == wanted && to == this->name) once();
      });
    }
  }
  ~ReplacementAt() {
    qelp::TemporaryFile::setSeamForTests({});
    MediaSaveRegistry& registry = MediaSaveRegistry::instance();
    std::lock_guard lock(registry.mutex);
    registry.betweenJudgingAndWritingForTests = nullptr;
  }
  ReplacementAt(const ReplacementAt&) = delete;
  ReplacementAt& operator=(const ReplacementAt&) = delete;

  // Before a save: the step that is no seam.
  void beforeSave() {
    if (step == Step::beforeTheSave) once();
  }
  bool happened() const { return done; }

 private:
  void once() {
    if (done) return;
    done = true;
    replace();
  }

  Step step;
  std::string name;
  std::function<void()> replace;
  bool done = false;
};

bool anyTemporaryIn(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".qelptmp") return true;
  }
  return false;
}

}  // namespace

// Whichever step of a save finds the image replaced (by another run's save,
// say), the guest's writes go to a guest copy the run names, and the file
// now at the name is left as the other program made it.
TEST(SwappedImageName, WhicheverStepFindsTheImageReplacedTheWritesGoToAGuestCopy) {
  mediatest::TwoImgFields twoImg;
  twoImg.dataLength = sectorImage16Bytes;
  const std::vector<ImageSample> kinds = {
      sectorImage("disk.dsk", {}, {}), sectorImage("disk.po", {}, {}, 1),
      sectorImage("disk.2mg", mediatest::twoImgHeader(twoImg), Bytes{'n', 'o', 't', 'e'}), nibbleImage()};
  for (const ImageSample& kind : kinds) {
    for (const StepCase& at : replacementSteps) {
      SCOPED_TRACE(std::string(kind.name) + " replaced " + at.name);
      qelp::test::TempDir dir;
      const fs::path path = dir / kind.name;
      mediatest::writeFileBytes(path, kind.file);
      DiskImage image;
      image.writeBackEnabled = true;
      ASSERT_TRUE(image.load(path.string())) << image.lastError;
      kind.write(image);

      // Another run's save: a whole new file renamed over the image.
      Bytes theirs = kind.file;
      theirs[theirs.size() / 2] ^= 0xFF;
      ReplacementAt replacement(at.step, kind.name, [&] {
        mediatest::writeFileBytes(dir / "theirs.tmp", theirs);
        fs::rename(dir / "theirs.tmp", path);
      });
      replacement.beforeSave();
      mediatest::LogCapture log;
      EXPECT_TRUE(image.flush()) << image.lastError;
      EXPECT_TRUE(replacement.happened());

      EXPECT_EQ(mediatest::readFileBytes(path), theirs) << "the other run's file stays";
      const std::vector<fs::path> copies = guestCopiesIn(dir.path());
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(image.tracker.divertedPath, copies[0].string());
      EXPECT_EQ(log.count(path.string() +
                          " is no longer the file that was mounted: another file was put in its place. "
                          "Nothing at that name was read or replaced; the disk as the guest sees it is "
                          "saved to " +
                          copies[0].string() + " from now on."),
                1);
      DiskImage copy;
      copy.writeBackEnabled = false;
      ASSERT_TRUE(copy.load(copies[0].string())) << copy.lastError;
      kind.checkCopy(copy);
      EXPECT_FALSE(anyTemporaryIn(dir.path()));
    }
  }
}

// A guest copy in use that is replaced as a later save swaps into it: that
// save goes to a new copy, as when the look before it finds the change.
TEST(SwappedImageName, AGuestCopyReplacedAtTheSwapGivesWayToANewOne) {
  qelp::test::TempDir dir;
  const fs::path path = dir / "disk.nib";
  const Bytes nib = randomBytes(nibImageBytes, 22);
  mediatest::writeFileBytes(path, nib);
  DiskImage image;
  image.writeBackEnabled = true;
  ASSERT_TRUE(image.load(path.string())) << image.lastError;
  image.pokeNibble(1, 1, 0x96);
  fs::remove(path);
  ASSERT_TRUE(image.flush()) << image.lastError;
  const std::string copy = image.tracker.divertedPath;
  ASSERT_FALSE(copy.empty());

  const Bytes theirs(nibImageBytes, 0x55);
  ReplacementAt replacement(Step::beforeTheExchange, fs::path(copy).filename().string(), [&] {
    mediatest::writeFileBytes(dir / "theirs.tmp", theirs);
    fs::rename(dir / "theirs.tmp", copy);
  });
  mediatest::LogCapture log;
  image.pokeNibble(1, 2, 0x97);
  ASSERT_TRUE(image.flush()) << image.lastError;
  ASSERT_TRUE(replacement.happened());
  EXPECT_EQ(mediatest::readFileBytes(copy), theirs);
  const std::string second = image.tracker.divertedPath;
  ASSERT_NE(second, copy);
  EXPECT_EQ(
      log.count(copy +
                " is no longer the guest copy this run wrote: another file was put in its place. It was "
                "left as it is; the disk as the guest sees it is saved to " +
                second + " from now on."),
      1);
  const Bytes saved = mediatest::readFileBytes(second);
  ASSERT_EQ(saved.size(), nib.size());
  EXPECT_EQ(saved[1 * 6656 + 1], 0x96);
  EXPECT_EQ(saved[1 * 6656 + 2], 0x97);
  EXPECT_FALSE(anyTemporaryIn(dir.path()));
}
