// decodeVolumeToFolder: real volumes into empty folders, checked against the
// tests' own ProDOS reader; the size refusals; the walk's bounds and the
// extraction rules on crafted volumes.

#include "media/ProdosFolderDecoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "FolderTestSupport.h"
#include "ProdosTestReader.h"
#include "VolumeFolderCheck.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace fs = std::filesystem;
using foldertest::RawVolume;
using qelp::decodeVolumeToFolder;
using qelp::FolderDecodeResult;
using qelp::test::LogCapture;

namespace {

using Bytes = std::vector<u8>;

// Passes the folder as a string and fixes the last two arguments to false and nullptr for every
// test here.
FolderDecodeResult decode(const Bytes& volume, const fs::path& folder,
                          std::optional<i64> lastSync = std::nullopt,
                          qelp::FingerprintRegistry* fingerprints = nullptr) {
  return decodeVolumeToFolder(volume, folder.string(), lastSync, fingerprints, false, nullptr);
}

struct RealVolume {
  const char* file;
  bool twoImg;
  std::vector<std::string> names;  // host files the volume must produce, relative to the folder
};

class RealVolumes : public ::testing::TestWithParam<RealVolume> {};

TEST_P(RealVolumes, EachFileBecomesOneHostFileByteForByte) {
  const RealVolume& param = GetParam();
  const std::string relative = std::string("disks/525/") + param.file;
  QELP_REQUIRE_TESTDATA(relative);
  const Bytes fileBytes = qelp::test::readFileBytes(qelp::test::testdataDir() / relative);
  // 2mg files are reduced to their data with twoImgData before decoding; .po files are used as
  // read.
  const Bytes volume = param.twoImg ? prodostest::twoImgData(fileBytes) : fileBytes;
  qelp::test::TempDir dir;
  prodostest::expectVolumeDecodesIntoFolder(volume, dir / "served", param.names);
}

INSTANTIATE_TEST_SUITE_P(Volumes, RealVolumes,
                         ::testing::Values(RealVolume{"ProDOS_2_4_2.po",
                                                      false,
                                                      {"README.txt", "PRODOS.sys", "BASIC.SYSTEM#FF2000",
                                                       "VIEW.README#FC0801"}},
                                           RealVolume{"P8_SRC.2mg",
                                                      true,
                                                      {"README.TXT#040000", "P8V2.03/MLI.SRC/ALLOC.S#040008",
                                                       "P8V2.03/P8#FF2000", "P8V2.03/P8.TMPL#5E8002"}}),
                         [](const ::testing::TestParamInfo<RealVolume>& info) {
                           // Parameterised test names must be unique, and the two volumes differ
                           // in twoImg.
                           return info.param.twoImg ? "P8Source" : "ProDOS242";
                         });

TEST(ProdosFolderDecoder, RefusesImagesThatAreNoVolume) {
  qelp::test::TempDir dir;
  struct Case {
    size_t bytes;
    const char* message;  // empty: decoded
  };
  // 3,584 = 7 × 512 is the smallest size accepted. 3,583 is also not a whole number of blocks, yet
  // reports "too small", so the minimum is checked first.
  const Case cases[] = {
      {3583, "volume image too small (need \u2265 3,584 bytes)"},
      {3585, "volume image is not a whole number of 512-byte blocks"},
      {3584, ""},
  };
  for (const Case& c : cases) {
    Bytes volume = RawVolume(7).bytes;
    // resize pads with zeros or cuts so the image is exactly c.bytes long.
    volume.resize(c.bytes, 0);
    const FolderDecodeResult result = decode(volume, dir / std::to_string(c.bytes));
    EXPECT_EQ(result.message, c.message) << c.bytes;
    // ok and hasSyncTime are expected true only when the message is empty.
    EXPECT_EQ(result.ok, *c.message == '\0') << c.bytes;
    EXPECT_EQ(result.hasSyncTime, *c.message == '\0') << c.bytes;
  }

  // A host folder that cannot be made: a file is in its way.
  qelp::test::writeFileText(dir / "file", "x");
  // The target lies under a regular file, so creating the folder fails; the message gives the
  // path, then the reason after ": ".
  const FolderDecodeResult blocked = decode(RawVolume(7).bytes, dir / "file" / "served");
  EXPECT_FALSE(blocked.ok);
  EXPECT_TRUE(
      blocked.message.starts_with("cannot create host folder '" + (dir / "file" / "served").string() + "': "))
      << blocked.message;
}

TEST(ProdosFolderDecoder, ExtractsSeedlingsSaplingsAndTreesWithHoles) {
  RawVolume volume(300);
  volume.fill(20, 0x11);
  volume.entry(2, 1, 1, "SEED", 20, 1000);  // one block, then zeros
  volume.fill(21, 0x22);
  // Index pointers 0 and 2 name block 21 and pointer 1 stays zero, so SAP reads 512 bytes of 0x22,
  // 512 zeros, then 512 of 0x22 for 1,536 bytes.
  volume.indexPointer(30, 0, 21);
  volume.indexPointer(30, 2, 21);  // pointer 1 is a hole
  volume.entry(2, 2, 2, "SAP", 30, 1536);
  // 131,073 is one byte more than 256 × 512 = 131,072, so the decoder reports the file as
  // oversize.
  volume.entry(2, 3, 2, "BIG", 30, 131073);  // too big for a sapling
  volume.indexPointer(40, 1, 30);            // master: a hole of 131,072 bytes, then the index
  // Master pointer 0 is a hole worth 256 × 512 = 131,072 zero bytes. Pointer 1 is index block 30,
  // whose first two blocks give 512 bytes of 0x22 and 512 zeros.
  volume.entry(2, 4, 3, "TREE", 40, 131072 + 1024);
  // Block 304 lies past the 300-block image, so CUT.bin is written empty and logged as truncated.
  // It is not added to failedNames.
  volume.indexPointer(50, 0, 299 + 5);  // past the image: the data stop there
  volume.entry(2, 5, 2, "CUT", 50, 1024);

  qelp::test::TempDir dir;
  LogCapture log;
  const FolderDecodeResult result = decode(volume.bytes, dir / "v");
  // One oversize entry makes the whole result not ok, although the other files are written.
  EXPECT_FALSE(result.ok) << "the oversize file counts as failed";
  EXPECT_EQ(result.failedNames, std::vector<std::string>{"BIG"});
  EXPECT_TRUE(log.has("WARN ProDOSVol: skipping oversize file in decode: BIG"));
  EXPECT_TRUE(log.has("WARN ProDOSVol: sapling file truncated on decode: CUT"));

  Bytes seed(1000, 0);
  std::fill_n(seed.begin(), 512, 0x11);
  EXPECT_EQ(qelp::test::readFileBytes(dir / "v" / "SEED.bin"), seed);
  Bytes sapling(1536, 0);
  std::fill_n(sapling.begin(), 512, 0x22);
  std::fill_n(sapling.begin() + 1024, 512, 0x22);
  EXPECT_EQ(qelp::test::readFileBytes(dir / "v" / "SAP.bin"), sapling);
  Bytes tree(131072 + 1024, 0);
  std::fill_n(tree.begin() + 131072, 512, 0x22);
  EXPECT_EQ(qelp::test::readFileBytes(dir / "v" / "TREE.bin"), tree);
  EXPECT_TRUE(qelp::test::readFileBytes(dir / "v" / "CUT.bin").empty());
  EXPECT_FALSE(fs::exists(dir / "v" / "BIG.bin"));
}

TEST(ProdosFolderDecoder, SummaryNamesTheFirstFourFailures) {
  // Entries that cannot be written: a zero key pointer, one past the image,
  // an extended file; a name that is no ProDOS name is skipped but not named.
  for (const int failures : {4, 5}) {
    RawVolume volume(20);
    const char* names[] = {"ZERO", "PAST", "EXT", "PASCAL", "FIFTH"};
    // Key block 0, key block 20 (past a 20-block volume) and storage types 5 and 4 all count as
    // failures.
    volume.entry(2, 1, 1, names[0], 0, 10);
    volume.entry(2, 2, 1, names[1], 20, 10);
    volume.entry(2, 3, 5, names[2], 10, 10);
    volume.entry(2, 4, 4, names[3], 10, 10);
    if (failures == 5) volume.entry(2, 5, 1, names[4], 0, 10);
    // "A B" is skipped as an unsafe name but not counted as failed, hence skipped = failures + 1.
    volume.entry(2, 6, 1, "A B", 10, 10);
    qelp::test::TempDir dir;
    LogCapture log;
    const FolderDecodeResult result = decode(volume.bytes, dir.path());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failed, static_cast<u64>(failures));
    EXPECT_EQ(result.skipped, static_cast<u64>(failures + 1));
    // At most four names are listed; with five failures an ellipsis follows the fourth.
    const std::string expected = std::to_string(failures) + " files could not be written to '" +
                                 dir.path().string() + "': ZERO, PAST, EXT, PASCAL" +
                                 (failures == 5 ? ", \u2026" : "") +
                                 " (name not usable on the host, or outside the folder)";
    EXPECT_EQ(result.message, expected);
    EXPECT_TRUE(log.has("WARN ProDOSVol: decode: " + expected));
    EXPECT_TRUE(log.has("WARN ProDOSVol: decode: skipping unsafe file name under " + dir.path().string()));
  }
}

