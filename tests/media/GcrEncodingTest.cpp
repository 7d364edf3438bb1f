/*
 * Checks the GCR tables and data-field encoders against gcrtest reference code. The translate
 * tables must equal ones rebuilt from disk-byte rules, and the decode tables must invert them. An
 * all-0xFF sector must encode to a fixed byte sequence, and sectors of several patterns must
 * round-trip through both the 62 and 53 fields. Finally, sectorOrderTable must give ProDOS order
 * for 1 and DOS order for anything else.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "GcrTestDecoder.h"
#include "media/GcrEncoding.h"

namespace {

// Kind 0 is all zeros, 1 all 0xFF and 2 counts 0-255; every higher kind is random, so kinds 3-5
// differ only by seed.
gcrtest::Sector patternSector(int kind, u32 seed) {
  gcrtest::Sector s{};
  std::mt19937 rng(seed);
  for (int i = 0; i < 256; ++i) {
    switch (kind) {
      case 0:
        s[i] = 0x00;
        break;
      case 1:
        s[i] = 0xFF;
        break;
      case 2:
        s[i] = static_cast<u8>(i);
        break;
      default:
        s[i] = static_cast<u8>(rng());
        break;
    }
  }
  return s;
}

}  // namespace

TEST(GcrTables, MatchTheDiskByteRules) {
  const auto rule62 = gcrtest::derivedTranslate62();
  const auto rule53 = gcrtest::derivedTranslate53();
  EXPECT_EQ(std::vector<u8>(translate62.begin(), translate62.end()),
            std::vector<u8>(rule62.begin(), rule62.end()));
  EXPECT_EQ(std::vector<u8>(translate53.begin(), translate53.end()),
            std::vector<u8>(rule53.begin(), rule53.end()));

  int members62 = 0, members53 = 0;
  for (int b = 0; b < 256; ++b) {
    // 0xFF marks a byte outside the table; each member must translate back to itself.
    if (decode62[b] != 0xFF) {
      ++members62;
      EXPECT_EQ(translate62[decode62[b]], b);
    }
    if (decode53[b] != 0xFF) {
      ++members53;
      EXPECT_EQ(translate53[decode53[b]], b);
    }
  }
  // $FF is itself the last member of both tables, so it decodes to 63 and 31.
  EXPECT_EQ(decode62[0xFF], 63);
  EXPECT_EQ(decode53[0xFF], 31);
  EXPECT_EQ(members62, 64);
  EXPECT_EQ(members53, 32);
  EXPECT_EQ(decode62[0xD5], 0xFF);
  EXPECT_EQ(decode53[0xAA], 0xFF);
}

TEST(GcrDataField62, SectorOfOnesEncodesToTheKnownBytes) {
  const gcrtest::Sector ones = patternSector(1, 0);
  // Four extra 0x11 bytes catch a write past the field.
  std::vector<u8> out(dataField62Bytes + 4, 0x11);
  u8* cursor = out.data();
  encodeDataField62(cursor, ones.data());
  ASSERT_EQ(cursor - out.data(), dataField62Bytes);

  // Prologue, 343 encoded bytes (1 + 83 + 3 + 255 + 1) and epilogue make 3 + 343 + 3 = 349 bytes.
  std::vector<u8> expected = {0xD5, 0xAA, 0xAD, 0xFF};
  expected.insert(expected.end(), 83, 0x96);
  expected.insert(expected.end(), {0xED, 0x96, 0xED});
  expected.insert(expected.end(), 255, 0x96);
  expected.insert(expected.end(), {0xFF, 0xDE, 0xAA, 0xEB});
  EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + dataField62Bytes), expected);
  EXPECT_EQ(out[dataField62Bytes], 0x11) << "wrote past the field";
}

TEST(GcrDataFields, DecodeBackToTheSector) {
  for (int kind = 0; kind < 6; ++kind) {
    const gcrtest::Sector sector = patternSector(kind, 1234u + static_cast<u32>(kind));
    SCOPED_TRACE(kind);

    std::vector<u8> field62(dataField62Bytes);
    u8* cursor = field62.data();
    encodeDataField62(cursor, sector.data());
    ASSERT_EQ(cursor - field62.data(), dataField62Bytes);
    EXPECT_EQ(std::vector<u8>(field62.begin(), field62.begin() + 3), (std::vector<u8>{0xD5, 0xAA, 0xAD}));
    EXPECT_EQ(std::vector<u8>(field62.end() - 3, field62.end()), (std::vector<u8>{0xDE, 0xAA, 0xEB}));
    gcrtest::Sector back{};
    // The decoder is handed the bytes just after the three prologue bytes.
    ASSERT_TRUE(gcrtest::decodeData62(field62.data() + 3, back));
    EXPECT_EQ(back, sector);

    std::vector<u8> field53(dataField53Bytes);
    cursor = field53.data();
    encodeDataField53(cursor, sector.data());
    ASSERT_EQ(cursor - field53.data(), dataField53Bytes);
    EXPECT_EQ(std::vector<u8>(field53.begin(), field53.begin() + 3), (std::vector<u8>{0xD5, 0xAA, 0xAD}));
    EXPECT_EQ(std::vector<u8>(field53.end() - 3, field53.end()), (std::vector<u8>{0xDE, 0xAA, 0xEB}));
    ASSERT_TRUE(gcrtest::decodeData53(field53.data() + 3, back));
    EXPECT_EQ(back, sector);
  }
}

TEST(GcrSectorOrder, ProdosForOneAndDosForEverythingElse) {
  const std::array<i32, 16> dos = {0, 7, 14, 6, 13, 5, 12, 4, 11, 3, 10, 2, 9, 1, 8, 15};
  const std::array<i32, 16> prodos = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};
  EXPECT_EQ(sectorOrderTable(1), prodos);
  // Order 0, negative and unknown values all give DOS order.
  for (int order : {0, 2, -1, 99}) EXPECT_EQ(sectorOrderTable(order), dos) << order;
}
