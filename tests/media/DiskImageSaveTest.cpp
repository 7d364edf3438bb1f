// DiskImage saving: the guest's changes go back into the image file in the
// file's own format, only where they were made, through the autosave poll
// (debounced, in the background) or a synchronous flush; saves that cannot be
// made are refused with the changes kept, and a sector image whose tracks no
// longer decode leaves a recovery WOZ beside it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "MediaTestFiles.h"
#include "WozTestFiles.h"
#include "core/ActivityCounters.h"
#include "media/DiskImage.h"
#include "media/ImageFileWriter.h"
#include "media/ImageProbe.h"
#include "media/MediaSaveRegistry.h"
#include "services/AtomicFileWriter.h"
#include "support/EndedProcess.h"
#include "support/FileModeText.h"
#include "support/HandClock.h"
#include "support/HeldLock.h"
#include "support/ScopedUmask.h"
#include "support/TempDir.h"
#include "support/TemporaryNames.h"

namespace fs = std::filesystem;
using mediatest::Bytes;
using mediatest::concat;
using mediatest::randomBytes;

namespace {

// The nibble tracks a sector image of `bytes` has once mounted.
std::unique_ptr<DiskImage> encode(const Bytes& bytes, int order) {
  auto image = std::make_unique<DiskImage>();
  // Order 0 or 1 must match the sectorOrder the mounted file gets (.dsk, .d13 and .2mg 0, .po 1)
  // so that the nibble tracks copied from this source decode back into the same byte positions of
  // the file being saved.
  EXPECT_TRUE(loadSectorImageFromBuffer(*image, bytes.data(), bytes.size(), order, 254, "source.dsk"));
  return image;
}

// Makes `track` of `image` hold what `source` holds there, as the guest's
// writes through the nibble gate would.
void copyTrack(DiskImage& image, const DiskImage& source, int track) {
  // Each nibble goes through pokeNibble rather than into the track buffer, so the target image
  // marks the track modified and itself dirty, the state flush later works from.
  for (int i = 0; i < DiskImage::nibblesPerTrack; ++i)
    image.pokeNibble(track, i, source.trackNibbles(track)[i]);
}

std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path());
  // Sorted, so the comparisons with expected lists do not depend on the order the directory is
  // read in; the lists below are written in that byte order of the full paths.
  std::sort(found.begin(), found.end());
  return found;
}

using qelp::test::HandClock;

class DiskImageSave : public mediatest::ImageFileTest {
 protected:
  // Mounts with write-back on, which every save here needs; tests that want it off turn it off
  // after the mount.
  std::unique_ptr<DiskImage> mount(const std::string& path) {
    auto image = std::make_unique<DiskImage>();
    image->writeBackEnabled = true;
    EXPECT_TRUE(image->load(path)) << image->lastError;
    return image;
  }
};

}  // namespace

