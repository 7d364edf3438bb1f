// The ProDOS volume editor's format, open, names and paths, and the
// no-startup boot code.

#include "acquire/ProdosVolume.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ProdosTestVolumes.h"

namespace {

using namespace prodos_test;

// Block 2 begins at 1024, and its first 4 bytes are the previous and next chain pointers, so the
// header starts at 1028.
constexpr size_t headerAt = 2 * 512 + 4;  // volume directory header

// Each bit-map block covers 4096 blocks. 4097 blocks needs 2, so the first free block is 8; 65535
// needs 16, so it is 22.
struct FormatCase {
  u32 blocks;
  u32 firstFree;  // 6 + bit-map blocks
};

// ctest's test names carry the printed parameter: a size, not its bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.blocks << " blocks"; }

// Sizes at the edges: the smallest volume (no free block), a 5.25-inch disk,
// the first size with two bit-map blocks, an 800K disk and the largest.
class FormatSizes : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatSizes, LaysOutDirectoryHeaderAndBitMap) {
  const FormatCase c = GetParam();
  std::string error;
  // The last two arguments become the creation bytes, stored little-endian as 0x34 0x12 0x78 0x56
  // in the header.
  const std::vector<u8> image = ProdosVolume::format(c.blocks, "work.1", error, 0x1234, 0x5678);
  // format returns an empty vector on failure, so the size check fails and error is printed.
  ASSERT_EQ(image.size(), size_t{c.blocks} * 512) << error;

  // Chain 2 -> 3 -> 4 -> 5, previous words back.
  const u16 expectedChain[][2] = {{0, 3}, {2, 4}, {3, 5}, {4, 0}};
  for (u32 b = 2; b <= 5; ++b) {
    EXPECT_EQ(word(image, b * 512), expectedChain[b - 2][0]) << b;
    EXPECT_EQ(word(image, b * 512 + 2), expectedChain[b - 2][1]) << b;
  }
  // 39 bytes is one entry ($27), the header's full length.
  const std::vector<u8> header(image.begin() + headerAt, image.begin() + headerAt + 39);
  // 0xF6 is storage type $F with name length 6. The name is upper-cased and zero-padded to 15
  // bytes. Access is 0xC3, entry_length $27 and entries_per_block $0D. The bit map is at block 6,
  // and total_blocks is little-endian.
  const std::vector<u8> expectedHeader = {0xF6,
                                          'W',
                                          'O',
                                          'R',
                                          'K',
                                          '.',
                                          '1',
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,  // name
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,  // reserved
                                          0x34,
                                          0x12,
                                          0x78,
                                          0x56,  // creation
                                          0,
                                          0,
                                          0xC3,
                                          0x27,
                                          0x0D,  // versions, access, entry shape
                                          0,
                                          0,
                                          6,
                                          0,  // file_count, bit_map_pointer
                                          static_cast<u8>(c.blocks),
                                          static_cast<u8>(c.blocks >> 8)};  // total_blocks
  EXPECT_EQ(header, expectedHeader);

  // 1 = free from the first block after the bit map to the end, 0 elsewhere,
  // including the bits past total_blocks in the last bit-map block.
  const u32 bitMapBlocks = c.firstFree - 6;
  // Every bit in every bit-map block is checked, including bits for block numbers at or past
  // total_blocks, which must stay 0.
  for (u32 b = 0; b < bitMapBlocks * 4096; ++b) {
    // Bits run most significant first. For example, block 7 is in byte 0 under mask 0x01, and
    // block 8 in byte 1 under mask 0x80.
    const bool free = (image[6 * 512 + b / 8] & (0x80 >> (b % 8))) != 0;
    // ASSERT stops at the first wrong bit instead of reporting thousands.
    ASSERT_EQ(free, b >= c.firstFree && b < c.blocks) << "block " << b;
  }
  EXPECT_EQ(image[0], 0);  // boot blocks stay zero
  // Offset 1023 is the last byte of block 1, so both boot blocks are covered at their ends.
  EXPECT_EQ(image[1023], 0);

  ProdosVolume volume;
  ASSERT_TRUE(volume.open(image, error)) << error;
  EXPECT_EQ(volume.volumeName(), "WORK.1");
  // A freshly formatted volume must pass the full check.
  EXPECT_TRUE(volume.checkConsistency(error)) << error;
}

