// Saving a 3.5-inch medium: block images written whole with their
// container's header, captures rewritten with flux tracks, the save states
// from pending to diverted, and the failures of the temporary file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "CaptureTestFiles.h"
#include "Disk35TestDisks.h"
#include "Gcr35Reference.h"
#include "PythonCheck.h"
#include "services/AtomicFileWriter.h"
#include "storage35/Disk35Image.h"
#include "support/FileContents.h"
#include "support/HandClock.h"
#include "support/HeldJobs.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TemporaryNames.h"
#include "support/TestPaths.h"

namespace fs = std::filesystem;

namespace qelp::test {
namespace {

// Files beside `dir`'s contents whose names hold `part`.
std::vector<std::string> filesWith(const fs::path& dir, const std::string& part) {
  // Walks only the top level of the folder, in the order the directory gives, so callers count the
  // matches or use the only one.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(part) != std::string::npos) names.push_back(name);
  }
  return names;
}

// Saves at once, on this thread, and collects the result.
void saveNow(Disk35Image& disk) {
  // The forced poll submits a job at once, whatever the delay. Running it on this thread and
  // polling again without force collects the result, so dirty and the status reflect the finished
  // save. An ASSERT failure returns from this helper only.
  HeldJobs jobs;
  disk.pollAutosave(jobs, true);
  ASSERT_TRUE(jobs.runOne()) << "nothing to save";
  disk.pollAutosave(jobs, false);
}

class Disk35Save : public ::testing::Test {
 protected:
  // The copy gains owner write so that a read-only source still gives a file that can be saved in
  // place.
  fs::path copyOf(const std::string& relative, const std::string& name) {
    const fs::path path = dir / name;
    fs::copy_file(testdataDir() / relative, path);
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    return path;
  }
  // A 1,600-block image file of pattern blocks behind a 64-byte header.
  fs::path blockImageFile(const std::string& name = "disk.2mg") {
    // Offset 24 holds the data start (64) and offset 28 the data length, 1600 × 512 = 819,200
    // bytes; the other header bytes are 0x2A, so a save that rewrote the header would show.
    Bytes file(64, 0x2A);
    std::copy_n("2IMG", 4, file.begin());
    putU32(file, 24, 64);
    putU32(file, 28, 1600 * 512);
    const std::vector<u8> blocks = patternBlocks(1600);
    file.insert(file.end(), blocks.begin(), blocks.end());
    const fs::path path = dir / name;
    writeFileBytes(path, file);
    return path;
  }
  void mountBlocks(const fs::path& path) {
    std::string error;
    ASSERT_TRUE(mountBlockImageFile(disk, path.string(), error)) << error;
  }
  void writeBlock(unsigned block, u8 salt) {
    const Block data = patternBlock(block, salt);
    ASSERT_TRUE(disk.writeBlock(block, data.data()));
  }