// Each sector format takes back exactly the tracks the guest changed; the
// rest of the file, wrapper bytes included, stays as it was.
TEST_F(DiskImageSave, SectorImagesChangeOnlyInTheModifiedTracks) {
  // header and trailer are wrapper bytes around the sector data; the test expects them back byte
  // for byte after the save.
  struct Case {
    const char* name;
    size_t size;
    int order;
    Bytes header;
    Bytes trailer;
  };
  mediatest::TwoImgFields twoImg;
  // The 2MG header is built to declare exactly one 16-sector disk of data, so the trailer bytes
  // after it are outside the disk.
  twoImg.dataLength = sectorImage16Bytes;
  const Case cases[] = {
      {"disk.dsk", sectorImage16Bytes, 0, {}, {}},
      {"disk.po", sectorImage16Bytes, 1, {}, {}},
      {"disk.d13", sectorImage13Bytes, 0, {}, {}},
      {"disk.2mg", sectorImage16Bytes, 0, mediatest::twoImgHeader(twoImg),
       Bytes{'c', 'o', 'm', 'm', 'e', 'n', 't'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mediatest::LogCapture log;
    // Two different seeds make every track of wanted differ from before, so any track written back
    // by mistake shows in the comparison.
    const Bytes before = randomBytes(c.size, 1);
    const Bytes wanted = randomBytes(c.size, 2);
    const std::string path = file(c.name, concat({c.header, before, c.trailer}));
    auto image = mount(path);
    ASSERT_EQ(image->sectorOrder, c.order);
    const auto source = encode(wanted, c.order);
    // Only tracks 3 and 30 are changed; the expected file below differs from the original in these
    // two tracks alone.
    copyTrack(*image, *source, 3);
    copyTrack(*image, *source, 30);
    ASSERT_TRUE(image->dirty);

    ASSERT_TRUE(image->flush()) << image->lastError;
    EXPECT_FALSE(image->dirty);
    EXPECT_FALSE(image->trackModified[3]);
    // Each of the 35 tracks takes an equal share of the data; for a 16-sector image that is 4096
    // bytes, the size the guest-copy test below also uses.
    const size_t trackBytes = c.size / 35;
    Bytes expected = before;
    // Splices wanted's bytes for each changed track into before at t * trackBytes; for a 16-sector
    // image track 3 covers bytes 12288 to 16383 of the data.
    for (size_t t : {3u, 30u}) {
      std::copy_n(wanted.begin() + static_cast<std::ptrdiff_t>(t * trackBytes), trackBytes,
                  expected.begin() + static_cast<std::ptrdiff_t>(t * trackBytes));
    }
    EXPECT_EQ(mediatest::readFileBytes(path), concat({c.header, expected, c.trailer}));
    // Exactly one summary line, counting both tracks, per flush.
    EXPECT_EQ(log.count("Saved 2 modified tracks to " + path), 1);
  }
}

// An image whose file goes when the run ends (a copy in a private media
// folder) says so again after each line its saves log.
TEST_F(DiskImageSave, TheSavedLineNoteFollowsEachSaveLine) {
  const std::string note =
      " (in this run's private folder, which goes when the run ends, these writes with it)";
  // Both the .nib and the sector save paths are run, since each logs its own kind of save line and
  // each must carry the note.
  for (const bool nib : {false, true}) {
    SCOPED_TRACE(nib ? "nib" : "dsk");
    mediatest::LogCapture log;
    const Bytes bytes = randomBytes(nib ? nibImageBytes : sectorImage16Bytes, 4);
    const std::string path = file(nib ? "note.nib" : "note.dsk", bytes);
    auto image = mount(path);
    image->savedLineNote = note;
    if (nib)
      image->pokeNibble(7, 10, static_cast<u8>(bytes[7 * 6656 + 10] ^ 0x40));
    else
      copyTrack(*image, *encode(randomBytes(sectorImage16Bytes, 5), 0), 3);
    ASSERT_TRUE(image->flush()) << image->lastError;
    // The note must follow the save line directly, whichever of the two line forms the format
    // uses.
    EXPECT_EQ(log.count((nib ? "Saved (.nib): " : "Saved 1 modified track to ") + path + note), 1);
  }
}

TEST_F(DiskImageSave, NibbleImagesAreWrittenWholeInTheirOwnLayout) {
  const Bytes nib = randomBytes(nibImageBytes, 3);
  const std::string path = file("disk.nib", nib);
  auto image = mount(path);
  image->pokeNibble(7, 10, static_cast<u8>(nib[7 * 6656 + 10] ^ 0x40));
  ASSERT_TRUE(image->flush()) << image->lastError;
  Bytes expected = nib;
  // Only that one byte differs in the whole rewritten file.
  expected[7 * 6656 + 10] ^= 0x40;
  EXPECT_EQ(mediatest::readFileBytes(path), expected);

  // A CNib2 image has 6,384 nibbles per track and nowhere to keep more.
  Bytes cnib(nib6384ImageBytes, 0x96);
  const std::string cnibPath = file("disk.nb2", cnib);
  auto short6384 = mount(cnibPath);
  short6384->pokeNibble(1, 5, 0xD5);
  ASSERT_TRUE(short6384->flush());
  // With 6384 nibbles per track, track 1 nibble 5 is file byte 6389.
  cnib[6384 + 5] = 0xD5;
  EXPECT_EQ(mediatest::readFileBytes(cnibPath), cnib);

  mediatest::LogCapture log;
  // Nibble 6400 lies past what this layout stores, so the flush is refused before any byte is
  // written.
  short6384->pokeNibble(3, 6400, 0x96);
  EXPECT_FALSE(short6384->flush());
  EXPECT_EQ(
      short6384->lastError,
      "track 3 carries data past nibble 6384, which this image's CNib2 6384-per-track layout has nowhere to "
      "store. Nothing was saved and the changes are kept in memory; convert the image to a full "
      "6656-per-track .nib or to WOZ to keep writing to it.");
  EXPECT_EQ(log.count("Save refused \u2014 track 3 carries data past nibble 6384"), 1);
  EXPECT_TRUE(short6384->dirty);
  EXPECT_EQ(mediatest::readFileBytes(cnibPath), cnib);
}

TEST_F(DiskImageSave, AMacBinaryNibbleImageKeepsItsHeaderUpToDate) {
  const Bytes nib = randomBytes(nibImageBytes, 4);
  // The header is built for the nibble data's length; as a save does not change that length, the
  // expected header is the original one.
  Bytes header = mediatest::macBinaryHeader(static_cast<u32>(nib.size()));
  const std::string path = file("disk.bin", concat({header, nib, Bytes{'R', 'S'}}));
  auto image = mount(path);
  ASSERT_TRUE(image->wrapped);
  image->pokeNibble(0, 0, static_cast<u8>(nib[0] ^ 1));
  ASSERT_TRUE(image->flush()) << image->lastError;
  Bytes expected = nib;
  expected[0] ^= 1;
  EXPECT_EQ(mediatest::readFileBytes(path), concat({header, expected, Bytes{'R', 'S'}}));
}

TEST_F(DiskImageSave, UndecodableTracksRefuseTheSaveAndLeaveARecoveryWoz) {
  mediatest::LogCapture log;
  const Bytes original = randomBytes(sectorImage16Bytes, 5);
  const std::string path = file("disk.dsk", original);
  auto image = mount(path);
  for (int track : {17, 3}) {
    // Writing 0xAA over every other nibble of the whole track wipes out all sector framing, so the
    // track cannot be decoded into sectors.
    for (int i = 0; i < 6656; i += 2) image->pokeNibble(track, i, 0xAA);  // no sector survives
  }
  EXPECT_FALSE(image->flush());
  const std::string recovery = path + ".recovered.woz";
  EXPECT_EQ(
      image->lastError,
      "track 3, 17 was modified but its nibble stream no longer decodes into a full set of sectors, so it "
      "cannot be written back to this format. Nothing was saved to the image and the changes are kept in "
      "memory until the run ends, which then fails. The complete disk as the guest sees "
      "it was saved to " +
          recovery + ", which mounts as it is.");
  EXPECT_EQ(log.count("Save refused \u2014 track 3, 17"), 1);
  EXPECT_EQ(mediatest::readFileBytes(path), original);
  EXPECT_TRUE(image->dirty);
  EXPECT_TRUE(image->trackModified[3]);

  auto recovered = std::make_unique<DiskImage>();
  // The recovery copy must mount on its own as a WOZ with no damage note, carrying the whole disk
  // as the guest sees it.
  ASSERT_TRUE(recovered->load(recovery)) << recovered->lastError;
  EXPECT_TRUE(recovered->isWoz);
  EXPECT_TRUE(recovered->damageNote.empty()) << recovered->damageNote;
  // Only the untouched image and the recovery copy remain; the recovery write left no temporary
  // file.
  EXPECT_EQ(filesIn(dir.path()), (std::vector<fs::path>{path, recovery})) << "no temporary file is left";
}

// A run killed during a save left its temporary file: the next mount takes it
// away and says so. A file found at the name a save's temporary file would
// take, one that another run holds in use, is never opened: the save takes
// another name and succeeds.
TEST_F(DiskImageSave, LeftoversOfEndedRunsGoAndAFileAtTheTemporaryNameStays) {
  mediatest::LogCapture log;
  const std::string path = file("disk.nib", Bytes(nibImageBytes, 0x96));
  // A temporary name built from an ended process's id counts as a leftover; mounting removes it
  // and logs one line.
  const std::string leftover = path + "." + std::to_string(qelp::test::endedProcessId()) + "-12.qelptmp";
  mediatest::writeFileBytes(leftover, Bytes(nibImageBytes, 0x11));
  auto image = mount(path);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(log.count("Removed 1 temporary file beside " + path + " left by a run that ended during a save"),
            1);

  image->pokeNibble(0, 0, 0xD5);
  // The name the save would try first for its temporary file; another run holding a lock on it
  // makes the save move on to another name.
  const fs::path planted = qelp::test::nextTempPathFor(path);
  const Bytes plantedBytes = {'m', 'i', 'n', 'e'};
  mediatest::writeFileBytes(planted.string(), plantedBytes);
  const qelp::test::HeldLock anotherRun(planted);
  ASSERT_TRUE(anotherRun.isHeld());
  ASSERT_TRUE(image->flush()) << image->lastError;
  EXPECT_EQ(mediatest::readFileBytes(path)[0], 0xD5);
  EXPECT_EQ(mediatest::readFileBytes(planted.string()), plantedBytes);
  // The save's own temporary file was renamed into place, so only the image and the held file
  // remain.
  EXPECT_EQ(filesIn(dir.path()), (std::vector<fs::path>{path, planted})) << "no other file is left";
}

// A recovery copy never replaces a file that exists: the next free number
// is taken, and later refusals of the same disk update that copy of ours.
TEST_F(DiskImageSave, ARecoveryCopyNeverReplacesAnExistingFile) {
  const Bytes original = randomBytes(sectorImage16Bytes, 7);
  const std::string path = file("disk.dsk", original);
  const Bytes usersCopy = {'u', 's', 'e', 'r'};
  // The first recovery name is taken by a file of the user's, so the copy must go to the -2 name.
  const std::string first = file("disk.dsk.recovered.woz", usersCopy);
  const std::string second = path + ".recovered-2.woz";
  auto image = mount(path);
  for (int i = 0; i < 6656; i += 2) image->pokeNibble(5, i, 0xAA);  // track 5 no longer decodes

  // A locked file at the temporary name for the -2 copy shows that the recovery write also steps
  // around a name in use.
  const fs::path planted = qelp::test::nextTempPathFor(second);
  const Bytes plantedBytes = {'m', 'i', 'n', 'e'};
  mediatest::writeFileBytes(planted.string(), plantedBytes);
  const qelp::test::HeldLock anotherRun(planted);  // no leftover: another run's
  ASSERT_TRUE(anotherRun.isHeld());
  EXPECT_FALSE(image->flush());
  EXPECT_NE(image->lastError.find(" was saved to " + second + ", which mounts"), std::string::npos)
      << image->lastError;
  EXPECT_EQ(mediatest::readFileBytes(first), usersCopy);
  EXPECT_EQ(mediatest::readFileBytes(planted.string()), plantedBytes);
  auto recovered = std::make_unique<DiskImage>();
  ASSERT_TRUE(recovered->load(second)) << recovered->lastError;
  EXPECT_TRUE(recovered->isWoz);

  // Refused again: the same copy, no third one.
  EXPECT_FALSE(image->flush());
  // A second refusal rewrites the same -2 copy instead of making a third; the order is by bytes,
  // '-' sorting before '.'.
  EXPECT_EQ(filesIn(dir.path()), (std::vector<fs::path>{path, second, planted, first})) << "in name order";
  // Once our copy was changed by someone else, it is theirs: a new number.
  mediatest::writeFileBytes(second, usersCopy);
  EXPECT_FALSE(image->flush());
  EXPECT_EQ(mediatest::readFileBytes(second), usersCopy);
  EXPECT_TRUE(fs::exists(path + ".recovered-3.woz"));
  EXPECT_EQ(mediatest::readFileBytes(path), original);
}

TEST_F(DiskImageSave, WozBitCellsGoBackInPlaceWithTheirChecksum) {
  woztest::WozLayout layout;
  // Every track is 6656 0xFF nibbles of 10 cells each; tmap entry 4*t points whole track t at TRKS
  // slot t.
  for (int t = 0; t < 35; ++t) {
    woztest::Track track;
    track.cells = woztest::cellsOfNibbles(Bytes(6656, 0xFF), std::vector<int>(6656, 10));
    layout.tracks.push_back(track);
    layout.tmap[static_cast<size_t>(4 * t)] = static_cast<u8>(t);
  }
  const std::string path = file("disk.woz", woztest::buildWoz(layout));
  auto image = mount(path);
  ASSERT_TRUE(image->isWoz);
  // Quarter track 8 is track 2. Editing the bits directly bypasses pokeNibble, so the modified
  // flag, dirty and the dirty generation are set by hand.
  image->quarterTrackBits[8][1] = 0;  // the second cell of track 2
  image->quarterTrackModified[8] = true;
  image->dirty = true;
  ++image->tracker.dirtyGeneration;

  DiskImage::PendingWriteBack record;
  ASSERT_TRUE(image->prepareWriteBack(record)) << image->lastError;
  ASSERT_TRUE(record.valid);
  // Reads bytes 8 to 11 of the prepared file as a little-endian word; it stays zero in the record
  // until commit fills it in.
  EXPECT_EQ(u32{record.data[8]} | record.data[9] << 8 | record.data[10] << 16 | u32{record.data[11]} << 24,
            0u)
      << "the CRC is filled in at commit";
  EXPECT_EQ(record.summary, "Saved 1 modified quarter-track to " + path + " (.woz)");
  std::string error;
  ASSERT_TRUE(record.commit(error, nullptr)) << error;

  const Bytes saved = mediatest::readFileBytes(path);
  auto reloaded = std::make_unique<DiskImage>();
  ASSERT_TRUE(reloaded->load(path));
  EXPECT_TRUE(reloaded->damageNote.empty()) << "the CRC checks";
  EXPECT_EQ(reloaded->quarterTrackBits[8][1], 0);
  // Only the cleared cell changed; the cell before it keeps the 1 it had, and another track's bits
  // are unchanged.
  EXPECT_EQ(reloaded->quarterTrackBits[8][0], 1);
  EXPECT_EQ(reloaded->quarterTrackBits[12], image->quarterTrackBits[12]);
  // The file was rewritten in place at its original size, the size of the in-memory WOZ.
  EXPECT_EQ(saved.size(), image->wozFile.size());
}

TEST_F(DiskImageSave, WozQuarterTracksWithoutASlotAreRefusedByName) {
  mediatest::LogCapture log;
  woztest::WozLayout layout;
  woztest::Track track;
  track.cells = woztest::cellsOfNibbles(Bytes(6656, 0xFF), std::vector<int>(6656, 10));
  layout.tracks = {track};
  // Only quarter track 0 has a TRKS slot, so modified quarter tracks 8 and 5 have none.
  layout.tmap[0] = 0;
  const std::string path = file("slotless.woz", woztest::buildWoz(layout));
  auto image = mount(path);
  for (int q : {8, 5}) image->quarterTrackModified[static_cast<size_t>(q)] = true;
  image->dirty = true;
  EXPECT_FALSE(image->flush());
  EXPECT_EQ(
      image->lastError,
      "track 1.25, 2 was modified but has no writable slot in this WOZ's TRKS table, so its bit cells "
      "cannot be written back. Nothing was saved and the changes are kept in memory until the run ends, "
      "which then fails.");
  EXPECT_EQ(log.count("Save refused \u2014 track 1.25, 2 was modified"), 1);
}

TEST_F(DiskImageSave, AChangedSectorImageIsDivertedWholeToAGuestCopy) {
  mediatest::LogCapture log;
  const Bytes original = randomBytes(sectorImage16Bytes, 6);
  const std::string path = file("disk.dsk", original);
  auto image = mount(path);
  const Bytes theirs = randomBytes(sectorImage16Bytes, 7);
  // Another program's bytes at the same size; pushing the time an hour ahead makes the change
  // visible to the mounted image.
  mediatest::writeFileBytes(path, theirs);
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::hours(1));
  const Bytes wanted = randomBytes(sectorImage16Bytes, 8);
  const auto source = encode(wanted, 0);
  copyTrack(*image, *source, 5);

  ASSERT_TRUE(image->flush()) << image->lastError;
  // The changed file is left as the other program wrote it; the guest's version goes to a new
  // file.
  EXPECT_EQ(mediatest::readFileBytes(path), theirs);
  const std::string copy = image->tracker.divertedPath;
  ASSERT_FALSE(copy.empty());
  Bytes expected = original;
  // The copy is built from what was mounted, not from the file's new bytes: original data with
  // track 5 taken from wanted.
  std::copy_n(wanted.begin() + 5 * 4096, 4096, expected.begin() + 5 * 4096);
  EXPECT_EQ(mediatest::readFileBytes(copy), expected) << "the whole disk as the guest sees it";
  EXPECT_EQ(log.count("Saved the guest's copy to " + copy), 1);
  EXPECT_EQ(image->status().state, "diverted");
  // The warning that explains the copy comes before the line of its save.
  std::vector<std::string> messages;
  for (const mediatest::LogCapture::Line& line : log.lines) messages.push_back(line.message);
  // Returns the first message containing text, so comparing the two positions checks which line
  // was logged first.
  const auto said = [&](const std::string& text) {
    return std::find_if(messages.begin(), messages.end(),
                        [&](const std::string& message) { return message.find(text) != std::string::npos; });
  };
  ASSERT_NE(said(" was changed by another program while it was mounted"), messages.end());
  EXPECT_LT(said(" was changed by another program while it was mounted"), said("Saved the guest's copy to "));
}

// A guest copy stands for the image that was mounted: it takes that file's
// bits less the umask, as cp would, never wider and never a set-ID bit,
// whatever became of the image's name.
TEST_F(DiskImageSave, AGuestCopyTakesTheBitsOfTheImageItStandsFor) {
  const qelp::test::ScopedUmask umask(022);
  for (const fs::perms bits : {static_cast<fs::perms>(0600), static_cast<fs::perms>(0640),
                               static_cast<fs::perms>(04755), static_cast<fs::perms>(0666)}) {
    SCOPED_TRACE(static_cast<int>(bits));
    const std::string path = file("disk.dsk", randomBytes(sectorImage16Bytes, 6));
    fs::permissions(path, bits);
    auto image = mount(path);
    mediatest::writeFileBytes(path + ".other", randomBytes(sectorImage16Bytes, 7));
    // The mounted file still exists under no name, so the save diverts to a copy whose bits must
    // come from the file mounted, not from the new one at the name.
    fs::rename(path + ".other", path);  // the name now names another file
    copyTrack(*image, *encode(randomBytes(sectorImage16Bytes, 8), 0), 5);

    ASSERT_TRUE(image->flush()) << image->lastError;
    const std::string copy = image->tracker.divertedPath;
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(qelp::test::FileMode(fs::status(copy).permissions()),
              qelp::test::FileMode(bits & fs::perms::all & ~static_cast<fs::perms>(022)));
    // Removed so the next round's divert does not meet this round's copy.
    fs::remove(copy);
  }
}

TEST_F(DiskImageSave, TheBackgroundSaveWaitsForAQuietSecond) {
  HandClock clock;
  const std::string path = file("disk.nib", Bytes(nibImageBytes, 0x96));
  auto image = mount(path);
  auto& executor = qelp::mediaCommitExecutor();

  image->pokeNibble(0, 0, 0xD5);
  // A first poll after a change only starts the quiet second and returns no save.
  EXPECT_FALSE(image->pollAutosave(executor, false)) << "the first poll starts the quiet second";
  EXPECT_EQ(image->status().state, "pending");
  const u64 counterBefore = mediaSaveCounter.load();
  const u64 effectsBefore = irreversibleEffectCounter.load();
  // A forced poll starts the save at once and returns it.
  auto saving = image->pollAutosave(executor, true);
  ASSERT_TRUE(saving) << "forced";
  EXPECT_EQ(mediaSaveCounter.load(), counterBefore + 2) << "a mount's first save draws its identity too";
  EXPECT_EQ(irreversibleEffectCounter.load(), effectsBefore + 1);
  EXPECT_EQ(image->status().state, "saving");

  // Changed after the save took its snapshot, so once the commits are drained the image stays
  // dirty and the file holds only the first change.
  image->pokeNibble(0, 1, 0xAA);  // changed while the save runs
  qelp::drainMediaCommits();
  EXPECT_EQ(image->pollAutosave(executor, false), nullptr);
  EXPECT_TRUE(image->dirty) << "the save did not cover the newer change";
  EXPECT_EQ(mediatest::readFileBytes(path)[0], 0xD5);

  // The quiet second counts from the poll that saw the newer change; one nanosecond short of it
  // nothing starts.
  clock.advance(AutosaveTracker::debounceNanos - 1);
  EXPECT_EQ(image->pollAutosave(executor, false), nullptr) << "not quite a second after the poll that saw it";
  clock.advance(1);
  const u64 counterSecond = mediaSaveCounter.load();
  ASSERT_TRUE(image->pollAutosave(executor, false)) << "a second after the poll that saw the change";
  EXPECT_EQ(mediaSaveCounter.load(), counterSecond + 1);
  qelp::drainMediaCommits();
  // A poll after the commit ends takes its result, clearing dirty and setting the state to saved.
  image->pollAutosave(executor, false);
  EXPECT_FALSE(image->dirty);
  EXPECT_EQ(image->status().state, "saved");
  EXPECT_EQ(mediatest::readFileBytes(path)[1], 0xAA);
}

TEST_F(DiskImageSave, WithWriteBackOffNothingIsSaved) {
  const Bytes original(nibImageBytes, 0x96);
  const std::string path = file("disk.nib", original);
  auto image = mount(path);
  image->writeBackEnabled = false;
  image->pokeNibble(0, 0, 0xD5);
  // With write-back off, neither a forced poll nor flush writes; flush still returns true while
  // the change stays pending.
  EXPECT_FALSE(image->pollAutosave(qelp::mediaCommitExecutor(), true));
  EXPECT_TRUE(image->flush());
  EXPECT_TRUE(image->dirty);
  EXPECT_EQ(mediatest::readFileBytes(path), original);

  image->writeBackEnabled = true;
  const i64 now = steadyClockNanos();
  // Turned back on, the quiet second starts at this poll, not at the earlier change, so the
  // deadline lies more than half a second past now.
  EXPECT_FALSE(image->pollAutosave(qelp::mediaCommitExecutor(), false));
  EXPECT_GT(image->tracker.debounceDeadline, now + AutosaveTracker::debounceNanos / 2)
      << "the quiet second starts about now";
}

TEST_F(DiskImageSave, ARefusedPreparationBacksOff) {
  Bytes cnib(nib6384ImageBytes, 0x96);
  auto image = mount(file("disk.nb2", cnib));
  // Nibble 6500 lies past this layout's 6384 per track, so preparing the save fails.
  image->pokeNibble(2, 6500, 0xD5);
  EXPECT_FALSE(image->pollAutosave(qelp::mediaCommitExecutor(), true));
  // One failure is counted and the next try waits until retryAt; the status shows error with the
  // refusal text as its detail.
  EXPECT_EQ(image->tracker.failureCount, 1);
  EXPECT_GT(image->tracker.retryAt, steadyClockNanos());
  EXPECT_EQ(image->status().state, "error");
  EXPECT_EQ(image->status().detail, image->lastError);
}

TEST(ImageFileWriter, AFailedReplacementLeavesNoTemporaryFile) {
  qelp::test::TempDir dir;
  const fs::path target = dir / "in-the-way";
  // A folder at the target makes the final rename fail after the temporary file was written.
  fs::create_directory(target);  // a folder cannot be replaced by a file
  std::string error;
  const Bytes bytes{1, 2, 3};
  EXPECT_FALSE(writeFileAtomically(target.string(), error, {{bytes.data(), bytes.size()}}));
  // rfind from position 0 checks that the message starts with this text.
  EXPECT_EQ(error.rfind("Cannot replace " + target.string() + ": ", 0), 0u) << error;
  // The temporary file was removed after the failure, leaving only the folder.
  EXPECT_EQ(filesIn(dir.path()), std::vector<fs::path>{target});
}
