/*
 * Tests DiskCopy42's recognition, checksum checks, extraction and volume name against images built
 * in memory and one image from test data. diskCopy lays out an 84-byte header holding the name,
 * big-endian sizes, checksums and a trailing word, followed by a patterned data area and tag area.
 * sumOf computes the checksum independently, so a fixture can carry right or deliberately wrong
 * sums.
 */
#include "acquire/DiskCopy42.h"

#include <gtest/gtest.h>

#include "support/FileContents.h"
#include "support/TestPaths.h"

namespace {

// The add-and-rotate checksum, written out for the fixtures.
u32 sumOf(const std::vector<u8>& bytes, size_t from, size_t to) {
  // Adds each big-endian 16-bit word from `from` up to `to` and rotates the sum right by one bit;
  // a trailing odd byte is skipped because i + 1 must stay below to. Words 0x0001, 0x0002: 1
  // rotates to 0x80000000, then adding 2 and rotating gives 0x40000001.
  u32 sum = 0;
  for (size_t i = from; i + 1 < to; i += 2) {
    sum += static_cast<u32>(bytes[i] << 8 | bytes[i + 1]);
    sum = sum >> 1 | sum << 31;
  }
  return sum;
}

// Defaults give 819,200 data bytes, no tags and correct checksums; each test changes only the
// fields it names.
struct Image {
  std::string name = "Untitled";
  u32 dataSize = 819'200;
  u32 tagSize = 0;
  bool rightSums = true;
};

std::vector<u8> diskCopy(const Image& image) {
  std::vector<u8> bytes(84, 0);
  // The name must fit in the 84-byte header: its length goes in byte 0 and its bytes from byte 1.
  bytes[0] = static_cast<u8>(image.name.size());
  std::copy(image.name.begin(), image.name.end(), bytes.begin() + 1);
  // The fill also shifts with the 512-byte block number, so blocks do not repeat one another.
  for (u32 i = 0; i < image.dataSize + image.tagSize; ++i) bytes.push_back(static_cast<u8>(i * 13 + i / 512));
  bytes[64] = static_cast<u8>(image.dataSize >> 24), bytes[65] = static_cast<u8>(image.dataSize >> 16);
  bytes[66] = static_cast<u8>(image.dataSize >> 8), bytes[67] = static_cast<u8>(image.dataSize);
  bytes[68] = static_cast<u8>(image.tagSize >> 24), bytes[69] = static_cast<u8>(image.tagSize >> 16);
  bytes[70] = static_cast<u8>(image.tagSize >> 8), bytes[71] = static_cast<u8>(image.tagSize);
  const u32 dataSum = sumOf(bytes, 84, 84 + image.dataSize);
  const size_t tagsAt = 84 + image.dataSize;
  // The tag checksum skips the first 12 tag bytes; with 12 or fewer a fixed value unrelated to the
  // tags is stored, which the Checksums test shows goes unchecked.
  const u32 tagSum = image.tagSize > 12 ? sumOf(bytes, tagsAt + 12, tagsAt + image.tagSize) : 0xDEADBEEF;
  for (int k = 0; k < 4; ++k) {
    // With rightSums false the stored data checksum is the bitwise complement, which never equals
    // the true sum.
    bytes[72 + k] = static_cast<u8>((image.rightSums ? dataSum : ~dataSum) >> (24 - 8 * k));
    bytes[76 + k] = static_cast<u8>(tagSum >> (24 - 8 * k));
  }
  // Bytes 82 and 83 hold the word 01 00; Recognition shows that 01 01 is refused.
  bytes[82] = 1;
  bytes[83] = 0;
  return bytes;
}

std::string extractError(const std::vector<u8>& bytes) {
  std::vector<u8> data;
  std::string error;
  return DiskCopy42::extract(bytes, data, error) ? "" : error;
}

}  // namespace

TEST(DiskCopy42Test, ChecksumAddsAndRotates) {
  EXPECT_EQ(DiskCopy42::checksum(std::vector<u8>{0x00, 0x01, 0x00, 0x02}.data(), 4), 0x40000001u);
  // The odd fifth byte is ignored, and a null pointer with length zero sums to zero.
  EXPECT_EQ(DiskCopy42::checksum(std::vector<u8>{0x00, 0x01, 0x00, 0x02, 0xFF}.data(), 5), 0x40000001u);
  EXPECT_EQ(DiskCopy42::checksum(nullptr, 0), 0u);
}

