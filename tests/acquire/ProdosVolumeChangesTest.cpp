// The ProDOS volume editor's changes: subdirectories, files of each storage
// type, replacement, directory growth, allocation, and the refusals that
// leave the image byte for byte as it was.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ProdosTestVolumes.h"
#include "acquire/ProdosVolume.h"

namespace {

using namespace prodos_test;

// The volume directory header sits in block 2, after the 4 pointer bytes; file_count is at +0x21.
constexpr size_t headerAt = 2 * 512 + 4;

// Runs a change that must fail with `expected` and leave the image as it was.
void expectRefused(ProdosVolume& volume, const std::function<bool(std::string&)>& change,
                   const std::string& expected) {
  // A copy, because imageBytes() is read again after the change.
  const std::vector<u8> before = volume.imageBytes();
  std::string error;
  EXPECT_FALSE(change(error));
  EXPECT_EQ(error, expected);
  EXPECT_TRUE(volume.imageBytes() == before) << "image changed by a refused change: " << expected;
}

TEST(ProdosVolumeChanges, StorageTypeAndBlocksFollowTheSize) {
  struct Case {
    size_t size;
    u8 storageType;
    u32 blocksUsed;
  };
  // blocksUsed counts index blocks too. 513 bytes take 2 data blocks plus an index block, and
  // 5,000 bytes take 10 plus 1. 131,073 bytes take 257 data blocks, 2 index blocks and a master
  // (260). 262,145 bytes take 513 data blocks, 3 index blocks and a master (517).
  const Case cases[] = {
      {0, 1, 1},     {1, 1, 1},        {512, 1, 1},      {513, 2, 3},
      {5000, 2, 11}, {131072, 2, 257}, {131073, 3, 260}, {131072 + 512 * 256 + 1, 3, 517},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh volume, so every file starts at block 7.
    ProdosVolume volume = openedVolume(1600, "SIZES");
    std::string error;
    const std::vector<u8> data = pattern(c.size, static_cast<u32>(c.size));
    ASSERT_TRUE(volume.writeFile("/SIZES/F", 0x06, 0x2000, data, error)) << c.size << ": " << error;
    const std::vector<u8>& image = volume.imageBytes();
    const Listed f = entryAt(image, "F");
    EXPECT_EQ(f.storageType, c.storageType) << c.size;
    EXPECT_EQ(f.blocksUsed, c.blocksUsed) << c.size;
    EXPECT_EQ(f.eof, c.size);
    EXPECT_EQ(f.fileType, 0x06);
    EXPECT_EQ(f.auxType, 0x2000);
    // New files get access 0xE3, and headerPointer 2 is the volume directory's key block.
    EXPECT_EQ(f.access, 0xE3);
    EXPECT_EQ(f.headerPointer, 2);
    EXPECT_EQ(readFile(image, f), data) << c.size;
    // Exactly the file's blocks left the free list: 7, 8, 9, ... in a row.
    const std::vector<u32> used = fileBlocks(image, f);
    ASSERT_EQ(used.size(), c.blocksUsed) << c.size;
    // fileBlocks sorts, so this checks for one contiguous run from the first free block.
    for (u32 i = 0; i < used.size(); ++i) EXPECT_EQ(used[i], 7 + i) << c.size;
    EXPECT_EQ(freeBlocks(image).front(), 7 + c.blocksUsed) << c.size;
    EXPECT_EQ(word(image, headerAt + 0x21), 1) << "file_count";
    EXPECT_TRUE(volume.checkConsistency(error)) << error;
  }
}

TEST(ProdosVolumeChanges, TreeBlocksFollowOneAnotherInOrder) {
  // On a fresh 280-block volume (first free block 7): data 0, index 0,
  // data 1..255, master, index 1, data 256.
  ProdosVolume volume = openedVolume(280, "WORK");
  std::string error;
  const std::vector<u8> data = pattern(131073);
  ASSERT_TRUE(volume.writeFile("BIG", 6, 0, data, error)) << error;
  const std::vector<u8>& image = volume.imageBytes();
  const Listed big = entryAt(image, "BIG");
  EXPECT_EQ(big.storageType, 3);
  EXPECT_EQ(big.blocksUsed, 260u);
  // The master follows data 0, index 0 and data 1 to 255: 7 + 1 + 1 + 255 = 264.
  const u32 master = 7 + 1 + 1 + 255;
  EXPECT_EQ(big.keyPointer, master);
  auto pointer = [&](u32 block, u32 i) { return image[block * 512 + i] | image[block * 512 + 256 + i] << 8; };
  EXPECT_EQ(pointer(master, 0), 8);           // index 0
  EXPECT_EQ(pointer(master, 1), master + 1);  // index 1
  EXPECT_EQ(pointer(master, 2), 0);
  EXPECT_EQ(pointer(8, 0), 7);                    // data 0
  EXPECT_EQ(pointer(8, 1), 9);                    // data 1
  EXPECT_EQ(pointer(8, 255), 9 + 254);            // data 255
  EXPECT_EQ(pointer(master + 1, 0), master + 2);  // data 256
  EXPECT_EQ(pointer(master + 1, 1), 0);
  EXPECT_EQ(readFile(image, big), data);
  // 260 blocks starting at 7 leave block 267 as the first free block.
  EXPECT_EQ(freeBlocks(image).front(), 7 + 260u);
}

TEST(ProdosVolumeChanges, MakeDirectoryWritesHeaderAndEntry) {
  ProdosVolume volume = openedVolume(280, "WORK");
  std::string error;
  ASSERT_TRUE(volume.writeFile("FIRST", 4, 0, pattern(1), error)) << error;  // block 7
  // The lower-case name is stored as GAMES, in slot 2 after the header and FIRST, with key block
  // 8.
  ASSERT_TRUE(volume.makeDirectory("/WORK/games", error)) << error;
  ASSERT_TRUE(volume.makeDirectory("GAMES/Arcade", error)) << error;
  const std::vector<u8>& image = volume.imageBytes();

  const Listed games = entryAt(image, "GAMES");
  EXPECT_EQ(games.storageType, 0xD);
  EXPECT_EQ(games.block, 2u);
  EXPECT_EQ(games.slot, 2u);
  EXPECT_EQ(games.fileType, 0x0F);
  EXPECT_EQ(games.keyPointer, 8u);
  EXPECT_EQ(games.blocksUsed, 1u);
  // A directory's EOF is its block count times 512.
  EXPECT_EQ(games.eof, 512u);
  EXPECT_EQ(games.access, 0xE3);
  EXPECT_EQ(games.headerPointer, 2);
  EXPECT_EQ(word(image, headerAt + 0x21), 2) << "volume file_count";

  // The key block's 4 pointer bytes and 39-byte header are compared as a whole.
  const std::vector<u8> header(image.begin() + 8 * 512, image.begin() + 8 * 512 + 4 + 39);
  const std::vector<u8> expected = {0,    0,   0,    0,                                              // chain
                                    0xE5, 'G', 'A',  'M',  'E',  'S', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // name
                                    0x75, 0,   0,    0,    0,    0,   0, 0,  // reserved
                                    0,    0,   0,    0,                      // creation
                                    0,    0,   0xC3, 0x27, 0x0D,             // versions, access, shape
                                    1,    0,                                 // file_count
                                    2,    0,   3,    0x27};                  // parent
  EXPECT_EQ(header, expected);

  const Listed arcade = entryAt(image, "GAMES/ARCADE");
  EXPECT_EQ(arcade.block, 8u);
  EXPECT_EQ(arcade.slot, 1u);
  EXPECT_EQ(arcade.keyPointer, 9u);
  EXPECT_EQ(arcade.headerPointer, 8);
  // ARCADE's header in block 9 points back at block 8 (+0x23) and entry 1 (+0x25), where its entry
  // sits.
  EXPECT_EQ(word(image, 9 * 512 + 4 + 0x23), 8) << "parent_pointer";
  EXPECT_EQ(image[9 * 512 + 4 + 0x25], 2) << "parent_entry_number";
  EXPECT_TRUE(volume.checkConsistency(error)) << error;

  // A clash with a directory or a file is refused whatever the case. A bad name is quoted as the
  // caller typed it.
  expectRefused(
      volume, [&](std::string& e) { return volume.makeDirectory("/WORK/GAMES", e); }, "GAMES already exists");
  expectRefused(
      volume, [&](std::string& e) { return volume.makeDirectory("first", e); }, "FIRST already exists");
  expectRefused(
      volume, [&](std::string& e) { return volume.makeDirectory("GAMES/x-y", e); },
      "bad name: 'x-y' may hold only letters, digits and '.'");
}

// The volume directory is blocks 2 to 5 and cannot grow: 4 x 13 slots, minus the header, gives 51.
TEST(ProdosVolumeChanges, VolumeDirectoryHoldsFiftyOneEntries) {
  ProdosVolume volume = openedVolume(280, "WORK");
  std::string error;
  for (int i = 1; i <= 51; ++i) {
    ASSERT_TRUE(volume.writeFile("F" + std::to_string(i), 4, 0, {}, error)) << i << ": " << error;
  }
  expectRefused(
      volume, [&](std::string& e) { return volume.writeFile("F52", 4, 0, {}, e); },
      "the volume directory is full (51 entries) and cannot grow");
  expectRefused(
      volume, [&](std::string& e) { return volume.makeDirectory("D", e); },
      "the volume directory is full (51 entries) and cannot grow");
  EXPECT_EQ(chainOf(volume.imageBytes(), 2).size(), 4u);
  EXPECT_EQ(listDirectory(volume.imageBytes(), 2).back().block, 5u);
  EXPECT_EQ(word(volume.imageBytes(), headerAt + 0x21), 51);
}

TEST(ProdosVolumeChanges, SubdirectoryGrowsByOneBlock) {
  ProdosVolume volume = openedVolume(280, "WORK");
  std::string error;
  // SUB's key block has 12 free slots; each empty file takes one block, 8 to 19.
  ASSERT_TRUE(volume.makeDirectory("SUB", error)) << error;  // key block 7
  for (int i = 1; i <= 12; ++i) {
    ASSERT_TRUE(volume.writeFile("SUB/F" + std::to_string(i), 4, 0, {}, error)) << error;  // blocks 8..19
  }
  EXPECT_EQ(entryAt(volume.imageBytes(), "SUB").blocksUsed, 1u);
  // F13 needs a second SUB block. Block 20 is allocated before the file's block 21, and SUB's EOF
  // becomes 2 x 512.
  ASSERT_TRUE(volume.writeFile("SUB/F13", 4, 0, pattern(1), error)) << error;
  const std::vector<u8>& image = volume.imageBytes();
  const Listed sub = entryAt(image, "SUB");
  EXPECT_EQ(sub.blocksUsed, 2u);
  EXPECT_EQ(sub.eof, 1024u);
  EXPECT_EQ(chainOf(image, 7), (std::vector<u32>{7, 20}));
  // The new block's previous-block word, at byte 0, points back at 7.
  EXPECT_EQ(word(image, 20 * 512), 7) << "previous block";
  const Listed f13 = entryAt(image, "SUB/F13");
  EXPECT_EQ(f13.block, 20u);
  EXPECT_EQ(f13.slot, 0u);
  EXPECT_EQ(f13.keyPointer, 21u);  // the directory block is taken first
  EXPECT_EQ(word(image, 7 * 512 + 4 + 0x21), 13) << "file_count";
  EXPECT_TRUE(volume.checkConsistency(error)) << error;

  // 13 x 2 - 1 = 25 entries, then a third block.
  for (int i = 14; i <= 26; ++i) ASSERT_TRUE(volume.writeFile("SUB/F" + std::to_string(i), 4, 0, {}, error));
  // 25 entries fill two blocks, so F26 adds a third.
  EXPECT_EQ(chainOf(volume.imageBytes(), 7).size(), 3u);
  EXPECT_EQ(entryAt(volume.imageBytes(), "SUB").eof, 1536u);
}

TEST(ProdosVolumeChanges, GrowingNeedsTheHeaderToPointBack) {
  ProdosVolume volume = openedVolume(280, "WORK");
  std::string error;
  ASSERT_TRUE(volume.makeDirectory("SUB", error)) << error;
  for (int i = 1; i <= 12; ++i) ASSERT_TRUE(volume.writeFile("SUB/F" + std::to_string(i), 4, 0, {}, error));
  // The image is edited outside the editor and reopened, so that the editor reads the altered
  // header.
  std::vector<u8> image = volume.takeImage();
  image[7 * 512 + 4 + 0x25] = 3;  // parent_entry_number off by one (the entry is slot 1)
  ASSERT_TRUE(volume.open(image, error)) << error;
  expectRefused(
      volume, [&](std::string& e) { return volume.writeFile("SUB/F13", 4, 0, {}, e); },
      "subdirectory header at block 7 does not point back at its entry; not extending it");
  // A free slot needs no growth, so the header is not looked at.
  ASSERT_TRUE(volume.writeFile("SUB/F1", 4, 0, pattern(3), error)) << error;
}

TEST(ProdosVolumeChanges, RewriteKeepsSlotDatesAndCountInTheSameBlocks) {
  // 1,600 blocks, so the 140,000-byte tree below fits.
  ProdosVolume volume = openedVolume(1600, "WORK");
  std::string error;
  ASSERT_TRUE(volume.writeFile("A", 4, 0, pattern(3), error)) << error;
  ASSERT_TRUE(volume.writeFile("DOC", 6, 0x0800, pattern(3000, 1), error)) << error;
  ASSERT_TRUE(volume.writeFile("Z", 4, 0, pattern(3), error)) << error;
  std::vector<u8> image = volume.takeImage();
  const Listed before = entryAt(image, "DOC");
  const std::vector<u8> creation = {0x9A, 0x2B, 0x0C, 0x11};  // as another program wrote it
  // The creation date is bytes +0x18 to +0x1B; access is set to 0xC3.
  std::copy(creation.begin(), creation.end(), image.begin() + before.offset + 0x18);
  image[before.offset + 0x1E] = 0xC3;
  ASSERT_TRUE(volume.open(image, error)) << error;

  // "doc" matches DOC, and the same 3,000 bytes need the same 6 data blocks and 1 index block.
  ASSERT_TRUE(volume.writeFile("doc", 4, 0x1234, pattern(3000, 2), error)) << error;
  const std::vector<u8>& after = volume.imageBytes();
  const Listed doc = entryAt(after, "DOC");
  EXPECT_EQ(doc.offset, before.offset);
  EXPECT_EQ(fileBlocks(after, doc), fileBlocks(image, before));
  EXPECT_EQ(std::vector<u8>(after.begin() + doc.offset + 0x18, after.begin() + doc.offset + 0x1C), creation);
  // Access keeps 0xC3 plus 0x20, while the file type and aux type come from the call.
  EXPECT_EQ(doc.access, 0xC3 | 0x20);
  EXPECT_EQ(doc.fileType, 4);
  EXPECT_EQ(doc.auxType, 0x1234);
  EXPECT_EQ(word(after, doc.offset + 0x21), 0) << "last_mod from the editor's stamp";
  EXPECT_EQ(word(after, headerAt + 0x21), 3) << "file_count";
  EXPECT_EQ(readFile(after, doc), pattern(3000, 2));
  // Reusing the same blocks leaves the free list as it was.
  EXPECT_EQ(freeBlocks(after), freeBlocks(image));

  // Growing a sapling into a tree and shrinking it to a seedling free and
  // reuse blocks lowest-first.
  ASSERT_TRUE(volume.writeFile("DOC", 4, 0, pattern(140000), error)) << error;
  ASSERT_TRUE(volume.writeFile("DOC", 4, 0, pattern(10), error)) << error;
  const Listed small = entryAt(volume.imageBytes(), "DOC");
  EXPECT_EQ(small.storageType, 1);
  // A is on block 7, so DOC's lowest block, 8, is reused. The 7-block sapling became a 1-block
  // seedling, freeing 6 more blocks.
  EXPECT_EQ(small.keyPointer, 8u);
  EXPECT_EQ(freeBlocks(volume.imageBytes()).size(), freeBlocks(image).size() + 6);
  EXPECT_TRUE(volume.checkConsistency(error)) << error;
}

TEST(ProdosVolumeChanges, RefusesToReplaceLockedFilesDirectoriesAndOtherKinds) {
  ProdosVolume volume = openedVolume(280, "WORK");
  std::string error;
  ASSERT_TRUE(volume.writeFile("LOCKED", 4, 0, pattern(600), error)) << error;
  ASSERT_TRUE(volume.writeFile("PASCAL", 4, 0, pattern(600), error)) << error;
  ASSERT_TRUE(volume.makeDirectory("DIR", error)) << error;
  std::vector<u8> image = volume.takeImage();
  // 0xE1 is the default 0xE3 with bit 0x02 cleared.
  image[entryAt(image, "LOCKED").offset + 0x1E] = 0xE1;  // write bit clear
  // PASCAL becomes a Pascal area over its own three blocks.
  const Listed pascal = entryAt(image, "PASCAL");
  // 0x46: storage type 4 in the high nibble and name length 6 in the low nibble.
  image[pascal.offset] = 0x46;
  setWord(image, pascal.offset + 0x11, static_cast<u16>(fileBlocks(image, pascal).front()));
  ASSERT_TRUE(volume.open(image, error)) << error;
  ASSERT_TRUE(volume.checkConsistency(error)) << error;

  // The lock is found through a lower-case name.
  expectRefused(
      volume, [&](std::string& e) { return volume.writeFile("locked", 4, 0, {}, e); }, "LOCKED is locked");
  expectRefused(
      volume, [&](std::string& e) { return volume.writeFile("DIR", 4, 0, {}, e); }, "DIR is a directory");
  expectRefused(
      volume, [&](std::string& e) { return volume.writeFile("PASCAL", 4, 0, {}, e); },
      "PASCAL: storage type $4 cannot be replaced");
  expectRefused(
      volume, [&](std::string& e) { return volume.makeDirectory("LOCKED", e); }, "LOCKED already exists");
}

TEST(ProdosVolumeChanges, RefusesBeforeTouchingAnything) {
  // A default ProdosVolume has no image, and every call fails with the same message.
  ProdosVolume closed;
  std::string error;
  EXPECT_FALSE(closed.writeFile("A", 4, 0, {}, error));
  EXPECT_EQ(error, "no volume open");
  EXPECT_FALSE(closed.makeDirectory("A", error));
  EXPECT_EQ(error, "no volume open");
  EXPECT_FALSE(closed.checkConsistency(error));
  EXPECT_EQ(error, "no volume open");

  ProdosVolume volume = openedVolume(280, "WORK");
  // 2^24 bytes, one more than a three-byte EOF can hold.
  const std::vector<u8> tooLarge(16'777'216);
  expectRefused(
      volume, [&](std::string& e) { return volume.writeFile("A", 4, 0, tooLarge, e); },
      "a ProDOS file holds at most 16,777,215 bytes");
  // File type 0x0F is refused by writeFile.
  expectRefused(
      volume, [&](std::string& e) { return volume.writeFile("A", 0x0F, 0, {}, e); },
      "file type $0F is a directory; use makeDirectory");
  expectRefused(
      volume, [&](std::string& e) { return volume.writeFile("/ELSE/A", 4, 0, {}, e); },
      "path names volume /ELSE but this volume is /WORK");

  std::vector<u8> image = volume.takeImage();
  // A file_count of 0xFFFF cannot take one more entry. Both calls fail before changing anything.
  setWord(image, headerAt + 0x21, 0xFFFF);
  ASSERT_TRUE(volume.open(image, error)) << error;
  expectRefused(
      volume, [&](std::string& e) { return volume.writeFile("A", 4, 0, {}, e); },
      "directory file_count would overflow");
  expectRefused(
      volume, [&](std::string& e) { return volume.makeDirectory("A", e); },
      "directory file_count would overflow");
}

TEST(ProdosVolumeChanges, DiskFullHalfWayLeavesTheImageIdentical) {
  // 40 blocks: 7..39 free, 33 blocks.
  ProdosVolume volume = openedVolume(40, "SMALL");
  std::string error;
  // SUB on block 7 and its 12 files on 8 to 19 leave 33 - 13 = 20 free blocks.
  ASSERT_TRUE(volume.makeDirectory("SUB", error)) << error;  // block 7
  for (int i = 1; i <= 12; ++i) ASSERT_TRUE(volume.writeFile("SUB/F" + std::to_string(i), 4, 0, {}, error));
  ASSERT_EQ(freeBlocks(volume.imageBytes()).size(), 20u);

  // 21 blocks wanted: 20 data blocks and the index block go in before the last one fails.
  expectRefused(
      volume, [&](std::string& e) { return volume.writeFile("BIG", 6, 0, pattern(20 * 512), e); },
      "disk full");
  // The subdirectory grows, then its new file finds no block.
  ASSERT_TRUE(volume.writeFile("FILL", 6, 0, pattern(18 * 512), error)) << error;  // 19 blocks
  // FILL takes 18 data blocks plus 1 index block, leaving 1 free.
  ASSERT_EQ(freeBlocks(volume.imageBytes()).size(), 1u);
  // F13 needs a new SUB block and a block of its own, two in all.
  expectRefused(
      volume, [&](std::string& e) { return volume.writeFile("SUB/F13", 4, 0, {}, e); }, "disk full");
  // D likewise needs a new SUB block and its own key block.
  expectRefused(
      volume, [&](std::string& e) { return volume.makeDirectory("SUB/D", e); }, "disk full");
  // Replacing frees the old blocks first, so a rewrite of the same size fits
  // on a full volume; one block more does not, and the old file stays.
  ASSERT_TRUE(volume.writeFile("FILL", 6, 0, pattern(18 * 512, 9), error)) << error;
  // 20 x 512 bytes need 21 blocks, but FILL's 19 plus the 1 free block make only 20.
  expectRefused(
      volume, [&](std::string& e) { return volume.writeFile("FILL", 6, 0, pattern(20 * 512), e); },
      "disk full");
  // The failed rewrite kept the seed-9 contents.
  EXPECT_EQ(readFile(volume.imageBytes(), entryAt(volume.imageBytes(), "FILL")), pattern(18 * 512, 9));
  EXPECT_TRUE(volume.checkConsistency(error)) << error;
}

TEST(ProdosVolumeChanges, AllocationRefusesAStructureBlockMarkedFree) {
  // The volume directory cut to block 2 alone, with block 3 marked free:
  // consistent (nothing uses block 3), but not a block to hand out.
  ProdosVolume volume = openedVolume(280, "WORK");
  std::string error;
  std::vector<u8> image = volume.takeImage();
  // Zeroing the next-block word at byte 2 of block 2 ends the volume directory there.
  setWord(image, 2 * 512 + 2, 0);
  setBitMapFree(image, 3, true);
  ASSERT_TRUE(volume.open(image, error)) << error;
  ASSERT_TRUE(volume.checkConsistency(error)) << error;
  // Block 3 is the lowest free block and would be handed out first.
  expectRefused(
      volume, [&](std::string& e) { return volume.writeFile("A", 4, 0, {}, e); },
      "the volume bit map marks block 3 free, but it belongs to the volume's own structure");
}

TEST(ProdosVolumeChanges, RefusesOnAnInconsistentVolume) {
  ProdosVolume volume = openedVolume(280, "WORK");
  std::string error;
  ASSERT_TRUE(volume.writeFile("A", 4, 0, pattern(10), error)) << error;
  std::vector<u8> image = volume.takeImage();
  // Marks A's data block, 7, as free.
  setBitMapFree(image, 7, true);
  ASSERT_TRUE(volume.open(image, error)) << error;
  const std::string problem = "block 7 is used by /WORK/A but the volume bit map marks it free";
  // The refusal carries checkConsistency's message after a fixed prefix.
  expectRefused(
      volume, [&](std::string& e) { return volume.writeFile("B", 4, 0, {}, e); },
      "volume is inconsistent, not writing: " + problem);
  expectRefused(
      volume, [&](std::string& e) { return volume.makeDirectory("D", e); },
      "volume is inconsistent, not writing: " + problem);
  // Path errors come first.
  expectRefused(
      volume, [&](std::string& e) { return volume.writeFile("NO/B", 4, 0, {}, e); }, "NO: no such directory");
}

}  // namespace