// A chain of `levels` nested subdirectories below the volume directory,
// keys 10, 11, ...; the deepest holds one file.
RawVolume nested(u32 levels) {
  RawVolume volume(200);
  u32 parent = 2;
  for (u32 level = 0; level < levels; ++level) {
    const u32 key = 10 + level;
    // Each level's entry sits in slot 1 of its parent, starting with D1 under the volume directory
    // block 2, and gets a subdirectory header at its own key.
    volume.entry(parent, 1, 0xD, "D" + std::to_string(level + 1), key, 512);
    volume.subdirectoryHeader(key, "D" + std::to_string(level + 1));
    parent = key;
  }
  volume.fill(100, 0x5A);
  // LEAF takes slot 2 of the deepest directory and reads 16 bytes of 0x5A from block 100.
  volume.entry(parent, 2, 1, "LEAF", 100, 16);
  return volume;
}

TEST(ProdosFolderDecoder, DirectoriesBelowSixteenLevelsStayEmpty) {
  qelp::test::TempDir dir;
  {
    const FolderDecodeResult ok = decode(nested(16).bytes, dir / "sixteen");
    EXPECT_TRUE(ok.ok) << ok.message;
    // All sixteen levels are walked and counted.
    EXPECT_EQ(ok.directories, 16u);
  }
  LogCapture log;
  // With seventeen levels, D17 is created as a folder but not walked. LEAF is not written and
  // "D17/... (too deep)" is named as failed, while truncated stays false.
  const FolderDecodeResult result = decode(nested(17).bytes, dir / "seventeen");
  fs::path deepest = dir / "seventeen";
  for (int level = 1; level <= 17; ++level) deepest /= "D" + std::to_string(level);
  EXPECT_TRUE(fs::is_directory(deepest));
  EXPECT_TRUE(fs::is_empty(deepest));
  EXPECT_FALSE(result.truncated);
  EXPECT_EQ(result.failedNames, std::vector<std::string>{"D17/... (too deep)"});
  EXPECT_TRUE(log.has("WARN ProDOSVol: decode: too deep to save under " + deepest.string()));
}

