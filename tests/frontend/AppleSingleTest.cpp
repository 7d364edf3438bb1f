/*
 * Checks the AppleSingle reader against files built in memory by AppleSingleBuilder. isAppleSingle
 * needs only the 26-byte header's magic and version. parseAppleSingle walks the entry table,
 * validates every entry and fills an AppleSingleFile. The tests cover which entries fill which
 * fields, the largest and tightest layouts that still pass, and how version-1 file info and ProDOS
 * info entries override one another. They also pin the single exact message each kind of bad file
 * yields, and expect a failed parse to leave its output untouched.
 */
#include "frontend/AppleSingle.h"

#include <gtest/gtest.h>

#include "AppleSingleBuilder.h"

namespace qelp {
namespace {

using test::AppleSingleBuilder;

// Builds a version-1 file info entry: eight filler bytes ahead of the same ProDOS info block that
// entry 11 carries; entry 11 needs 8 bytes, so the result is the 16 that a ProDOS entry 7 needs.
std::vector<u8> fileInfoV1(u16 access, u16 fileType, u32 auxType) {
  std::vector<u8> bytes(8, 0xEE);  // creation and modification dates
  const auto info = AppleSingleBuilder::prodosInfo(access, fileType, auxType);
  bytes.insert(bytes.end(), info.begin(), info.end());
  return bytes;
}

TEST(AppleSingleTest, RecognisesOnlyTheMagicWithVersionOneOrTwo) {
  const auto v1 = AppleSingleBuilder(0x00010000).add(1, {1}).build();
  const auto v2 = AppleSingleBuilder(0x00020000).add(1, {1}).build();
  const auto v3 = AppleSingleBuilder(0x00030000).add(1, {1}).build();
  auto badMagic = v2;
  badMagic[2] = 0x17;
  EXPECT_TRUE(isAppleSingle(v1.data(), v1.size()));
  EXPECT_TRUE(isAppleSingle(v2.data(), v2.size()));
  // Exactly 26 bytes, the header alone, is enough to be recognised; one byte fewer is not, and a
  // null pointer is refused whatever length comes with it.
  EXPECT_TRUE(isAppleSingle(v2.data(), 26));
  EXPECT_FALSE(isAppleSingle(v2.data(), 25));
  EXPECT_FALSE(isAppleSingle(nullptr, 100));
  EXPECT_FALSE(isAppleSingle(v3.data(), v3.size()));
  EXPECT_FALSE(isAppleSingle(badMagic.data(), badMagic.size()));
}

TEST(AppleSingleTest, ExtractsForksNameAndProdosInfo) {
  const auto file = AppleSingleBuilder()
                        .add(3, {'H', 'E', 'L', 'L', 'O'})
                        .add(11, AppleSingleBuilder::prodosInfo(0xE3, 0x06, 0x0803))
                        .add(1, {0xA9, 0x00, 0x60})
                        .add(2, {0x42})
                        .add(9, {1, 2, 3})  // unknown kinds are validated, then ignored
                        .build();
  AppleSingleFile out;
  std::string error;
  ASSERT_TRUE(parseAppleSingle(file, out, error)) << error;
  EXPECT_EQ(out.dataFork, (std::vector<u8>{0xA9, 0x00, 0x60}));
  EXPECT_EQ(out.resourceFork, (std::vector<u8>{0x42}));
  EXPECT_EQ(out.realName, "HELLO");
  EXPECT_TRUE(out.hasProdosInfo);
  EXPECT_EQ(out.access, 0xE3);
  EXPECT_EQ(out.fileType, 0x06);
  EXPECT_EQ(out.auxType, 0x0803u);
}

TEST(AppleSingleTest, AcceptsTheBoundaryLayouts) {
  // 64 entries, all empty and at offset 0: empty entries may sit in the header.
  AppleSingleBuilder many;
  // IDs 100 to 163 give exactly 64 entries, the most accepted; the same loop run to 164 fails
  // further down.
  for (u32 id = 100; id < 164; ++id) many.raw(id, 0, 0);
  // A version-2 file ignores entry 7, however short.
  const auto shortInfoV2 = AppleSingleBuilder().add(1, {1}).add(7, std::vector<u8>(10, 0)).build();
  // Entries that touch end to start do not overlap.
  const auto touching = AppleSingleBuilder().raw(1, 100, 20).raw(2, 120, 5).fileSize(125).build();

  // None of the three layouts holds a usable ProDOS info entry, so hasProdosInfo stays false and
  // access keeps 0xC3, the value it has without ProDOS info.
  for (const auto& file : {many.build(), shortInfoV2, touching}) {
    AppleSingleFile out;
    std::string error;
    EXPECT_TRUE(parseAppleSingle(file, out, error)) << error;
    EXPECT_FALSE(out.hasProdosInfo);
    EXPECT_EQ(out.access, 0xC3);
  }
}

TEST(AppleSingleTest, VersionOneProdosFileInfoAndItsPrecedence) {
  struct Case {
    const char* what;
    std::vector<u8> file;
    u32 auxType;
  };
  const Case cases[] = {
      {"entry 7 of a ProDOS home",
       AppleSingleBuilder(0x00010000).prodosHome().add(7, fileInfoV1(0xC3, 6, 0x2000)).build(), 0x2000},
      {"entry 11 after entry 7 replaces it",
       AppleSingleBuilder(0x00010000)
           .prodosHome()
           .add(7, fileInfoV1(0xC3, 6, 0x2000))
           .add(11, AppleSingleBuilder::prodosInfo(0xC3, 6, 0x0803))
           .build(),
       0x0803},
      {"entry 7 after entry 11 is ignored, even short",
       AppleSingleBuilder(0x00010000)
           .prodosHome()
           .add(11, AppleSingleBuilder::prodosInfo(0xC3, 6, 0x0803))
           .add(7, std::vector<u8>(3, 0))
           .build(),
       0x0803},
  };
  // Each case is a version-1 file marked with a ProDOS home. Entry 11 overrides entry 7 when it
  // comes after it, and an entry 7 met after entry 11 is skipped without its length being checked.
  for (const Case& c : cases) {
    AppleSingleFile out;
    std::string error;
    ASSERT_TRUE(parseAppleSingle(c.file, out, error)) << c.what << ": " << error;
    EXPECT_TRUE(out.hasProdosInfo) << c.what;
    EXPECT_EQ(out.auxType, c.auxType) << c.what;
  }

  // Without the ProDOS home file system, entry 7 carries no ProDOS fields.
  AppleSingleFile out;
  std::string error;
  ASSERT_TRUE(parseAppleSingle(AppleSingleBuilder(0x00010000).add(7, fileInfoV1(0xC3, 6, 0x2000)).build(),
                               out, error));
  EXPECT_FALSE(out.hasProdosInfo);
}

TEST(AppleSingleTest, RejectsBadFilesWithOneMessage) {
  auto badMagic = AppleSingleBuilder().add(1, {1}).build();
  badMagic[0] = 0x01;
  // These bytes carry the magic named in the message below, so only the 25-byte length, one short
  // of the header, can fail it.
  std::vector<u8> tooShort(25, 0);
  tooShort[1] = 0x05;
  tooShort[2] = 0x16;
  AppleSingleBuilder tooMany;
  for (u32 id = 100; id < 165; ++id) tooMany.raw(id, 0, 0);
  auto tableCut = AppleSingleBuilder().raw(1, 0, 0).raw(2, 0, 0).build();
  // Keeps the 26-byte header, the first 12-byte table entry and 11 bytes of the second, one byte
  // short of a full table.
  tableCut.resize(26 + 12 + 11);

  struct Case {
    std::vector<u8> file;
    std::string error;
  };
  // In the 0xFFFFFFF0 case, offset plus length wraps past 32 bits to 0x10 and must still count as
  // past the end; offset 37 lies inside a header that, with one table entry, ends at 38 (26 + 12).
  const Case cases[] = {
      {tooShort, "too short for an AppleSingle header (25 of 26 bytes)"},
      {badMagic, "not an AppleSingle file (no $00051600 magic)"},
      {AppleSingleBuilder(0x00030000).add(1, {1}).build(), "AppleSingle version $00030000 is not 1 or 2"},
      {AppleSingleBuilder().build(), "AppleSingle file with no entries"},
      {tooMany.fileSize(2000).build(), "AppleSingle file claims 65 entries (at most 64 accepted)"},
      {tableCut, "the AppleSingle entry table runs past the end of the file"},
      {AppleSingleBuilder().add(1, {1}).add(0, {2}).build(), "AppleSingle entry ID 0 is invalid"},
      {AppleSingleBuilder().add(1, {1}).add(2, {2}).add(1, {3}).build(), "entry 1 (data fork) appears twice"},
      {AppleSingleBuilder().raw(1, 50, 51).fileSize(100).build(),
       "entry 1 (data fork) runs past the end of the file"},
      {AppleSingleBuilder().raw(2, 0xFFFFFFF0u, 0x20).fileSize(100).build(),
       "entry 2 (resource fork) runs past the end of the file"},
      {AppleSingleBuilder().raw(3, 0, 4).fileSize(100).build(),
       "entry 3 (real name) lies inside the AppleSingle header"},
      {AppleSingleBuilder().raw(9, 37, 1).fileSize(100).build(),
       "entry 9 lies inside the AppleSingle header"},
      {AppleSingleBuilder().raw(1, 100, 50).raw(2, 120, 10).fileSize(200).build(),
       "entry 1 (data fork) overlaps entry 2 (resource fork)"},
      // Neighbours are compared in offset order, not table order.
      {AppleSingleBuilder().raw(2, 120, 10).raw(9, 300, 1).raw(1, 100, 50).fileSize(400).build(),
       "entry 1 (data fork) overlaps entry 2 (resource fork)"},
      {AppleSingleBuilder().add(1, {1}).add(11, std::vector<u8>(7, 0)).build(),
       "entry 11 (ProDOS file info) is 7 bytes; it needs 8"},
      {AppleSingleBuilder(0x00010000).prodosHome().add(1, {1}).add(7, std::vector<u8>(10, 0)).build(),
       "entry 7 (file info) is 10 bytes; a ProDOS one needs 16"},
  };
  for (const Case& c : cases) {
    AppleSingleFile out;
    // Set before the call so the last check can show that a failed parse writes nothing into out.
    out.realName = "untouched";
    std::string error;
    EXPECT_FALSE(parseAppleSingle(c.file, out, error)) << c.error;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(out.realName, "untouched") << c.error;
  }
}

}  // namespace
}  // namespace qelp