namespace {

TEST(ProdosVolumeChanges, FillsFreeSlotsOtherSoftwareLeftAndFindsTheFirstOfTwinNames) {
  ProdosVolume volume = openedVolume(280, "WORK");
  std::string error;
  ASSERT_TRUE(volume.makeDirectory("SUB", error)) << error;
  // 30 files fill the 12 slots of SUB's key block, the 13 slots of a second block and 5 slots of a
  // third.
  for (int i = 1; i <= 30; ++i) ASSERT_TRUE(volume.writeFile("SUB/F" + std::to_string(i), 4, 0, {}, error));
  ASSERT_TRUE(volume.writeFile("SUB/F1", 4, 0, pattern(5), error)) << error;  // the editor now knows SUB
  std::vector<u8> image = volume.takeImage();
  // Deleted entries leave free slots behind (their blocks stay in use), and
  // F25 takes F7's name: two entries called F7.
  const Listed f3 = entryAt(image, "SUB/F3");
  const Listed f20 = entryAt(image, "SUB/F20");
  const Listed f7 = entryAt(image, "SUB/F7");
  const Listed f25 = entryAt(image, "SUB/F25");
  // A zero storage-type/name-length byte frees the slot.
  image[f3.offset] = 0;
  image[f20.offset] = 0;
  // 0x12 makes a seedling with a 2-byte name, and '7' changes F25 into F7.
  image[f25.offset] = 0x12;
  image[f25.offset + 2] = '7';
  ASSERT_TRUE(volume.open(image, error)) << error;

  // NEW1 takes the first free slot, F3's old one; the new F3 then takes F20's old slot.
  ASSERT_TRUE(volume.writeFile("SUB/NEW1", 4, 0, pattern(1), error)) << error;
  ASSERT_TRUE(volume.writeFile("SUB/F3", 4, 0, pattern(2), error)) << error;  // F3 is gone: a new file
  // With no free slot left, NEW2 goes after the last entry.
  ASSERT_TRUE(volume.writeFile("SUB/NEW2", 4, 0, pattern(3), error)) << error;
  ASSERT_TRUE(volume.writeFile("SUB/f7", 4, 0, pattern(4), error)) << error;  // the first F7
  const std::vector<u8>& after = volume.imageBytes();
  EXPECT_EQ(entryAt(after, "SUB/NEW1").offset, f3.offset);
  EXPECT_EQ(entryAt(after, "SUB/F3").offset, f20.offset);
  const Listed new2 = entryAt(after, "SUB/NEW2");
  EXPECT_EQ(new2.block, chainOf(after, entryAt(after, "SUB").keyPointer).back());
  // 31 % 13 = 5: slot 5 of the third block.
  EXPECT_EQ(new2.slot, (30 + 1) % 13);  // after the 30 entries and the header
  // "f7" rewrote the first F7 in listing order.
  EXPECT_EQ(readFile(after, entryAt(after, "SUB/F7")), pattern(4));
  EXPECT_EQ(entryAt(after, "SUB/F7").offset, f7.offset);
  // blocksUsed at +0x13 is still 1.
  EXPECT_EQ(word(after, f25.offset + 0x13), 1) << "the second F7 is untouched";
  expectRefused(
      volume, [&](std::string& e) { return volume.makeDirectory("SUB/F7", e); }, "F7 already exists");
  // A new ProdosVolume opens only the bytes and checks them.
  ProdosVolume fresh;
  ASSERT_TRUE(fresh.open(after, error)) << error;
  EXPECT_TRUE(fresh.checkConsistency(error)) << error;
}

}  // namespace