  TempDir dir;
  Disk35Image disk;
};

TEST_F(Disk35Save, ABlockImageSavesWithItsHeaderAndOnlyTheWrittenBlocksChanged) {
  QELP_REQUIRE_TESTDATA("disks/525/P8_SRC.2mg");
  QELP_REQUIRE_PYTHON();
  const fs::path path = copyOf("disks/525/P8_SRC.2mg", "P8_SRC.2mg");
  mountBlocks(path);
  // The first, a middle and the last block, written with salt 5.
  for (const unsigned block : {3u, 700u, 1599u}) writeBlock(block, 5);
  saveNow(disk);
  EXPECT_FALSE(disk.dirty);
  EXPECT_EQ(disk.status().state, "saved");

  // Python reads both files on its own. It checks that they have the same length and the same
  // 64-byte header, then lists each 512-byte block whose CRC-32 differs, which must be exactly the
  // three written.
  const std::string checked = runPython(
      "import zlib\n"
      "old=open('" +
      (testdataDir() / "disks/525/P8_SRC.2mg").string() +
      "','rb').read()\n"
      "new=open('" +
      path.string() +
      "','rb').read()\n"
      "print(len(old)==len(new), old[:64]==new[:64])\n"
      "print(*[b for b in range((len(old)-64)//512)\n"
      "        if zlib.crc32(old[64+512*b:576+512*b]) != zlib.crc32(new[64+512*b:576+512*b])])\n");
  EXPECT_EQ(checked, "True True\n3 700 1599\n");
  const Bytes saved = readFileBytes(path);
  const Block block = patternBlock(700, 5);
  // Block 700 starts at 64 + 700 × 512 = 358,464 bytes into the file.
  EXPECT_TRUE(std::equal(block.begin(), block.end(), saved.begin() + 64 + 700 * 512));
}

TEST_F(Disk35Save, ACaptureWithARewrittenTrackSavesAsWoz21AndReadsBack) {
  QELP_REQUIRE_TESTDATA("disks/woz/iigs-system-35.woz");
  QELP_REQUIRE_PYTHON();
  const fs::path path = copyOf("disks/woz/iigs-system-35.woz", "system.woz");
  const Bytes original = readFileBytes(path);
  std::string error;
  ASSERT_TRUE(mountCaptureFile(disk, path.string(), error)) << error;

  // The drive writes a whole revolution of side 0 of a cylinder with new
  // sectors, from the index on; the leading sync gives way where the
  // captured revolution is shorter than a formatted track.
  const auto writeTrack = [&](unsigned cylinder, u8 salt) {
    // Each sector is filled from a salted pattern of the block the disk maps it to.
    const std::vector<u8> image = patternBlocks(1600, salt);
    std::vector<u8> cells = referenceGcrTrack(static_cast<int>(cylinder), 0, 0x22, [&](int sector) {
      return image.data() + 512ull * static_cast<unsigned>(disk.blockIndex(cylinder, 0, sector));
    });
    const u32 revolution = disk.revolutionTicks(cylinder, 0);
    // fit is the number of 16-tick cells one captured revolution holds; cells beyond it are
    // dropped from the front.
    const size_t fit = revolution / 16;
    if (cells.size() > fit)
      cells.erase(cells.begin(), cells.begin() + static_cast<ptrdiff_t>(cells.size() - fit));
    // Three whole revolutions fold to position 0, so the window starts at the index and covers
    // exactly one revolution.
    const i64 start = 3 * static_cast<i64>(revolution);
    std::vector<u64> transitions;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (cells[i]) transitions.push_back(static_cast<u64>(start) + i * 16);
    }
    EXPECT_TRUE(disk.writeFluxTrack(cylinder, 0, start, start + revolution, transitions.data(),
                                    static_cast<int>(transitions.size()), 0));
    std::vector<u32> relative;  // as a flux track stores them: from the first transition
    for (const u64 t : transitions) relative.push_back(static_cast<u32>(t - transitions.front()));
    return relative;
  };
  // Cylinder 5, side 0 is slot 10 of the capture.
  const std::vector<u32> written = writeTrack(5, 9);
  saveNow(disk);
  ASSERT_EQ(disk.status().state, "saved") << disk.status().detail;

  // The script walks the chunks from byte 12. It prints whether the CRC-32 at bytes 8..12 covers
  // the rest, the first INFO byte and the FLUX chunk offset modulo 512. It also prints whether the
  // INFO field at 46, times 512, gives that offset, and whether WRIT and META chunks exist.
  const std::string checked = runPython(
      "import struct,zlib\n"
      "d=open('" +
      path.string() +
      "','rb').read()\n"
      "chunks={}\n"
      "o=12\n"
      "while o+8<=len(d):\n"
      "  cid=d[o:o+4].decode(); size=struct.unpack('<I',d[o+4:o+8])[0]; chunks[cid]=o; o+=8+size\n"
      "info=chunks['INFO']+8\n"
      "print(struct.unpack('<I',d[8:12])[0]==zlib.crc32(d[12:]), d[info], chunks['FLUX']%512,\n"
      "      struct.unpack('<H',d[info+46:info+48])[0]*512==chunks['FLUX'], 'WRIT' in chunks, 'META' in "
      "chunks)\n");
  EXPECT_EQ(checked, "True 3 0 True True True\n");

  Disk35Image saved;
  ASSERT_TRUE(mountCaptureFile(saved, path.string(), error)) << error;
  // The reread file must hold the written transitions, relative to the first one, as its flux
  // track.
  ASSERT_NE(saved.fluxTrack(5, 0), nullptr);
  EXPECT_EQ(*saved.fluxTrack(5, 0), written);
  // Cylinder 5 lies in the 12-sector zone, so all twelve sectors must read back the salt-9
  // pattern.
  for (int sector = 0; sector < 12; ++sector) {
    const unsigned block = static_cast<unsigned>(saved.blockIndex(5, 0, sector));
    Block read{};
    ASSERT_TRUE(saved.readBlock(block, read.data()));
    EXPECT_EQ(read, patternBlock(block, 9)) << "sector " << sector;
  }
  // Block 2 lies on an untouched cylinder; it is compared with the live disk because the capture's
  // own contents are not a pattern.
  Block untouched{};
  ASSERT_TRUE(saved.readBlock(2, untouched.data()));
  Block before{};
  ASSERT_TRUE(disk.readBlock(2, before.data()));
  EXPECT_EQ(untouched, before);