// With 7 blocks and first free 7, the smallest volume has no free block at all.
INSTANTIATE_TEST_SUITE_P(Blocks, FormatSizes,
                         ::testing::Values(FormatCase{7, 7}, FormatCase{280, 7}, FormatCase{4096, 7},
                                           FormatCase{4097, 8}, FormatCase{1600, 7}, FormatCase{65535, 22}),
                         [](const auto& info) { return std::to_string(info.param.blocks); });

TEST(ProdosVolumeFormat, RefusesSizesAndNames) {
  struct Case {
    u32 blocks;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {6, "WORK", "a volume holds 7 to 65,535 blocks, not 6"},
      {0, "WORK", "a volume holds 7 to 65,535 blocks, not 0"},
      {65536, "WORK", "a volume holds 7 to 65,535 blocks, not 65,536"},
      {4294967295u, "WORK", "a volume holds 7 to 65,535 blocks, not 4,294,967,295"},
      {280, "1WORK", "bad volume name: '1WORK' does not begin with a letter"},
      {280, "", "bad volume name: a name cannot be empty"},
      {6, "", "bad volume name: a name cannot be empty"},  // the name is checked first
  };
  for (const Case& c : cases) {
    std::string error;
    // Refusal is signalled by an empty image, with the reason left in error.
    EXPECT_TRUE(ProdosVolume::format(c.blocks, c.name, error).empty()) << c.blocks << " " << c.name;
    EXPECT_EQ(error, c.error);
  }
}