TEST(DiskCopy42Test, DataComesOutUnchanged) {
  const std::vector<u8> image = diskCopy({});
  std::vector<u8> data;
  std::string error;
  ASSERT_TRUE(DiskCopy42::extract(image, data, error)) << error;
  // With no tags, the extracted data is the whole file after the 84-byte header.
  EXPECT_EQ(data, std::vector<u8>(image.begin() + 84, image.end()));
  EXPECT_EQ(DiskCopy42::volumeName(image), "Untitled");
  // The name's bytes as stored, whatever their character set.
  EXPECT_EQ(DiskCopy42::volumeName(diskCopy({.name = "Disk \xA5 1", .dataSize = 409'600})), "Disk \xA5 1");
  EXPECT_EQ(DiskCopy42::volumeName(std::vector<u8>(83, 0)), "");
}

TEST(DiskCopy42Test, Recognition) {
  std::vector<u8> longer = diskCopy({});
  longer.push_back(0);
  std::vector<u8> shorter = diskCopy({});
  shorter.pop_back();
  std::vector<u8> longName = diskCopy({});
  longName[0] = 64;
  std::vector<u8> privateWord = diskCopy({});
  privateWord[83] = 1;
  const std::vector<std::pair<std::string, std::vector<u8>>> refused = {
      {"one byte more", longer},
      {"one byte less", shorter},
      {"name length 64", longName},
      {"143,360 data bytes", diskCopy({.dataSize = 143'360})},
      {"private word 01 01", privateWord},
      {"more tags than data", diskCopy({.dataSize = 409'600, .tagSize = 409'601})},
      {"83 bytes", std::vector<u8>(83, 0)},
  };
  for (const auto& [name, bytes] : refused) {
    EXPECT_FALSE(DiskCopy42::probe(bytes)) << name;
    EXPECT_EQ(extractError(bytes), "not a DiskCopy 4.2 image") << name;
  }
  // Each accepted size carries 12 tag bytes per 512-byte sector, e.g. 819,200 / 512 × 12 = 19,200.
  for (const u32 size : {409'600u, 737'280u, 819'200u, 1'474'560u})
    EXPECT_TRUE(DiskCopy42::probe(diskCopy({.dataSize = size, .tagSize = size / 512 * 12}))) << size;
}

TEST(DiskCopy42Test, Checksums) {
  EXPECT_EQ(extractError(diskCopy({.rightSums = false})), "the DiskCopy image's sectors fail their checksum");
  // Twelve tag bytes or fewer: the tag checksum field is never looked at.
  EXPECT_EQ(extractError(diskCopy({.dataSize = 409'600, .tagSize = 12})), "");
  // 9,600 tag bytes: the sum runs over bytes 12 to 9,599.
  std::vector<u8> tagged = diskCopy({.dataSize = 409'600, .tagSize = 9'600});
  EXPECT_EQ(extractError(tagged), "");
  const size_t tags = 84 + 409'600;
  // Tag byte 11 lies in the unchecked first 12 bytes, so flipping it still passes; byte 12 is the
  // first one summed.
  tagged[tags + 11] ^= 0xFF;
  EXPECT_EQ(extractError(tagged), "");
  tagged[tags + 12] ^= 0xFF;
  EXPECT_EQ(extractError(tagged), "the DiskCopy image's tags fail their checksum");
}

TEST(DiskCopy42Test, InstallerDiskPassesItsChecksums) {
  QELP_REQUIRE_TESTDATA("archives/diskcopy42/Installer Disk 1.image");
  const std::vector<u8> file =
      qelp::test::readFileBytes(qelp::test::testdataDir() / "archives/diskcopy42/Installer Disk 1.image");
  std::vector<u8> data;
  std::string error;
  ASSERT_TRUE(DiskCopy42::extract(file, data, error)) << error;
  EXPECT_EQ(data, std::vector<u8>(file.begin() + 84, file.begin() + 84 + 819'200));
  // 19,200 tag bytes: 12 for each of the 1,600 sectors in 819,200 data bytes.
  EXPECT_EQ(file.size() - 84 - data.size(), 19'200u);  // the tags, checked and left out
  EXPECT_EQ(DiskCopy42::volumeName(file), "Installer Disk 1");
}