  // A second save starts again from the capture as first read: both tracks
  // are appended to its TRKS data, none taken from the first save's file.
  writeTrack(6, 10);
  saveNow(disk);
  // The saving disk keeps the capture bytes it mounted, not those of the file it wrote.
  EXPECT_EQ(disk.bitstream->captureBytes, original);
  const Bytes second = readFileBytes(path);
  // findChunk gives a chunk's data offset, so the chunk size sits in the four bytes before it.
  const auto trksSize = [](const Bytes& f) { return getU32(f, findChunk(f, "TRKS") - 4); };
  // A slot's FLUX byte names an entry in TRKS; entries are 8 bytes each, and the 16-bit count at
  // +2 is that track's number of 512-byte blocks.
  const auto blocksOf = [&](size_t slot) {
    return getU16(second, findChunk(second, "TRKS") + second[findChunk(second, "FLUX") + slot] * 8ull + 2);
  };
  // Slots 10 and 12 are cylinders 5 and 6 on side 0; both are appended to the original TRKS, so
  // its size grows by both tracks and by nothing from the first saved file.
  EXPECT_EQ(trksSize(second), trksSize(original) + 512ull * (blocksOf(10) + blocksOf(12)));
  Disk35Image reread;
  ASSERT_TRUE(mountCaptureFile(reread, path.string(), error)) << error;
  EXPECT_EQ(*reread.fluxTrack(5, 0), written);
}

TEST_F(Disk35Save, TwoWritesHalfASecondApartGiveOneSaveASecondAfterTheSecond) {
  HandClock clock;
  HeldJobs jobs;
  mountBlocks(blockImageFile());
  // Timeline: writes at 0 and 500 ms, no job by 1,400 ms, a job at 1,500 ms; the delay runs one
  // second from the latest write.
  writeBlock(1, 1);
  disk.pollAutosave(jobs, false);
  EXPECT_EQ(disk.status().state, "pending");
  clock.advanceMillis(500);
  writeBlock(2, 1);
  disk.pollAutosave(jobs, false);
  clock.advanceMillis(900);
  disk.pollAutosave(jobs, false);
  EXPECT_EQ(jobs.submitted, 0) << "1.4 s after the first write, 0.9 s after the second";
  clock.advanceMillis(100);
  disk.pollAutosave(jobs, false);
  EXPECT_EQ(jobs.submitted, 1);
  EXPECT_EQ(disk.status().state, "saving");
  EXPECT_TRUE(disk.dirty) << "dirty until the save has finished";
  ASSERT_TRUE(jobs.runOne());
  disk.pollAutosave(jobs, false);
  EXPECT_FALSE(disk.dirty);
  EXPECT_EQ(disk.status().state, "saved");
  // With nothing dirty, five more seconds bring no job.
  clock.advanceMillis(5'000);
  disk.pollAutosave(jobs, false);
  EXPECT_EQ(jobs.submitted, 1);
}

TEST_F(Disk35Save, AWriteDuringASaveIsSavedBySecondSave) {
  HandClock clock;
  HeldJobs jobs;
  const fs::path path = blockImageFile();
  mountBlocks(path);
  writeBlock(1, 1);
  // Forced, the save takes block 1 at once; block 2 is written after the job was taken and before
  // it runs.
  disk.pollAutosave(jobs, true);
  writeBlock(2, 2);
  ASSERT_TRUE(jobs.runOne());
  disk.pollAutosave(jobs, false);
  // The save covered only what it took, so the later write keeps the disk dirty and pending.
  EXPECT_TRUE(disk.dirty);
  EXPECT_EQ(disk.status().state, "pending");
  // One second after the second write, the second save is submitted.
  clock.advanceMillis(1'000);
  disk.pollAutosave(jobs, false);
  ASSERT_EQ(jobs.submitted, 2);
  ASSERT_TRUE(jobs.runOne());
  disk.pollAutosave(jobs, false);
  EXPECT_FALSE(disk.dirty);
  const Bytes saved = readFileBytes(path);
  const Block block = patternBlock(2, 2);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), saved.begin() + 64 + 2 * 512));
}