TEST(ProdosFolderDecoder, CyclesAndCrossLinksAreCut) {
  RawVolume volume(40);
  volume.fill(30, 0x33);
  // ONE, TWO and INNER all share data block 30; shared data blocks are not refused, so written is
  // 3.
  volume.entry(2, 1, 1, "ONE", 30, 4);
  volume.chain(2, 3);
  volume.entry(3, 0, 1, "TWO", 30, 4);
  volume.chain(3, 2);                       // back to the key block
  volume.entry(3, 1, 0xD, "LOOP", 2, 512);  // a subdirectory that is the volume directory
  volume.subdirectoryHeader(10, "SUB");
  volume.entry(2, 2, 0xD, "SUB", 10, 512);
  // LOOP (key 2) and ALIAS (key 10, after SUB) are the two skipped directories. The chain 2 → 3 →
  // 2 stops on the revisit, yet TWO in block 3 is written first.
  volume.entry(2, 3, 0xD, "ALIAS", 10, 512);  // the same directory again
  volume.entry(10, 1, 1, "INNER", 30, 4);

  qelp::test::TempDir dir;
  LogCapture log;
  const FolderDecodeResult result = decode(volume.bytes, dir.path());
  EXPECT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.written, 3u);
  EXPECT_EQ(result.directories, 1u);
  EXPECT_EQ(result.skippedDirectories, 2u);
  EXPECT_TRUE(fs::exists(dir / "ONE.bin") && fs::exists(dir / "TWO.bin") &&
              fs::exists(dir / "SUB" / "INNER.bin"));
  EXPECT_FALSE(fs::exists(dir / "LOOP") || fs::exists(dir / "ALIAS"));
  EXPECT_TRUE(
      log.has("WARN ProDOSVol: decode: directory block 2 already walked (cyclic volume) \u2014 "
              "stopping chain under " +
              dir.path().string()));
  EXPECT_TRUE(
      log.has("WARN ProDOSVol: decode: subdir 'ALIAS' points at already-walked block 10 (cyclic "
              "volume) \u2014 skipping"));
}