// Valid names come back upper-cased; the normalised field empty marks a case that must be refused.
TEST(ProdosVolumeNames, ValidatesAndUpperCases) {
  struct Case {
    std::string name;
    std::string normalised;  // empty: refused
    std::string error;
  };
  const Case cases[] = {
      {"work.1", "WORK.1", ""},
      {"A", "A", ""},
      {"Z9.ABCDEFGHIJKL", "Z9.ABCDEFGHIJKL", ""},  // 15 characters
      {"", "", "a name cannot be empty"},
      {"ABCDEFGHIJKLMNOP", "", "'ABCDEFGHIJKLMNOP' is longer than 15 characters"},
      {"9lives", "", "'9lives' does not begin with a letter"},
      {".hidden", "", "'.hidden' does not begin with a letter"},
      {"my file", "", "'my file' may hold only letters, digits and '.'"},
      {"a_b", "", "'a_b' may hold only letters, digits and '.'"},
      {"caf\xC3\xA9", "", "'caf\xC3\xA9' may hold only letters, digits and '.'"},
  };
  for (const Case& c : cases) {
    // Seeded with a non-empty value; on refusal only the error is compared.
    std::string normalised = "unchanged";
    std::string error;
    const bool ok = ProdosVolume::checkName(c.name, normalised, error);
    EXPECT_EQ(ok, !c.normalised.empty()) << c.name;
    if (ok) {
      EXPECT_EQ(normalised, c.normalised);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(ProdosVolumeOpen, RefusesImagesInCheckOrder) {
  std::string error;
  const std::vector<u8> good = ProdosVolume::format(280, "WORK", error);
  // Copies the valid image and overwrites bytes at the given offset, so each case differs from it
  // in a single field.
  auto patched = [&](size_t offset, std::vector<u8> bytes) {
    std::vector<u8> image = good;
    std::copy(bytes.begin(), bytes.end(), image.begin() + offset);
    return image;
  };
  struct Case {
    std::string what;
    std::vector<u8> image;
    std::string error;
  };
  // The cases follow the order the checks run in: byte size, block count, header type and name
  // length, entry shape, total_blocks against the image, then whether the bit map fits.
  const Case cases[] = {
      {"1,000 bytes", std::vector<u8>(1000), "image size is not a multiple of 512 bytes"},
      {"empty", {}, "image is 0 blocks; a ProDOS volume needs 3 to 65,535"},
      {"2 blocks", std::vector<u8>(1024), "image is 2 blocks; a ProDOS volume needs 3 to 65,535"},
      {"65,536 blocks", std::vector<u8>(65536 * 512),
       "image is 65,536 blocks; a ProDOS volume needs 3 to 65,535"},
      {"zero block 2", std::vector<u8>(280 * 512), "no ProDOS volume directory header at block 2"},
      {"subdirectory header", patched(headerAt, {0xE4}), "no ProDOS volume directory header at block 2"},
      {"empty volume name", patched(headerAt, {0xF0}), "no ProDOS volume directory header at block 2"},
      {"entry length", patched(headerAt + 0x1F, {0x28}),
       "volume directory has entry_length $28 / entries_per_block $D (ProDOS uses $27 / $0D)"},
      {"entries per block", patched(headerAt + 0x1F, {0x27, 0x00}),
       "volume directory has entry_length $27 / entries_per_block $0 (ProDOS uses $27 / $0D)"},
      {"total beyond image", patched(headerAt + 0x25, {0x19, 0x01}),
       "volume claims 281 blocks but the image holds 280"},
      {"total of 2", patched(headerAt + 0x25, {2, 0}),
       "volume bit map (block 6, 1 block) does not fit in 2 blocks"},
      {"bit map at 2", patched(headerAt + 0x23, {2, 0}),
       "volume bit map (block 2, 1 block) does not fit in 280 blocks"},
      {"bit map past the end", patched(headerAt + 0x23, {0x18, 0x01}),
       "volume bit map (block 280, 1 block) does not fit in 280 blocks"},
  };
  for (const Case& c : cases) {
    ProdosVolume volume;
    EXPECT_FALSE(volume.open(c.image, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    // A failed open on a volume that was never opened leaves it closed.
    EXPECT_FALSE(volume.isOpen()) << c.what;
  }

  // Accepted at the edges: the bit map in the last block; fewer blocks
  // claimed than the image holds; the name's characters are not examined.
  ProdosVolume volume;
  // 0x0117 = 279, the last block of a 280-block image, is still accepted for a 1-block bit map.
  EXPECT_TRUE(volume.open(patched(headerAt + 0x23, {0x17, 0x01}), error)) << error;
  EXPECT_TRUE(volume.open(patched(headerAt + 0x25, {0x10, 0x01}), error)) << error;
  // 0x0110 = 272: the header's total_blocks is reported rather than the image's size.
  EXPECT_EQ(volume.volumeTotalBlocks(), 272u);
  // 0xF3 gives a 3-byte name; its bytes are returned as stored, with no upper-casing or
  // validation.
  EXPECT_TRUE(volume.open(patched(headerAt, {0xF3, 'a', '$', 0x01}), error)) << error;
  EXPECT_EQ(volume.volumeName(), std::string("a$\x01"));
}

TEST(ProdosVolumeOpen, FailureKeepsTheOpenVolume) {
  ProdosVolume volume = openedVolume(280, "KEEP");
  std::string error;
  ASSERT_TRUE(volume.writeFile("A", 6, 0, pattern(10), error)) << error;
  const std::vector<u8> before = volume.imageBytes();
  // A failed open leaves the earlier volume and its bytes in place.
  EXPECT_FALSE(volume.open(std::vector<u8>(1000), error));
  EXPECT_EQ(volume.imageBytes(), before);
  EXPECT_TRUE(volume.writeFile("B", 6, 0, pattern(10), error)) << error;
  // takeImage hands over the bytes and leaves the volume closed.
  EXPECT_EQ(volume.takeImage().size(), 280u * 512);
  EXPECT_FALSE(volume.isOpen());
}

TEST(ProdosVolumePaths, ResolvesAndRefuses) {
  ProdosVolume volume = openedVolume(280, "GAMES");
  std::string error;
  ASSERT_TRUE(volume.makeDirectory("/GAMES/ARCADE", error)) << error;
  ASSERT_TRUE(volume.writeFile("NOTES", 4, 0, pattern(3), error)) << error;

  struct Case {
    std::string path;
    std::string error;  // empty: the file is written
  };
  // Volume names compare without regard to case, though the error quotes the path as given.
  // Doubled and trailing slashes are ignored, and paths without a leading slash start at the
  // volume directory.
  const Case cases[] = {
      {"/OTHER/A", "path names volume /OTHER but this volume is /GAMES"},
      {"/other", "path names volume /other but this volume is /GAMES"},
      {"/GAMES", "no file name in '/GAMES'"},
      {"//games//", "no file name in '//games//'"},
      {"/", "no file name in '/'"},
      {"", "no file name in ''"},
      {"/GAMES/MISSING/A", "MISSING: no such directory"},
      {"arcade/missing/A", "MISSING: no such directory"},
      {"/GAMES/NOTES/A", "NOTES is not a directory"},
      {"/GAMES/ABCDEFGHIJKLMNOP", "bad name: 'ABCDEFGHIJKLMNOP' is longer than 15 characters"},
      {"/GAMES/my file", "bad name: 'my file' may hold only letters, digits and '.'"},
      {"/GAMES/caf\xC3\xA9", "bad name: 'caf\xC3\xA9' may hold only letters, digits and '.'"},
      // Printable but invalid components pass the path step, to find entries
      // other software wrote; a new file still needs a valid name.
      {"/GAMES/A_B", "bad name: 'A_B' may hold only letters, digits and '.'"},
      {"/GAMES/A_B/C", "A_B: no such directory"},
      {"/games/pong", ""},
      {"//GAMES//ARCADE//pacman.2//", ""},
      {"arcade/Tetris", ""},
  };
  for (const Case& c : cases) {
    const std::vector<u8> before = volume.imageBytes();
    const bool ok = volume.writeFile(c.path, 6, 0, pattern(20), error);
    EXPECT_EQ(ok, c.error.empty()) << c.path << ": " << error;
    if (!ok) {
      EXPECT_EQ(error, c.error) << c.path;
      // A refused write leaves the image byte for byte as it was.
      EXPECT_EQ(volume.imageBytes(), before) << c.path;
    }
  }
  const std::vector<u8>& image = volume.imageBytes();
  // Lookups use upper-cased names, matching how new names were stored.
  EXPECT_EQ(entryAt(image, "PONG").fileType, 6);
  EXPECT_EQ(entryAt(image, "ARCADE/PACMAN.2").eof, 20u);
  EXPECT_EQ(entryAt(image, "ARCADE/TETRIS").eof, 20u);
}

TEST(ProdosVolumePaths, FindsEntriesWithUnusualNames) {
  ProdosVolume volume = openedVolume(280, "WORK");
  std::string error;
  ASSERT_TRUE(volume.writeFile("ODD", 4, 0, pattern(3), error)) << error;
  std::vector<u8> image = volume.takeImage();
  const size_t at = entryAt(image, "ODD").offset;
  // 0x15 is storage type 1 (seedling) with a 5-byte name.
  image[at] = 0x15;  // seedling, "a_b!x", as other software might write it
  const char odd[] = "a_b!x";
  std::copy(odd, odd + 5, image.begin() + at + 1);
  ASSERT_TRUE(volume.open(image, error)) << error;

  std::optional<ProdosVolume::EntryLocation> found;
  // The lookup matches the stored lower-case name against an upper-cased query; the entry sits in
  // block 2, slot 1, right after the header.
  ASSERT_TRUE(volume.findEntry({}, "A_B!X", found, error)) << error;
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->block, 2u);
  EXPECT_EQ(found->slot, 1u);

  // Writing to the same name replaces the entry in its slot. 700 bytes needs 2 data blocks, so the
  // file becomes a sapling (type 2).
  ASSERT_TRUE(volume.writeFile("/WORK/a_b!x", 4, 0, pattern(700), error)) << error;
  const Listed replaced = entryAt(volume.imageBytes(), "a_b!x");
  EXPECT_EQ(replaced.offset, at);
  EXPECT_EQ(replaced.storageType, 2);
  EXPECT_EQ(readFile(volume.imageBytes(), replaced), pattern(700));
}

TEST(ProdosLayout, NoStartupBootCode) {
  const std::vector<u8> code = noStartupBootCode();
  ASSERT_EQ(code.size(), 256u);
  const std::vector<u8> expectedCode = {0x01, 0xA6, 0x2B, 0xBD, 0x88, 0xC0, 0x20, 0x89, 0xFE, 0x20,
                                        0x93, 0xFE, 0x20, 0x2F, 0xFB, 0x20, 0x58, 0xFC, 0xAC, 0x25,
                                        0x08, 0xB9, 0x26, 0x08, 0xF0, 0x08, 0x20, 0xED, 0xFD, 0xEE,
                                        0x25, 0x08, 0xD0, 0xF0, 0x4C, 0x69, 0xFF, 0x00};
  // The first 38 bytes are fixed code and a terminating zero; the message follows them.
  EXPECT_EQ(std::vector<u8>(code.begin(), code.begin() + 38), expectedCode);
  const std::string message = "NOT A STARTUP DISK";
  // Each message character is stored with its high bit set.
  for (size_t i = 0; i < message.size(); ++i) EXPECT_EQ(code[38 + i], message[i] | 0x80) << i;
  // Everything after the message up to the block's 256 bytes is zero.
  for (size_t i = 38 + message.size(); i < 256; ++i) EXPECT_EQ(code[i], 0) << i;
}

}  // namespace