TEST_F(Disk35Save, AFailedSaveReportsAnErrorAndKeepsTheChanges) {
  LogCapture log;
  HandClock clock;
  HeldJobs jobs;
  const fs::path folder = dir / "gone";
  // The image sits in its own folder so that removing the folder after mounting leaves nowhere to
  // save into or beside.
  fs::create_directory(folder);
  const fs::path path = folder / "disk.po";
  writeFileBytes(path, patternBlocks(800));
  mountBlocks(path);
  fs::remove_all(folder);
  writeBlock(1, 1);
  // Two attempts show that a failure repeats and keeps the changes each time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    disk.pollAutosave(jobs, true);
    ASSERT_TRUE(jobs.runOne());
    disk.pollAutosave(jobs, false);
  }
  const MediaStatus status = disk.status();
  EXPECT_EQ(status.state, "error");
  // The image is gone with its folder: not even a guest copy beside it can be made.
  EXPECT_TRUE(status.detail.starts_with(
                  path.string() +
                  " is no longer the file that was mounted: it was deleted or moved away, and no "
                  "guest copy could be made beside it: Cannot create the guest copy " +
                  (folder / "disk.guest-").string()) &&
              status.detail.ends_with(".po: No such file or directory"))
      << status.detail;
  EXPECT_TRUE(disk.dirty);
  // The logged warning carries the same detail as the status.
  EXPECT_TRUE(log.has("WARN Disk35: Background save failed: " + status.detail));
}

TEST_F(Disk35Save, ASessionOnlyDiskIsNeverSaved) {
  HeldJobs jobs;
  mountBlocks(blockImageFile());
  // Set after mounting; the write that follows still succeeds.
  disk.sessionOnly = true;
  writeBlock(1, 1);
  // Even a forced poll returns no job.
  EXPECT_EQ(disk.pollAutosave(jobs, true), nullptr);
  EXPECT_EQ(jobs.submitted, 0);
  EXPECT_EQ(disk.status().state, "session");
  Disk35Image::PendingWriteBack save;
  disk.prepareWriteBack(save);
  EXPECT_FALSE(save.valid);
}

TEST_F(Disk35Save, AFileChangedByAnotherProgramIsLeftAloneAndSavesGoToAGuestCopy) {
  LogCapture log;
  const fs::path path = blockImageFile();
  mountBlocks(path);
  // One appended byte makes the file differ from what was mounted.
  Bytes changed = readFileBytes(path);
  changed.push_back(1);
  writeFileBytes(path, changed);

  // Two saves, each after its own write, both go to a single guest copy, which must hold block 2
  // from the second.
  writeBlock(1, 1);
  saveNow(disk);
  writeBlock(2, 2);
  saveNow(disk);
  EXPECT_EQ(readFileBytes(path), changed);
  const std::vector<std::string> copies = filesWith(dir.path(), ".guest-");
  ASSERT_EQ(copies.size(), 1u);
  const Bytes copy = readFileBytes(dir / copies.front());
  const Block block = patternBlock(2, 2);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), copy.begin() + 64 + 2 * 512));
  const MediaStatus status = disk.status();
  EXPECT_EQ(status.state, "diverted");
  EXPECT_TRUE(status.detail.ends_with(copies.front())) << status.detail;
  int warnings = 0;
  // Only one media warning is logged across both saves.
  for (const std::string& line : log.lines) warnings += line.starts_with("WARN Media: ");
  EXPECT_EQ(warnings, 1);
}

// A name that no longer holds the mounted image (here a FIFO) is left as it
// is, and the guest's disk goes to a guest copy beside it.
TEST_F(Disk35Save, ANameThatNoLongerHoldsTheImageIsLeftAndSavesGoToAGuestCopy) {
  LogCapture log;
  const fs::path path = blockImageFile();
  mountBlocks(path);
  fs::remove(path);
  // The FIFO takes the image's name; the save must detect it and leave it as it is.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  writeBlock(2, 2);
  saveNow(disk);
  EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::fifo);
  const std::vector<std::string> copies = filesWith(dir.path(), ".guest-");
  ASSERT_EQ(copies.size(), 1u);
  const Bytes copy = readFileBytes(dir / copies.front());
  const Block block = patternBlock(2, 2);
  // The guest copy holds the whole image with its 64-byte header, not just the changed blocks.
  ASSERT_EQ(copy.size(), 64u + 1600u * 512u);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), copy.begin() + 64 + 2 * 512));
  EXPECT_EQ(disk.status().state, "diverted");
  EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [&](const std::string& line) {
    return line.starts_with("WARN Media: " + path.string() +
                            " is no longer the file that was mounted: it is now a FIFO.");
  }));
}

