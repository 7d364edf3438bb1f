/*
 * Tests SevenZipArchive, which opens 7z bytes under two caps (total unpacked size and member
 * count) and then extracts single members by index into a byte vector under a size cap, giving
 * errors in user-facing text. Most archives are packed freshly by the 7zz program from a scratch
 * folder and checked against 7zz's own listing; the rest come from stored fixtures or from packed
 * bytes whose header is patched and whose CRC-32s are then set right again. Every extract needs a
 * successful open first. A failed open or a close leaves the archive with no members.
 */
#include "acquire/SevenZipArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "ArchiveFixtures.h"
#include "core/ByteStream.h"
#include "core/Crc32.h"
#include "support/FileContents.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace fs = std::filesystem;
using namespace qelp::test;

namespace {

// 268,435,456 bytes is 256 MiB, the figure the dictionary refusals print as "more than 256 MiB".
constexpr u64 unpackCap = 268'435'456;
// Inclusive: members-65536.7z opens at exactly this count, while members-65537.7z is refused.
constexpr u64 fileCountCap = 65'536;
// What is wrong with the archive, in the user's words, and what to do.
const std::string unsupportedText =
    "a member is packed with a method QELP cannot unpack (such as Deflate64, or 7-Zip's ARM64 or RISC-V "
    "filter): repack it with LZMA2, 7-Zip's default, or unpack it and give the disk image to --disk";
// The same text is expected whether encrypted members fail at extract or encrypted headers fail at
// open.
const std::string encryptedText =
    "the archive is encrypted (it needs a password), which QELP cannot unpack: unpack it and give the disk "
    "image to --disk";

fs::path fixture(const std::string& name) { return sourceDir() / "tests/acquire/fixtures/sevenzip" / name; }

// Deterministic bytes that differ by seed, so extracting the wrong member shows as a mismatch. The
// shift binds tighter than the xor; every 509th byte is also xored with the seed. For seed 3 and i
// = 509: 1527 >> 3 = 190, and 190 ^ 3 = 189.
std::vector<u8> pattern(size_t size, unsigned seed) {
  std::vector<u8> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>((i * seed) >> 3 ^ (i % 509 == 0 ? seed : 0));
  return bytes;
}

// Source files for the archives: disks, a playlist, a folder, a name
// beyond ASCII and one holding a backslash.
class SevenZipArchiveTest : public ::testing::Test {
 protected:
  // Every fixture test that packs depends on 7zz, so the whole suite is skipped when it is not
  // installed.
  void SetUp() override {
    if (archiver("7zz").empty()) GTEST_SKIP() << "7zz is not installed";
    fs::create_directories(source / "GAMES");
    // Keys are paths relative to the source folder, and each one also names the expected member.
    // "SIDE\\B.DSK" is one file name holding a backslash.
    files = {
        {"DISK1.DSK", pattern(143'360, 3)},
        {"DISK2.DSK", pattern(143'360, 5)},
        {"GAMES/DISK3.PO", pattern(143'360, 7)},
        {"GAMES.M3U", bytesOf("DISK2.DSK\r\nDISK1.DSK\r\n")},
        {"h\xC3\xA9llo\xE2\x80\xA2.dsk", pattern(1000, 11)},
        {"SIDE\\B.DSK", pattern(300, 13)},
    };
    for (const auto& [name, bytes] : files) writeFileBytes(source / name, bytes);
  }

  // Packs the source folder with 7zz and the given switches.
  std::vector<u8> pack(const std::vector<std::string>& switches) {
    // A fresh archive name on each call, so 7zz's add command never updates an archive packed
    // earlier.
    const fs::path archive = scratch / ("a" + std::to_string(++archives) + ".7z");
    // -bso0 and -bsp0 silence 7zz's normal output and progress display.
    std::vector<std::string> args = {"7zz", "a", "-bso0", "-bsp0"};
    args.insert(args.end(), switches.begin(), switches.end());
    args.push_back(archive.string());
    // Packing "." from inside the source folder stores relative member paths such as
    // GAMES/DISK3.PO.
    args.push_back(".");
    EXPECT_TRUE(runIn(source, args));
    return readFileBytes(archive);
  }

  // The members as 7zz lists them: path -> (size, folder).
  std::map<std::string, std::pair<u64, bool>> listedBy7zz(const std::vector<u8>& archive) {
    const fs::path path = scratch / "listed.7z";
    writeFileBytes(path, archive);
    // -slt lists one "Key = value" line per property for each member.
    const ProgramResult listing = runProgram(archiver("7zz"), {"l", "-slt", path.string()});
    std::map<std::string, std::pair<u64, bool>> members;
    // Parsing starts at the dashed separator, so the archive's own Path line above it is not taken
    // for a member.
    std::istringstream lines(listing.out.substr(listing.out.find("----------")));
    std::string line;
    std::string name;
    while (std::getline(lines, line)) {
      if (line.starts_with("Path = ")) name = line.substr(7);
      if (line.starts_with("Size = ")) members[name].first = std::stoull(line.substr(7));
      // Offset 13 is the first character after "Attributes = "; a 'D' there marks a directory.
      if (line.starts_with("Attributes = ")) members[name].second = line[13] == 'D';
    }
    return members;
  }

  TempDir scratch;
  fs::path source = scratch / "source";
  // The expected contents of every packed file, keyed as 7zz stores the names.
  std::map<std::string, std::vector<u8>> files;
  int archives = 0;
};

// The first three inputs are a one-byte-short signature, a wrong last byte and plain text. Each
// must give the same error and leave nothing open.
TEST(SevenZipSignature, IsCheckedBeforeAnythingElse) {
  const std::vector<u8> signature = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  EXPECT_TRUE(isSevenZip(signature));
  EXPECT_FALSE(isSevenZip(std::vector<u8>(signature.begin(), signature.end() - 1)));
  std::vector<u8> wrongLast = signature;
  wrongLast[5] = 0x1D;
  for (const std::vector<u8>& bytes : {std::vector<u8>(signature.begin(), signature.end() - 1), wrongLast,
                                       bytesOf("This is a text file named game.7z\n")}) {
    SevenZipArchive archive;
    std::string error;
    EXPECT_FALSE(archive.open(bytes, error, unpackCap, fileCountCap));
    EXPECT_EQ(error, "not a 7z archive");
    EXPECT_FALSE(archive.isOpen());
  }
}

TEST_F(SevenZipArchiveTest, EveryCoderThatLibarchiveKnowsUnpacksWhat7zzPacked) {
  // Each switch list is packed separately. -ms=off makes the archive non-solid, and the -mb
  // switches bind BCJ2's outputs to the three LZMA coders.
  const std::vector<std::vector<std::string>> methods = {
      {},  // LZMA2, solid
      {"-m0=PPMd"},
      {"-m0=BCJ2", "-m1=LZMA", "-m2=LZMA", "-m3=LZMA", "-mb0:1", "-mb0s1:2", "-mb0s2:3"},
      {"-m0=Delta:4", "-m1=LZMA2"},
      {"-m0=Copy"},
      {"-ms=off"},
      {"-m0=ARM", "-m1=LZMA2"},
      {"-m0=Deflate"},
      {"-m0=BZip2"},
  };
  for (const auto& method : methods) {
    const std::string label = method.empty() ? "LZMA2" : method.front();
    const std::vector<u8> bytes = pack(method);
    SevenZipArchive archive;
    std::string error;
    ASSERT_TRUE(archive.open(bytes, error, unpackCap, fileCountCap)) << label << ": " << error;
    const auto expected = listedBy7zz(bytes);
    ASSERT_EQ(archive.members().size(), expected.size()) << label;
    for (u64 i = 0; i < archive.members().size(); ++i) {
      const SevenZipMember& member = archive.members()[i];
      // 7zz shows the stored backslash; the reader turns it into '/'.
      std::string stored = member.name == "SIDE/B.DSK" ? "SIDE\\B.DSK" : member.name;
      ASSERT_TRUE(expected.count(stored)) << label << ": " << member.name;
      EXPECT_EQ(member.size, expected.at(stored).first) << label << ": " << member.name;
      EXPECT_EQ(member.isDirectory, expected.at(stored).second) << label << ": " << member.name;
      // Seeded with one byte so the test proves extract replaces the output, leaving a directory's
      // result empty.
      std::vector<u8> out = {1};
      // 35,651,584 bytes (34 MiB) is far above the 143,360-byte disks, so no member hits this cap.
      EXPECT_TRUE(archive.extract(i, out, error, 35'651'584))
          << label << ": " << member.name << ": " << error;
      if (member.isDirectory)
        EXPECT_TRUE(out.empty());
      else
        EXPECT_EQ(out, files.at(stored)) << label << ": " << member.name;
    }
  }
}

TEST_F(SevenZipArchiveTest, MembersComeInAnyOrderAndTheListEndsWithNoSuchMember) {
  const std::vector<u8> bytes = pack({});
  SevenZipArchive archive;
  std::string error;
  ASSERT_TRUE(archive.open(bytes, error, unpackCap, fileCountCap)) << error;
  const u64 count = archive.members().size();
  std::vector<u64> order;
  for (u64 i = count; i-- > 0;) order.push_back(i);       // backwards: a new reader each time
  order.push_back(count - 1);                             // the one just read, again
  for (u64 i = 0; i < count; i += 2) order.push_back(i);  // forwards, skipping
  for (const u64 i : order) {
    const SevenZipMember& member = archive.members()[i];
    std::vector<u8> out;
    ASSERT_TRUE(archive.extract(i, out, error, 35'651'584)) << member.name << ": " << error;
    if (!member.isDirectory) {
      std::string stored = member.name == "SIDE/B.DSK" ? "SIDE\\B.DSK" : member.name;
      EXPECT_EQ(out, files.at(stored)) << member.name;
    }
  }
  // The preset byte must be cleared by the failing extract, so a failure never leaves stale
  // output.
  std::vector<u8> out = {1};
  EXPECT_FALSE(archive.extract(count, out, error, 35'651'584));
  EXPECT_EQ(error, "no such member in the archive");
  EXPECT_TRUE(out.empty());

  // The recorded size may equal the cap; one byte less is refused before reading.
  u64 disk = 0;
  while (archive.members()[disk].name != "DISK2.DSK") ++disk;
  EXPECT_TRUE(archive.extract(disk, out, error, 143'360)) << error;
  EXPECT_FALSE(archive.extract(disk, out, error, 143'359));
  EXPECT_EQ(error, "DISK2.DSK is too large");
  // After close the same index that just extracted is out of range.
  archive.close();
  EXPECT_FALSE(archive.extract(disk, out, error, 143'360));
  EXPECT_EQ(error, "no such member in the archive");
}

TEST_F(SevenZipArchiveTest, EncryptionAndMissingCodersAreUnsupported) {
  // Encrypted members: the names can be read, the contents not.
  SevenZipArchive archive;
  std::string error;
  const std::vector<u8> encrypted = pack({"-pSECRET"});
  ASSERT_TRUE(archive.open(encrypted, error, unpackCap, fileCountCap)) << error;
  for (u64 i = 0; i < archive.members().size(); ++i) {
    if (archive.members()[i].isDirectory) continue;
    std::vector<u8> out;
    bool unsupported = false;
    // The optional flag separates unsupported content, here encryption, from damage.
    EXPECT_FALSE(archive.extract(i, out, error, 35'651'584, &unsupported));
    EXPECT_EQ(error, encryptedText);
    EXPECT_TRUE(unsupported);
  }
  // Encrypted headers: nothing can be listed.
  EXPECT_FALSE(archive.open(pack({"-pSECRET", "-mhe=on"}), error, unpackCap, fileCountCap));
  EXPECT_EQ(error, encryptedText);
  EXPECT_TRUE(archive.members().empty());

  // libarchive has no ARM64 filter and no Deflate64; it has Deflate and
  // BZip2, which an older text named as missing.
  const std::pair<std::vector<std::string>, bool> methods[] = {
      {{"-m0=ARM64", "-m1=LZMA2"}, false},
      {{"-m0=Deflate64"}, false},
      {{"-m0=Deflate"}, true},
      {{"-m0=BZip2"}, true},
  };
  for (const auto& [switches, unpacks] : methods) {
    const std::vector<u8> packed = pack(switches);  // the archive views these bytes
    // The same object is reopened on each archive, replacing the previous one.
    ASSERT_TRUE(archive.open(packed, error, unpackCap, fileCountCap)) << error;
    u64 disk = 0;
    while (archive.members()[disk].isDirectory) ++disk;
    std::vector<u8> out;
    bool unsupported = false;
    // Only Deflate and BZip2 extract; each of the others must fail with the unsupported text and
    // set the flag.
    EXPECT_EQ(archive.extract(disk, out, error, 35'651'584, &unsupported), unpacks) << switches[0];
    if (!unpacks) {
      EXPECT_EQ(error, unsupportedText) << switches[0];
    }
    EXPECT_EQ(unsupported, !unpacks) << switches[0];
  }
}

TEST_F(SevenZipArchiveTest, AHostileNameIsEscapedInItsError) {
  // The name holds terminal escape sequences, a bell and a newline.
  const std::string hostile = "\x1B]0;x\x07\x1B[2J\n.DSK";
  writeFileBytes(source / hostile, pattern(300, 17));
  SevenZipArchive archive;
  std::string error;
  ASSERT_TRUE(archive.open(pack({}), error, unpackCap, fileCountCap)) << error;
  const auto& members = archive.members();
  const auto found =
      std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.name == hostile; });
  ASSERT_NE(found, members.end());
  std::vector<u8> out;
  // A cap of 299 is one byte below the member's 300, which forces the "too large" error that
  // quotes the name.
  EXPECT_FALSE(archive.extract(static_cast<u64>(found - members.begin()), out, error, 299));
  // Control bytes come back as \xNN and the newline as \n, so the message cannot drive a terminal.
  EXPECT_EQ(error, "\\x1B]0;x\\x07\\x1B[2J\\n.DSK is too large");
}

// Writes `properties` over the bytes after the first `coder` in the next
// header, then sets both CRC-32s right.
std::vector<u8> withCoderProperties(std::vector<u8> bytes, const std::vector<u8>& coder,
                                    const std::vector<u8>& properties) {
  // The start header stores the next header's offset at byte 12 and its size at byte 20. The
  // offset counts from the end of the 32-byte start header.
  const u64 offset = readU32LE(&bytes[12]);
  const u64 size = readU32LE(&bytes[20]);
  const auto header = bytes.begin() + static_cast<std::ptrdiff_t>(32 + offset);
  const auto found =
      std::search(header, header + static_cast<std::ptrdiff_t>(size), coder.begin(), coder.end());
  EXPECT_NE(found, header + static_cast<std::ptrdiff_t>(size)) << "coder not found";
  // Overwrites exactly properties.size() bytes directly after the coder's bytes; the header keeps
  // its length.
  std::copy(properties.begin(), properties.end(), found + static_cast<std::ptrdiff_t>(coder.size()));
  // The next header's CRC at byte 28 is set first. It lies inside the 20 bytes from byte 12 that
  // the start-header CRC at byte 8 covers, so the order matters.
  writeU32LE(&bytes[28], crc32(&bytes[32 + offset], size));
  writeU32LE(&bytes[8], crc32(&bytes[12], 20));
  return bytes;
}

const std::string dictionaryRefused =
    "it needs more memory to unpack than QELP allows (an LZMA dictionary of ";

// A decoder would reserve its whole dictionary before unpacking anything.
TEST_F(SevenZipArchiveTest, ADictionaryPastTheCapIsRefusedInAPlainHeader) {
  // The main streams' LZMA2 coder with the largest dictionary (40).
  const std::vector<u8> plain =
      withCoderProperties(pack({"-mhc=off", "-m0=LZMA2"}), {0x21, 0x21, 0x01}, {40});
  SevenZipArchive archive;
  std::string error;
  // -mhc=off leaves the header unpacked so the coder can be patched. The refusal comes at open,
  // before any member is decoded.
  EXPECT_FALSE(archive.open(plain, error, unpackCap, fileCountCap));
  EXPECT_EQ(error, dictionaryRefused + "4096 MiB, more than 256 MiB)");
}

TEST(SevenZipLimits, ADictionaryPastTheCapRoundedUpIsRefusedBeforeDecoding) {
  const std::string& refused = dictionaryRefused;
  // The packed header of forty small files (310 bytes) asking for 4 GiB,
  // then for just the cap rounded up, and one byte more.
  const std::vector<u8> fixtureBytes = readFileBytes(fixture("header-dictionary-4gib.7z"));
  ASSERT_FALSE(fixtureBytes.empty());
  SevenZipArchive archive;
  std::string error;
  struct Case {
    u32 dictionary;
    u64 cap;
    std::string error;  // empty: opens
  };
  // These bytes are searched for in the header, and the four bytes after them get the
  // little-endian dictionary size from each case.
  const std::vector<u8> lzma = {0x23, 0x03, 0x01, 0x01, 0x05, 0x5D};
  // A 1000-byte cap is rounded up to 1024. A 1024-byte dictionary therefore opens with all forty
  // files, and 1025 is refused. Byte counts print with thousands separators.
  const Case cases[] = {
      {0xFFFF'FFFF, unpackCap, refused + "4096 MiB, more than 256 MiB)"},
      {1024, 1000, ""},
      {1025, 1000, refused + "1,025 bytes, more than 1,024 bytes)"},
  };
  // One archive object is reused, so each case also shows that a refused open follows a successful
  // one cleanly.
  for (const Case& c : cases) {
    std::vector<u8> dictionary;
    appendU32LE(dictionary, c.dictionary);
    EXPECT_EQ(archive.open(withCoderProperties(fixtureBytes, lzma, dictionary), error, c.cap, fileCountCap),
              c.error.empty())
        << c.dictionary;
    if (c.error.empty())
      EXPECT_EQ(archive.members().size(), 40u);
    else
      EXPECT_EQ(error, c.error);
  }
  // The fixture as stored already asks for 4 GiB in its packed header.
  EXPECT_FALSE(archive.open(fixtureBytes, error, unpackCap, fileCountCap));
  EXPECT_EQ(error, refused + "4096 MiB, more than 256 MiB)");
  // The members' coder asking for 4 GiB inside a packed header (whose own
  // coder asks for 64 KiB).
  EXPECT_FALSE(
      archive.open(readFileBytes(fixture("members-dictionary-4gib.7z")), error, unpackCap, fileCountCap));
  EXPECT_EQ(error, refused + "4096 MiB, more than 256 MiB)");
}

TEST_F(SevenZipArchiveTest, DamageIsReportedAndTheArchiveStaysUsable) {
  const std::vector<u8> copy = pack({"-m0=Copy"});
  SevenZipArchive archive;
  std::string error;
  ASSERT_TRUE(archive.open(copy, error, unpackCap, fileCountCap)) << error;
  // With the Copy coder the members lie in the file as they are.
  const std::vector<u8>& disk2 = files.at("DISK2.DSK");
  const auto at = std::search(copy.begin(), copy.end(), disk2.begin(), disk2.end());
  ASSERT_NE(at, copy.end());
  std::vector<u8> flipped = copy;
  // Flips one bit 1000 bytes into DISK2's stored copy. That lies in member data, not the header,
  // so the open still succeeds.
  flipped[static_cast<size_t>(at - copy.begin()) + 1000] ^= 0x40;
  ASSERT_TRUE(archive.open(flipped, error, unpackCap, fileCountCap)) << error;
  for (u64 i = 0; i < archive.members().size(); ++i) {
    const SevenZipMember& member = archive.members()[i];
    if (member.isDirectory) continue;
    std::vector<u8> out;
    // Only DISK2 may fail its CRC, with an empty result; the other members must still extract from
    // the same open archive.
    const bool ok = archive.extract(i, out, error, 35'651'584);
    if (member.name == "DISK2.DSK") {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, "a member fails its CRC (the archive is damaged)");
      EXPECT_TRUE(out.empty());
    } else {
      EXPECT_TRUE(ok) << member.name << ": " << error;
    }
  }

  // Damaged or cut headers are refused before libarchive sees them.
  struct Case {
    const char* what;
    std::vector<u8> bytes;
    std::string error;
  };
  std::vector<u8> startCrc = copy;
  startCrc[20] ^= 1;  // the next header's size, covered by the start header's CRC
  std::vector<u8> nextCrc = copy;
  // Three bytes from the end lies in the next header, so its CRC fails rather than the start
  // header's.
  nextCrc[copy.size() - 3] ^= 1;
  std::vector<u8> beyond = copy;
  writeU32LE(&beyond[12], readU32LE(&beyond[12]) + 1);  // one byte further on
  // The start header's CRC is set right, so only the range check can refuse this archive, as
  // truncated.
  writeU32LE(&beyond[8], crc32(&beyond[12], 20));
  // 31 bytes is one short of the 32-byte start header.
  const Case cases[] = {
      {"cut in half", std::vector<u8>(copy.begin(), copy.begin() + static_cast<long>(copy.size() / 2)),
       "the archive is truncated"},
      {"only the signature", std::vector<u8>(copy.begin(), copy.begin() + 31), "the archive is truncated"},
      {"start header", startCrc, "the archive's directory fails its CRC (the archive is damaged)"},
      {"next header", nextCrc, "the archive's directory fails its CRC (the archive is damaged)"},
      {"next header past the end", beyond, "the archive is truncated"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(archive.open(c.bytes, error, unpackCap, fileCountCap)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_FALSE(archive.isOpen()) << c.what;
  }
}

// libarchive converts names itself and only warns about a name it cannot
// convert (here a lone UTF-16 surrogate); every warning counts as damage.
TEST_F(SevenZipArchiveTest, ANameThatCannotBeConvertedIsDamage) {
  // An unpacked header with the Copy coder keeps the names visible as UTF-16LE, so one can be
  // found and patched.
  std::vector<u8> bytes = pack({"-mhc=off", "-m0=Copy"});
  const std::vector<u8> name = {'D', 0, 'I', 0, 'S', 0, 'K', 0, '1', 0};
  const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  ASSERT_NE(at, bytes.end());
  at[2] = 0x00;  // 'I' becomes U+D800
  at[3] = 0xD8;
  // Both CRCs are set right in the same order as withCoderProperties, so only the bad name can be
  // refused.
  const u64 offset = readU32LE(&bytes[12]);
  const u64 size = readU32LE(&bytes[20]);
  writeU32LE(&bytes[28], crc32(&bytes[32 + offset], size));
  writeU32LE(&bytes[8], crc32(&bytes[12], 20));
  SevenZipArchive archive;
  std::string error;
  // libarchive only warns about this name, yet the open is refused as a damaged directory.
  EXPECT_FALSE(archive.open(bytes, error, unpackCap, fileCountCap));
  EXPECT_EQ(error, "the archive's directory is damaged");
}

TEST(SevenZipLimits, MemberCountAndUnpackedSize) {
  struct Case {
    const char* file;
    bool opens;
    std::string error;
  };
  const Case cases[] = {
      {"members-65536.7z", true, ""},
      {"members-65537.7z", false, "the archive holds too many files"},
      {"block-256mib-1.7z", false, "the archive unpacks to more than QELP allows"},
  };
  for (const Case& c : cases) {
    const std::vector<u8> bytes = readFileBytes(fixture(c.file));
    ASSERT_FALSE(bytes.empty()) << c.file;
    SevenZipArchive archive;
    std::string error;
    EXPECT_EQ(archive.open(bytes, error, unpackCap, fileCountCap), c.opens) << c.file;
    if (c.opens)
      EXPECT_EQ(archive.members().size(), 65'536u);
    else
      EXPECT_EQ(error, c.error) << c.file;
  }
  // The same block opens under a cap it fits.
  SevenZipArchive archive;
  std::string error;
  // The fixture fails at 268,435,456 bytes and opens at one byte more, so it unpacks to more than
  // the cap but no more than the cap plus one.
  EXPECT_TRUE(archive.open(readFileBytes(fixture("block-256mib-1.7z")), error, unpackCap + 1, fileCountCap));
}

TEST(SevenZipErrorText, StatusCodes) {
  EXPECT_EQ(sevenZipErrorText(SevenZipStatus::memory), "it needs more memory to unpack than QELP allows");
  EXPECT_EQ(sevenZipErrorText(SevenZipStatus::data), "the archive is damaged");
  // A status value with no named case falls back to the damage text.
  EXPECT_EQ(sevenZipErrorText(static_cast<SevenZipStatus>(11)), "the archive is damaged");
}

}  // namespace
