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
  const std::string first = files.dos("first.dsk");
  auto card = std::make_unique<DiskIICard>(6);
  card->writeEnabled = true;  // whatever QELP_MEDIA_WRITE_DEFAULT says
  ASSERT_TRUE(card->insertDisk(0, first));
  card->drives[0].pokeNibble(3, 100, 0x00);
  EXPECT_FALSE(card->isQuiescent()) << "unsaved changes";
  // A sector image takes its unchanged tracks from the file, which is gone.
  std::filesystem::remove(first);
  const std::string saveError =
      "Cannot preserve unchanged tracks: source image is missing or truncated: " + first;

  LogCapture log;
  EXPECT_FALSE(card->insertDisk(0, files.dos("second.dsk")));
  EXPECT_EQ(card->lastError(0), saveError);
  EXPECT_TRUE(contains(log.lines, "WARN Disk II: Save-on-swap failed: " + saveError));
  EXPECT_EQ(card->drives[0].path, first) << "the changed disk stays";
  EXPECT_TRUE(card->drives[0].dirty);

  card.reset();
  EXPECT_TRUE(contains(log.lines, "WARN Disk II: Flush failed for drive 1: " + saveError));
}
