// The last save of the guest's writes: an image whose save fails is named
// in one ERROR line, escaped as every printed name is, with what became of
// the file at that name.

#include "frontend/GuestWriteSave.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "control/EmulationController.h"
#include "disk2/DiskIICard.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
  return text;
}

TEST(GuestWriteSave, AnImageThatCouldNotBeSavedIsNamedEscapedWithWhatIsLeftAtItsName) {
  struct Case {
    const char* name;
    std::string file;   // the image's name in its folder
    bool removeFolder;  // the image and its folder go away before the save
    std::string shown;  // the name as the line prints it
    std::string left;
  };
  const std::string controls = "d\x1b[31m\r\n\x7f\xc2\x85.dsk";
  const Case cases[] = {
      {"a track that no longer decodes", "disk.dsk", false, "disk.dsk",
       "the image keeps its last saved contents"},
      {"control bytes in the name", controls, false, "d\\x1B[31m\\r\\n\\x7F\\xC2\\x85.dsk",
       "the image keeps its last saved contents"},
      {"the image and its folder are gone", "disk.dsk", true, "disk.dsk",
       "that name no longer holds the image that was mounted, and nothing was written there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qelp::test::TempDir dir;
    fs::create_directory(dir / "images");
    const fs::path image = dir / "images" / c.file;
    qelp::test::writeFileBytes(image, std::vector<u8>(143360, 0));
    EmulationController controller(true);
    auto card = std::make_unique<DiskIICard>(6);
    card->writeEnabled = true;
    ASSERT_TRUE(card->insertDisk(0, image.string())) << card->lastError(0);
    // Sync bytes only: track 3 holds no sector any more, so the save is refused.
    for (int i = 0; i < DiskImage::nibblesPerTrack; ++i) card->drives[0].pokeNibble(3, i, 0xFF);
    if (c.removeFolder) fs::remove_all(dir / "images");

    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    EXPECT_FALSE(qelp::saveGuestWrites(controller, card.get(), err));
    EXPECT_EQ(readAll(err), "ERROR: the guest's writes to " + (dir / "images").string() + "/" + c.shown +
                                " were not saved; " + c.left + "\n");
    std::fclose(err);
  }
}

}  // namespace
