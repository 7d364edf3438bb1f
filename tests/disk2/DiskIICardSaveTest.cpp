// The Disk II card and saving: a disk the guest changed is saved before
// another is swapped in and when the card goes away; a save that fails keeps
// the changed disk in its drive and is reported.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "DiskIICardTestSupport.h"

using namespace disk2test;

namespace {

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace

TEST(DiskIICardSave, ChangedDisksAreSavedOnSwapAndAtTheEnd) {
  ImageFiles files;
  const std::string first = files.nib(0x96, "first.nib");
  const std::string second = files.nib(0x97, "second.nib");
  auto card = std::make_unique<DiskIICard>(6);
  card->writeEnabled = true;  // whatever QELP_MEDIA_WRITE_DEFAULT says
  ASSERT_TRUE(card->insertDisk(0, first));
  card->drives[0].pokeNibble(3, 100, 0xD5);

  ASSERT_TRUE(card->insertDisk(0, second)) << card->lastError(0);
  EXPECT_EQ(readFileBytes(first)[3 * 6656 + 100], 0xD5) << "saved before the swap";

  card->drives[0].pokeNibble(4, 7, 0xAA);
  card.reset();
  EXPECT_EQ(readFileBytes(second)[4 * 6656 + 7], 0xAA) << "saved when the card went away";
}

TEST(DiskIICardSave, AFailedSaveKeepsTheChangedDiskAndIsReported) {
  ImageFiles files;
  std::filesystem::create_directory(files.path("gone"));
  const std::string first = files.dos("gone/first.dsk");
  auto card = std::make_unique<DiskIICard>(6);
  card->writeEnabled = true;  // whatever QELP_MEDIA_WRITE_DEFAULT says
  ASSERT_TRUE(card->insertDisk(0, first));
  // A write into the gap at the track's end, which leaves it decodable, so
  // the save gets as far as the copy.
  const int gap = DiskImage::nibblesPerTrack - 1;
  card->drives[0].pokeNibble(3, gap, card->drives[0].trackNibbles(3)[gap] == 0xFF ? 0xFE : 0xFF);
  EXPECT_FALSE(card->isQuiescent()) << "unsaved changes";
  // The image is gone, and with it its folder: not even a guest copy beside it can be made.
  std::filesystem::remove_all(files.path("gone"));
  const std::string copyPrefix =
      first +
      " is no longer the file that was mounted: it was deleted or moved away, and no "
      "guest copy could be made beside it: Cannot create the guest copy " +
      files.path("gone/first.guest-").string();

  LogCapture log;
  EXPECT_FALSE(card->insertDisk(0, files.dos("second.dsk")));
  const std::string saveError = card->lastError(0);
  EXPECT_TRUE(saveError.starts_with(copyPrefix) && saveError.ends_with(".dsk: No such file or directory"))
      << saveError;
  EXPECT_TRUE(contains(log.lines, "WARN Disk II: Save-on-swap failed: " + saveError));
  EXPECT_EQ(card->drives[0].path, first) << "the changed disk stays";
  EXPECT_TRUE(card->drives[0].dirty);

  card.reset();
  EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [&](const std::string& line) {
    return line.starts_with("WARN Disk II: The disk in drive 1 was not saved: " + copyPrefix);
  }));
}
