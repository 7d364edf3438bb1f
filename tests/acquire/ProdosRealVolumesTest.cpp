// The ProDOS volume editor on volumes other software wrote: the ProDOS 2.4.2
// boot disk (full, most files locked) and the 800K volume inside a 2IMG file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProdosTestVolumes.h"
#include "acquire/ProdosVolume.h"
#include "core/ByteStream.h"
#include "support/FileContents.h"
#include "support/TestPaths.h"

namespace {

using namespace prodos_test;

const std::string prodosDisk = "disks/525/ProDOS_2_4_2.po";
const std::string sourceDisk = "disks/525/P8_SRC.2mg";

// A full check on a fresh copy, as if the image came from elsewhere.
std::string checkAfresh(const std::vector<u8>& image) {
  // A new ProdosVolume opens only the given bytes. The result is "" on success, otherwise the open
  // or consistency error.
  ProdosVolume volume;
  std::string error;
  if (!volume.open(image, error)) return "open: " + error;
  return volume.checkConsistency(error) ? "" : error;
}

TEST(ProdosRealVolumes, FullBootDiskRefusesAndRewritesInPlace) {
  QELP_REQUIRE_TESTDATA(prodosDisk);
  const std::vector<u8> original = qelp::test::readFileBytes(qelp::test::testdataDir() / prodosDisk);
  ProdosVolume volume;
  std::string error;
  ASSERT_TRUE(volume.open(original, error)) << error;
  EXPECT_EQ(volume.volumeName(), "PRODOS.2.4.2");
  ASSERT_TRUE(volume.checkConsistency(error)) << error;
  // No block is marked free, so any change needing a block must fail with "disk full".
  EXPECT_TRUE(freeBlocks(original).empty());

  EXPECT_FALSE(volume.writeFile("/PRODOS.2.4.2/NEW", 4, 0, pattern(1), error));
  EXPECT_EQ(error, "disk full");
  EXPECT_FALSE(volume.makeDirectory("NEW", error));
  EXPECT_EQ(error, "disk full");
  // The lower-case name finds BASIC.SYSTEM, and the lock is reported instead of disk full.
  EXPECT_FALSE(volume.writeFile("basic.system", 0xFF, 0x2000, pattern(100), error));
  EXPECT_EQ(error, "BASIC.SYSTEM is locked");
  // The three refusals left every byte as it was.
  EXPECT_TRUE(volume.imageBytes() == original);

  const Listed readme = entryAt(original, "README");
  // README is a seedling, and 512 bytes still fit one block, so the rewrite can stay in its entry
  // and key block.
  ASSERT_EQ(readme.storageType, 1);
  const std::vector<u8> text = pattern(512, 3);
  ASSERT_TRUE(volume.writeFile("README", 4, 0, text, error)) << error;
  const std::vector<u8>& image = volume.imageBytes();
  const Listed rewritten = entryAt(image, "README");
  EXPECT_EQ(rewritten.offset, readme.offset);
  EXPECT_EQ(rewritten.keyPointer, readme.keyPointer);
  EXPECT_EQ(readFile(image, rewritten), text);
  // Only README's entry and data block changed.
  for (u32 b = 0; b < 280; ++b) {
    // The 280 blocks of 512 bytes cover the whole image.
    if (b == readme.block || b == readme.keyPointer) continue;
    ASSERT_TRUE(
        std::equal(image.begin() + b * 512, image.begin() + (b + 1) * 512, original.begin() + b * 512))
        << "block " << b;
  }
  EXPECT_EQ(checkAfresh(image), "");
}

TEST(ProdosRealVolumes, EightHundredKVolumeTakesFoldersAndFiles) {
  QELP_REQUIRE_TESTDATA(sourceDisk);
  const std::vector<u8> file = qelp::test::readFileBytes(qelp::test::testdataDir() / sourceDisk);
  ASSERT_GE(file.size(), 64u);
  // The 2IMG header gives the offset and length of the block data at 0x18 and 0x1C. This file must
  // hold 1,600 blocks right after a 64-byte header.
  const u32 dataOffset = readU32LE(&file[0x18]);
  const u32 dataLength = readU32LE(&file[0x1C]);
  ASSERT_EQ(dataOffset, 64u);
  ASSERT_EQ(dataLength, 1600u * 512);
  const std::vector<u8> original(file.begin() + dataOffset, file.begin() + dataOffset + dataLength);

  ProdosVolume volume;
  std::string error;
  ASSERT_TRUE(volume.open(original, error)) << error;
  ASSERT_TRUE(volume.checkConsistency(error)) << error;
  const Listed source = entryAt(original, "P8V2.03/P8.TMPL");
  // This sapling is read again at the end to show that no change touched it.
  ASSERT_EQ(source.storageType, 2);
  const std::vector<u8> sourceBytes = readFile(original, source);

  struct Step {
    bool folder;
    std::string path;
    size_t size;
  };
  // The steps mix paths with the volume name, relative paths and lower-case paths. The sizes 300,
  // 200,000 and 70,000 make a seedling, a tree and a sapling.
  const Step steps[] = {
      {true, "/P8.SRC/NEW.FOLDER", 0},
      {false, "/P8.SRC/NEW.FOLDER/SEED", 300},
      {false, "NEW.FOLDER/TREE", 200000},
      {true, "P8V2.03/MLI.SRC/DEEPER", 0},
      {false, "p8v2.03/mli.src/deeper/SAPLING", 70000},
      {false, "README.TXT", 2000},  // replaces the volume's own file
  };
  for (const Step& step : steps) {
    const bool ok = step.folder ? volume.makeDirectory(step.path, error)
                                : volume.writeFile(step.path, 4, 0, pattern(step.size, 5), error);
    ASSERT_TRUE(ok) << step.path << ": " << error;
    // Each step must leave an image that a fresh open finds consistent.
    ASSERT_EQ(checkAfresh(volume.imageBytes()), "") << step.path;
  }
  for (int i = 0; i < 30; ++i) {  // grows the new folder past its first blocks
    ASSERT_TRUE(volume.writeFile("NEW.FOLDER/F" + std::to_string(i), 6, 0, pattern(10, i), error)) << error;
  }
  const std::vector<u8>& image = volume.imageBytes();
  EXPECT_EQ(checkAfresh(image), "");
  EXPECT_EQ(readFile(image, entryAt(image, "NEW.FOLDER/TREE")), pattern(200000, 5));
  EXPECT_EQ(readFile(image, entryAt(image, "P8V2.03/MLI.SRC/DEEPER/SAPLING")), pattern(70000, 5));
  EXPECT_EQ(readFile(image, entryAt(image, "README.TXT")), pattern(2000, 5));
  // README.TXT keeps its old access byte 0xC3, with 0x20 added by the rewrite.
  EXPECT_EQ(entryAt(image, "README.TXT").access, 0xC3 | 0x20);
  EXPECT_EQ(readFile(image, entryAt(image, "NEW.FOLDER/F29")), pattern(10, 29));
  EXPECT_EQ(entryAt(image, "NEW.FOLDER").blocksUsed, 3u);  // 32 entries: 13 x 3 - 1 slots
  // The pre-existing sapling is unchanged after every edit.
  EXPECT_EQ(readFile(image, entryAt(image, "P8V2.03/P8.TMPL")), sourceBytes);
}

}  // namespace