TEST(ProdosFolderDecoder, TheDirectoryBudgetEndsTheWalkWithAPartialTree) {
  // Sixteen levels down, a directory of 2,049 subdirectory entries that all
  // name one key block: each is entered (too deep to be walked) until the
  // budget of a small volume, 2,048 with the sixteen above, is used up.
  RawVolume volume = nested(16);
  // Grows the image to 400 blocks so the chained directory blocks from 200 upward fit.
  volume.bytes.resize(400 * 512);
  // The key block of D16, the deepest directory from nested(16).
  const u32 deepest = 10 + 15;
  const u32 entries = 2049 + 2;  // and two files after them
  u32 block = deepest;
  // Slots 1 and 2 of the deepest block hold D17's place and LEAF in nested, so new entries start
  // at slot 3.
  u32 slot = 3;
  u32 next = 200;
  for (u32 n = 0; n < entries; ++n) {
    // A block holds 13 entries, slots 0–12. 10 entries fit in block 25, and the other 2,041 fill
    // exactly 157 chained blocks, numbered 200–356.
    if (slot == 13) {
      volume.chain(block, next);
      block = next++;
      slot = 0;
    }
    if (n < 2049) {
      // Every S entry names block 150, which has no header; each is still entered and counted
      // against the budget.
      volume.entry(block, slot++, 0xD, "S" + std::to_string(n), 150, 512);
    } else {
      volume.entry(block, slot++, 1, "AFTER" + std::to_string(n), 100, 4);
    }
  }
  qelp::test::TempDir dir;
  foldertest::makeSentinelTree(dir / "outside");
  // The snapshot proves the partial walk changes nothing outside the served folder.
  const auto sentinel = foldertest::snapshotTree(dir / "outside");
  LogCapture log;
  const FolderDecodeResult result = decode(volume.bytes, dir / "served");
  EXPECT_EQ(foldertest::snapshotTree(dir / "outside"), sentinel);
  EXPECT_TRUE(result.ok) << result.message;
  EXPECT_TRUE(result.truncated);
  // 16 nested directories plus 2,032 S entries reach the budget of 2,048; the walk stops before
  // the later S entries and the AFTER files.
  EXPECT_EQ(result.directories, 2048u);
  EXPECT_TRUE(
      log.has("WARN ProDOSVol: decode: directory budget (2048) exhausted \u2014 host tree is partial"));
  EXPECT_EQ(result.message,
            "volume directory graph exceeded the decode bounds; host folder holds a partial tree");
  fs::path deepestFolder = dir / "served";
  for (int level = 1; level <= 16; ++level) deepestFolder /= "D" + std::to_string(level);
  // LEAF sits in slot 2, ahead of the S entries, so it is written before the budget runs out.
  EXPECT_TRUE(fs::exists(deepestFolder / "LEAF.bin"));
  EXPECT_FALSE(fs::exists(deepestFolder / "AFTER2049.bin")) << "the walk of that directory ended";
}

}  // namespace