// Whatever holds the name a save's temporary file would take is passed
// over and left as it is; a folder that takes no new file fails the save
// with its reason, and the image stays as it was.
TEST_F(Disk35Save, AnOccupiedTemporaryNameIsPassedOverAndARefusingFolderFails) {
  const fs::path path = blockImageFile();
  mountBlocks(path);
  const Bytes before = readFileBytes(path);
  writeBlock(1, 1);
  Disk35Image::PendingWriteBack save;
  disk.prepareWriteBack(save);
  ASSERT_TRUE(save.valid);
  std::string error;

  // The folder cannot take new files.
  if (::geteuid() != 0) {
    fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::remove);
    // With nullptr for the diverted name the commit only reports through error.
    EXPECT_FALSE(save.commit(error, nullptr));
    fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(error, "Cannot save " + path.string() + ": its folder " + dir.path().string() +
                         " does not take the new file that replaces it (Permission denied)");
    // The failed commit left the image's bytes as they were.
    EXPECT_EQ(readFileBytes(path), before);
  }

  // The next temporary name is taken by a folder.
  const fs::path blocked = qelp::test::nextTempPathFor(path);
  fs::create_directory(blocked);
  EXPECT_TRUE(save.commit(error, nullptr)) << error;
  EXPECT_NE(readFileBytes(path), before);
  EXPECT_TRUE(fs::is_directory(blocked));
  fs::remove(blocked);
  // No temporary file is left behind in the folder after the commit.
  EXPECT_TRUE(filesWith(dir.path(), ".qelptmp").empty());
}

TEST_F(Disk35Save, ACaptureThatCannotBeRewrittenFailsEverySaveWithItsReason) {
  HeldJobs jobs;
  Disk35Image::LoadedDisk loaded = gcrCapture(800, 1, (dir / "broken.woz").string());
  loaded.bitstream->captureBytes.resize(1000);  // the chunks cut short
  // The file matches the cut bitstream, so mounting accepts it; only rewriting the capture meets
  // the cut chunks.
  writeFileBytes(loaded.path, loaded.bitstream->captureBytes);
  ASSERT_TRUE(disk.mount(std::move(loaded)));
  const u64 t = 5;
  // One transition in a 10-tick window on slot 0 is enough to make the disk dirty.
  ASSERT_TRUE(disk.writeFluxTrack(0, 0, 0, 10, &t, 1, 0));
  disk.pollAutosave(jobs, true);
  ASSERT_TRUE(jobs.runOne());
  disk.pollAutosave(jobs, false);
  EXPECT_EQ(disk.status().state, "error");
  EXPECT_EQ(disk.status().detail, "Truncated bitstream chunk.");
  EXPECT_TRUE(disk.dirty);
}

TEST(Disk35SaveRecord, InvalidAndRefusedRecords) {
  Disk35Image::PendingWriteBack save;
  std::string error = "old";
  std::string diverted = "old";
  // A default record is not valid; committing it succeeds and clears both out strings.
  EXPECT_TRUE(save.commit(error, &diverted)) << "nothing to save is a success";
  EXPECT_TRUE(error.empty() && diverted.empty());
  // A refusal fails the commit with its text as the error.
  save.valid = true;
  save.refusal = "the drive refuses";
  EXPECT_FALSE(save.commit(error, &diverted));
  EXPECT_EQ(error, "the drive refuses");

  Disk35Image disk;
  ASSERT_TRUE(disk.mount(plainDisk(800)));
  disk.prepareWriteBack(save);
  // Nothing has been written yet, so there is nothing to save.
  EXPECT_FALSE(save.valid) << "a clean disk";
  const Block data = patternBlock(0, 1);
  ASSERT_TRUE(disk.writeBlock(0, data.data()));
  disk.prepareWriteBack(save);
  ASSERT_TRUE(save.valid);
  // Preparing takes the changes: dirty clears at once, and a later write sets it again.
  EXPECT_FALSE(disk.dirty);
  const u64 medium = save.mediumId;
  EXPECT_NE(medium, 0u);
  ASSERT_TRUE(disk.writeBlock(0, data.data()));
  Disk35Image::PendingWriteBack next;
  disk.prepareWriteBack(next);
  EXPECT_EQ(next.mediumId, medium) << "drawn once a mount";
  EXPECT_GT(next.generation, save.generation);
  // The record carries the whole 800-block image.
  EXPECT_EQ(next.data.size(), 800u * 512);
}

}  // namespace
}  // namespace qelp::test
