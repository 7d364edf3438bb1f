/*
 * Checks the NuFX (ShrinkIt) reader against archives from three sources: published samples and
 * archives built by the external nulib2 program, whose output is the reference; archives assembled
 * byte by byte with the NufxTestArchives builders; and LZW threads put together code by code.
 * Every test goes through readNufx, which wraps NufxArchive::read and gathers its flag, records
 * and error text. A few tests call findMasterHeader, isNufx or decodeLzwThread directly to reach
 * one stage of the reader. Failing cases compare the exact message text, so any change to a reader
 * message must be made here too.
 */
#include "acquire/NufxArchive.h"

#include <gtest/gtest.h>

#include <numeric>

#include "ArchiveFixtures.h"
#include "NufxTestArchives.h"
#include "core/ByteStream.h"
#include "support/FileContents.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace {

using namespace nufx_test;
using qelp::test::archiver;
using qelp::test::readFileBytes;
using qelp::test::runProgram;
using qelp::test::TempDir;
using qelp::test::testdataDir;

// Expansion limit for tests that give none: 2^26 bytes (64 MiB), far above every archive used
// here.
constexpr u64 defaultLimit = 67'108'864;

// Holds the return value of NufxArchive::read and its two output parameters, so each case can be
// checked in one expression.
struct ReadResult {
  bool ok = false;
  std::vector<NufxEntry> records;
  std::string error;
};

// The records and error are filled by read through its reference parameters; ok is its return
// value.
ReadResult readNufx(const std::vector<u8>& bytes, u64 limit = defaultLimit) {
  ReadResult result;
  result.ok = NufxArchive::read(bytes, result.records, result.error, limit);
  return result;
}

// Turns text into its bytes, with no terminating zero.
std::vector<u8> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The data fork and resource fork of every record, in archive order: what
// `nulib2 -p` writes.
std::vector<u8> allForks(const std::vector<NufxEntry>& records) {
  std::vector<u8> out;
  for (const NufxEntry& record : records) {
    out.insert(out.end(), record.data.begin(), record.data.end());
    out.insert(out.end(), record.resourceFork.begin(), record.resourceFork.end());
  }
  return out;
}

// Reads the archive's bytes as printed by nulib2 -p. EXPECT rather than ASSERT lets a failed run
// still return its output, so the comparison that follows reports the difference.
std::vector<u8> nulib2Pipe(const std::filesystem::path& archive) {
  const qelp::test::ProgramResult result = runProgram(archiver("nulib2"), {"-p", archive.string()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return {result.out.begin(), result.out.end()};
}

// A record with one thread.
Record recordWith(Thread thread) {
  Record record;
  record.threads = {std::move(thread)};
  return record;
}

}  // namespace

// Both expectations use the same routine, so only the seed tells the two catalogue variants apart.
TEST(Crc16Test, CatalogueCheckValues) {
  const std::vector<u8> check = bytesOf("123456789");
  EXPECT_EQ(crc16Xmodem(0, check.data(), check.size()), 0x31C3);       // CRC-16/XMODEM
  EXPECT_EQ(crc16Xmodem(0xFFFF, check.data(), check.size()), 0x29B1);  // CRC-16/IBM-3740
}

// The published samples: LZW/1 disks and files (old records of version 0),
// LZW/2 disks and files, forks, a Binary II wrapper and a self-extracting
// archive decode to what nulib2 extracts from them.
TEST(NufxArchiveTest, SamplesDecodeAsNulib2ExtractsThem) {
  // Skipped, not failed, when nulib2 or the sample files are not present.
  QELP_REQUIRE_ARCHIVER("nulib2");
  QELP_REQUIRE_TESTDATA("archives/nufx/SIMPLE.DOS.SDK");
  struct Sample {
    std::string file;
    std::vector<std::string> names;
    size_t disks;
  };
  const std::vector<Sample> samples = {
      {"SIMPLE.DOS.SDK", {"NEW.DISK"}, 1},
      {"test-files.sdk", {"NEW.DISK"}, 1},
      {"old-archive.shk", {"README", "ChangeLog", "nulib.doc"}, 0},
      {"PatchHFS.shk",
       {"patchhfs/PatchHFS.c", "patchhfs/PatchHFS.Doc", "patchhfs/Finder.Data", "patchhfs/mkpatch",
        "patchhfs/PatchHFS"},
       0},
      {"GSHK11.SEA", {"GSHK", "gshk.docs", "Release.Notes"}, 0},
      {"gshk-empty-forks.shk", {"d0", "d0r0", "d0rN", "dN", "dNr0", "dNrN"}, 0},
      {"Samples.BXY", {}, 0},
  };
  for (const Sample& sample : samples) {
    const std::filesystem::path path = testdataDir() / "archives/nufx" / sample.file;
    const ReadResult result = readNufx(readFileBytes(path));
    ASSERT_TRUE(result.ok) << sample.file << ": " << result.error;
    EXPECT_EQ(allForks(result.records), nulib2Pipe(path)) << sample.file;
    size_t disks = 0;
    std::vector<std::string> names;
    for (const NufxEntry& record : result.records) {
      // A bool adds as 0 or 1, so this counts the disk records.
      disks += record.isDisk;
      names.push_back(record.name);
    }
    EXPECT_EQ(disks, sample.disks) << sample.file;
    // Samples.BXY is listed without names, so only its forks and disk count are checked.
    if (!sample.names.empty()) {
      EXPECT_EQ(names, sample.names) << sample.file;
    }
  }
}

TEST(NufxArchiveTest, SampleDiskSizesAndForks) {
  QELP_REQUIRE_TESTDATA("archives/nufx/SIMPLE.DOS.SDK");
  const ReadResult dos = readNufx(readFileBytes(testdataDir() / "archives/nufx/SIMPLE.DOS.SDK"));
  ASSERT_TRUE(dos.ok) << dos.error;
  // 143,360 = 280 blocks of 512 bytes.
  EXPECT_EQ(dos.records.at(0).data.size(), 143'360u);
  // nulib2 lists four records with a '+', but two of them (d0r0, dNr0) are
  // only marked extended and carry no resource-fork thread.
  const ReadResult forks = readNufx(readFileBytes(testdataDir() / "archives/nufx/gshk-empty-forks.shk"));
  ASSERT_TRUE(forks.ok) << forks.error;
  std::vector<bool> hasFork;
  for (const NufxEntry& record : forks.records) hasFork.push_back(record.hasResourceFork);
  EXPECT_EQ(hasFork, (std::vector<bool>{false, false, true, false, false, true}));
}

// Archives written by nulib2, stored and with LZW/2, of sizes around the
// 4,096-byte chunk and of data that fills the LZW dictionary.
TEST(NufxArchiveTest, Nulib2ArchivesDecodeToTheirFiles) {
  QELP_REQUIRE_ARCHIVER("nulib2");
  TempDir dir;
  // Sizes just under, at and over the 4,096-byte chunk, plus an empty file and a one-byte file.
  std::vector<std::vector<u8>> contents = {{},
                                           {0x41},
                                           patternBytes(4095),
                                           std::vector<u8>(4096, 0xDB),
                                           textBytes(4097),
                                           textBytes(70'000, 3),
                                           patternBytes(12'288, 9)};
  std::vector<u8> noisy(90'000);
  u32 state = 7;
  // A linear congruential sequence with a fixed seed, so every run gets the same bytes; taking the
  // high bits gives data that barely repeats and so fills the LZW dictionary.
  for (u8& byte : noisy) byte = static_cast<u8>((state = state * 1103515245u + 12345u) >> 23);
  contents.push_back(noisy);
  std::vector<std::string> names;
  for (size_t i = 0; i < contents.size(); ++i) {
    names.push_back("F" + std::to_string(i));
    qelp::test::writeFileBytes(dir / names.back(), contents[i]);
  }
  // -a makes the LZW/2 archive and -a0 the stored one, matching the archive names on the next
  // line.
  for (const std::string flags : {"-a", "-a0"}) {
    const std::string archiveName = flags == "-a" ? "lzw2.shk" : "stored.shk";
    std::vector<std::string> argv = {"nulib2", flags, archiveName};
    argv.insert(argv.end(), names.begin(), names.end());
    // Running inside the temporary directory keeps the stored names bare, so they match names[i]
    // below.
    ASSERT_TRUE(qelp::test::runIn(dir.path(), argv));
    const ReadResult result = readNufx(readFileBytes(dir / archiveName));
    ASSERT_TRUE(result.ok) << archiveName << ": " << result.error;
    ASSERT_EQ(result.records.size(), contents.size());
    for (size_t i = 0; i < contents.size(); ++i) {
      EXPECT_EQ(result.records[i].name, names[i]);
      EXPECT_EQ(result.records[i].data, contents[i]) << archiveName << " " << names[i];
    }
  }
}

TEST(NufxArchiveTest, MasterHeaderPlaces) {
  const std::vector<u8> bare = archive({recordWith(storedThread(bytesOf("hello")))});
  // Set to a value that is not the expected one, so the check shows that findMasterHeader writes
  // it.
  size_t offset = 99;
  ASSERT_TRUE(NufxArchive::findMasterHeader(bare, offset));
  EXPECT_EQ(offset, 0u);
  // The builder's master header takes 48 bytes, so cutting the archive to 47 bytes leaves no
  // complete header.
  EXPECT_FALSE(NufxArchive::isNufx(std::vector<u8>(bare.begin(), bare.begin() + 47)));

  // A 128-byte Binary II header that is all zeros except the three leading bytes set next; the
  // NuFX archive follows it at offset 128.
  std::vector<u8> binaryIi(128, 0);
  binaryIi[0] = 0x0A, binaryIi[1] = 0x47, binaryIi[2] = 0x4C;
  binaryIi.insert(binaryIi.end(), bare.begin(), bare.end());
  ASSERT_TRUE(NufxArchive::findMasterHeader(binaryIi, offset));
  EXPECT_EQ(offset, 128u);
  const ReadResult wrapped = readNufx(binaryIi);
  ASSERT_TRUE(wrapped.ok) << wrapped.error;
  EXPECT_EQ(wrapped.records.at(0).data, bytesOf("hello"));
  binaryIi[127] = 1;  // more Binary II files follow: not a wrapped archive
  EXPECT_FALSE(NufxArchive::isNufx(binaryIi));
  EXPECT_EQ(readNufx(binaryIi).error, "not a ShrinkIt (NuFX) archive");

  // A 12,005-byte prefix with two leading bytes set; findMasterHeader must skip it to reach the
  // archive. Changing the first byte makes isNufx reject the whole buffer.
  std::vector<u8> selfExtracting(12'005, 0);
  selfExtracting[0] = 0xA2, selfExtracting[1] = 0x2E;
  selfExtracting.insert(selfExtracting.end(), bare.begin(), bare.end());
  ASSERT_TRUE(NufxArchive::findMasterHeader(selfExtracting, offset));
  EXPECT_EQ(offset, 12'005u);
  selfExtracting[0] = 0xA3;
  EXPECT_FALSE(NufxArchive::isNufx(selfExtracting));
}

TEST(NufxArchiveTest, RecordCounts) {
  const Record one = recordWith(storedThread(bytesOf("data")));
  // The second argument is the record count written into the master header, which may differ from
  // the records actually written.
  const ReadResult empty = readNufx(archive({}, 0));
  EXPECT_TRUE(empty.ok);
  EXPECT_TRUE(empty.records.empty());
  // The header promises two records and holds one, so the search for the second fails and the
  // message numbers records from 1.
  EXPECT_EQ(readNufx(archive({one}, 2)).error, "record 2: record header not found");
  // Two records written but one promised: the reader stops after the count, so damage to the
  // second goes unseen.
  std::vector<u8> trailing = archive({one, one}, 1);
  trailing.resize(trailing.size() - 3);  // the unpromised record is damaged: never looked at
  const ReadResult first = readNufx(trailing);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.records.size(), 1u);
}

// Every record message, each from one damaged field.
TEST(NufxArchiveTest, RecordMessages) {
  // Builds a one-thread stored record and lets a case change one field before the archive is
  // written.
  const auto with = [](auto change) {
    Record record = recordWith(storedThread(bytesOf("some data")));
    change(record);
    return record;
  };
  // Truncates an archive to its first keep bytes; offset 48 is where the first record header
  // starts.
  const auto cut = [](std::vector<u8> bytes, size_t keep) {
    bytes.resize(keep);
    return bytes;
  };
  const Record good = with([](Record&) {});
  struct Case {
    std::string name;
    std::vector<u8> bytes;
    std::string message;
  };
  // attrib_count 51 and 257 are both rejected, so the accepted range lies strictly between them.
  // The cases with two records put the damage in the second to check that the message numbers it
  // 2.
  const std::vector<Case> cases = {
      {"attrib_count 51", archive({with([](Record& r) { r.attribCount = 51; })}),
       "record 1: damaged record header"},
      {"attrib_count 257", archive({with([](Record& r) { r.attribCount = 257; })}),
       "record 1: damaged record header"},
      {"version 4", archive({good, with([](Record& r) { r.version = 4; })}),
       "record 2: damaged record header"},
      {"17 threads", archive({with([](Record& r) { r.totalThreads = 17; })}),
       "record 1: damaged record header"},
      {"55 bytes left", cut(archive({good}), 48 + 55), "record 1: record header not found"},
      {"wrong identifier",
       [&] {
         std::vector<u8> bytes = archive({good});
         // Changes the last of the four identifier bytes at the start of the record header.
         bytes[48 + 3] = 0xD9;
         return bytes;
       }(),
       "record 1: record header not found"},
      {"header past the end", cut(archive({with([](Record& r) { r.attribCount = 200; })}), 48 + 120),
       "record 1: record header truncated"},
      {"name of 1025 bytes", archive({with([](Record& r) { r.nameLength = 1025; })}),
       "record 1: damaged file name"},
      {"name past the end", cut(archive({with([](Record& r) { r.name = std::string(40, 'N'); })}), 48 + 80),
       "record 1: damaged file name"},
      {"thread headers past the end", cut(archive({good}), 48 + 58 + 4 + 10),
       "record 1: thread headers truncated"},
      {"header CRC", archive({with([](Record& r) { r.headerCrc = 0x1234; })}),
       "record 1: record header fails its CRC"},
      {"thread data past the end", cut(archive({good}), archive({good}).size() - 1),
       "record 1: thread data truncated"},
      {"stored thread shorter than its length", archive({with([](Record& r) {
         // The stored thread claims 10 bytes but holds the 9 of "some data"; its CRC is zeroed so
         // that only the length is at fault.
         r.threads[0].eof = 10;
         r.threads[0].crc = 0;
       })}),
       "record 1: stored thread truncated"},
      {"deflate", archive({good, with([](Record& r) { r.threads[0].format = 6; })}),
       "record 2: deflate compression is not supported"},
      {"Huffman squeeze", archive({with([](Record& r) { r.threads[0].format = 1; })}),
       "record 1: Huffman squeeze compression is not supported"},
      {"bzip2", archive({with([](Record& r) { r.threads[0].format = 7; })}),
       "record 1: bzip2 compression is not supported"},
      {"format 8", archive({with([](Record& r) { r.threads[0].format = 8; })}),
       "record 1: unknown compression is not supported"},
      {"version-3 data CRC", archive({with([](Record& r) { r.threads[0].crc ^= 1; })}),
       "record 1: data fails its CRC"},
  };
  for (const Case& c : cases) {
    const ReadResult result = readNufx(c.bytes);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.error, c.message) << c.name;
  }
  // Records of versions 0 to 2 carry no data check; a message thread of any
  // format is skipped untested.
  Record old = with([](Record& r) { r.threads[0].crc ^= 1; });
  old.version = 2;
  old.threads.push_back({.threadClass = 0, .format = 6, .kind = 1, .eof = 3, .data = bytesOf("msg")});
  const ReadResult oldResult = readNufx(archive({old}));
  ASSERT_TRUE(oldResult.ok) << oldResult.error;
  EXPECT_EQ(oldResult.records.at(0).data, bytesOf("some data"));
}

// The limit is tested before anything is decoded, in 64 bits: disk lengths
// of exactly 2^32 bytes would wrap to 0 in 32 bits.
TEST(NufxArchiveTest, ExpansionLimit) {
  // Stored threads of 60 and 40 bytes expand to exactly 100 bytes, so a limit of 100 passes and 99
  // fails.
  const std::vector<u8> hundred =
      archive({recordWith(storedThread(patternBytes(60))), recordWith(storedThread(patternBytes(40)))});
  EXPECT_TRUE(readNufx(hundred, 100).ok);
  EXPECT_EQ(readNufx(hundred, 99).error, "the archive expands past the size limit");

  for (const u16 storageType : {u16{512}, u16{1}}) {
    // A disk image thread of only 16 bytes whose record claims 2^23 blocks: 2^23 × 512 = 2^32
    // bytes, which wraps to 0 in 32 bits and would then pass any limit.
    Record disk = recordWith(storedThread(patternBytes(16), 1));
    disk.storageType = storageType;
    disk.extraType = storageType == 512 ? 0x0080'0000 : 0x0080'0000;  // 2^23 blocks of 512 bytes
    EXPECT_EQ(readNufx(archive({disk})).error, "the archive expands past the size limit") << storageType;
  }
}

TEST(NufxArchiveTest, DiskImageLengths) {
  struct Case {
    u16 storageType;
    u32 extraType;
    u16 fileSysId;
    size_t bytes;
  };
  // Expected lengths are blocks times block size: 1,600 × 512 = 819,200; 280 × 512 = 143,360 with
  // file system 2; 280 × 256 = 71,680 with file system 1 and storage type 256; storage types 13
  // and 1 give 512-byte blocks (5 × 512, 3 × 512).
  const std::vector<Case> cases = {{512, 1600, 1, 819'200},
                                   {256, 280, 2, 143'360},
                                   {256, 280, 1, 71'680},
                                   {13, 5, 1, 2'560},
                                   {1, 3, 1, 1'536}};
  for (const Case& c : cases) {
    // The thread's eof is 0 and it holds 7 bytes too many, so the length must come from the disk
    // geometry; the CRC covers only those bytes, seeded with 0xFFFF.
    Record disk = recordWith(storedThread(patternBytes(c.bytes + 7), 1));  // room to spare
    disk.threads[0].eof = 0;
    disk.threads[0].crc = crc16(0xFFFF, patternBytes(c.bytes));
    disk.storageType = c.storageType;
    disk.extraType = c.extraType;
    disk.fileSysId = c.fileSysId;
    const ReadResult result = readNufx(archive({disk}));
    ASSERT_TRUE(result.ok) << c.bytes << ": " << result.error;
    EXPECT_TRUE(result.records.at(0).isDisk);
    EXPECT_FALSE(result.records.at(0).isDirectory);  // storage type 13 holding a disk is no folder
    EXPECT_EQ(result.records.at(0).data, patternBytes(c.bytes));
  }
}

TEST(NufxArchiveTest, NamesFoldersAndForks) {
  Record highBit = recordWith(storedThread(bytesOf("x")));
  highBit.name = "\xC7\xC1\xCD\xC5\xD3\xAF\xC1";  // "GAMES/A" with the high bit set
  Record mixed = highBit;
  mixed.name = "\xC7\xC1Me";  // one plain byte: left alone
  Record colons = recordWith(storedThread(bytesOf("x")));
  colons.name = "Games:Arcade:Pong";
  // fileSysInfo gives the path separator; the reader changes ':' to '/' in the result.
  colons.fileSysInfo = ':';
  Record renamed = colons;
  // A filename thread (class 3) placed first: 8 bytes of name in a 32-byte buffer padded with
  // zeros. Its name replaces the record's, and its separator is still converted.
  renamed.threads.insert(renamed.threads.begin(), {.threadClass = 3, .eof = 8, .compEof = 32, .data = [] {
                                                     std::vector<u8> name = bytesOf("New:Name");
                                                     name.resize(32, 0);
                                                     return name;
                                                   }()});
  // A folder made two ways: a thread of class 1 and kind 0, or storage type 13 with no threads.
  Record folder;
  folder.threads = {{.threadClass = 1, .kind = 0}};
  Record storageFolder;
  storageFolder.storageType = 13;
  Record forks;
  forks.storageType = 5;
  // Thread kinds 0, 2, 0, 3: two data forks, one resource fork and one thread of another kind that
  // must not land in either fork.
  forks.threads = {storedThread(bytesOf("old"), 0), storedThread(bytesOf("rsrc"), 2),
                   storedThread(bytesOf("data"), 0), storedThread(bytesOf("other kind"), 3)};

  const ReadResult result =
      readNufx(archive({highBit, mixed, colons, renamed, folder, storageFolder, forks}));
  ASSERT_TRUE(result.ok) << result.error;
  const std::vector<NufxEntry>& r = result.records;
  EXPECT_EQ(r[0].name, "GAMES/A");
  EXPECT_EQ(r[1].name, "\xC7\xC1Me");
  EXPECT_EQ(r[2].name, "Games/Arcade/Pong");
  EXPECT_EQ(r[3].name, "New/Name");
  EXPECT_TRUE(r[4].isDirectory);
  EXPECT_TRUE(r[5].isDirectory);
  EXPECT_FALSE(r[6].isDirectory);
  EXPECT_EQ(r[6].data, bytesOf("data"));  // the later data fork replaces the earlier
  EXPECT_TRUE(r[6].hasResourceFork);
  EXPECT_EQ(r[6].resourceFork, bytesOf("rsrc"));
  EXPECT_EQ(r[6].storageType, 5);
  // File and extra type come from the Record builder's defaults, since highBit never sets them,
  // and pass through unchanged.
  EXPECT_EQ(r[0].fileType, 0x06u);
  EXPECT_EQ(r[0].extraType, 0x2000u);
}

// LZW/1 and LZW/2 threads written by the test's own LZW writer: runs,
// text, data that fills the dictionary (which then stays full, codes 12
// bits wide), strings defined by the code being read, clear codes, and a
// chunk that ends right after the first code following a clear.
TEST(NufxArchiveTest, LzwThreadsDecode) {
  std::vector<u8> noisy(60'000);
  u32 state = 11;
  for (u8& byte : noisy) byte = static_cast<u8>((state = state * 1103515245u + 12345u) >> 23);
  // Each run is one byte longer than the last, so the LZW writer meets codes that refer to the
  // entry being defined.
  std::vector<u8> repeats;  // "a", "aa", "aaa", ...: codes equal to the next one
  for (size_t n = 1; repeats.size() < 9000; ++n) repeats.insert(repeats.end(), n, 'a');
  struct Case {
    std::string name;
    std::vector<u8> plain;
    LzwOptions options;
  };
  const std::vector<Case> cases = {
      {"LZW/1 text", textBytes(9'000), {.lzw2 = false}},
      {"LZW/1 one byte", {0x42}, {.lzw2 = false}},
      {"LZW/1 without RLE", repeats, {.lzw2 = false, .runLength = false}},
      {"LZW/1 noise", noisy, {.lzw2 = false}},
      {"LZW/2 text", textBytes(20'000, 5), {}},
      {"LZW/2 4095 bytes", patternBytes(4095), {}},
      {"LZW/2 4097 bytes", patternBytes(4097), {}},
      {"LZW/2 without RLE", repeats, {.runLength = false}},
      {"LZW/2 full dictionary", noisy, {}},
      {"LZW/2 cleared when full", noisy, {.clearWhenFull = true}},
      {"LZW/2 clear mid-chunk", textBytes(9'000), {.runLength = false, .clearBefore = {100, 5000}}},
      {"LZW/2 first code ends a chunk", textBytes(9'000), {.runLength = false, .clearBefore = {4095}}},
  };
  for (const Case& c : cases) {
    const ReadResult result = readNufx(archive({recordWith(lzwThread(c.plain, c.options))}));
    ASSERT_TRUE(result.ok) << c.name << ": " << result.error;
    EXPECT_EQ(result.records.at(0).data, c.plain) << c.name;
  }
}

// The 3,839th code after the first fills the table: entry 4095 is made
// (here "BC") and used, later codes stay 12 bits wide.
TEST(NufxArchiveTest, FullDictionaryKeepsItsLastEntry) {
  // The code width as the decoder expects it, rising one code before each power of two (511, 1023,
  // 2047).
  const auto width = [](u32 nextCode) -> unsigned {
    return nextCode < 511 ? 9 : nextCode < 1023 ? 10 : nextCode < 2047 ? 11 : 12;
  };
  std::vector<std::pair<u32, unsigned>> codes = {{'A', 9}};
  std::vector<u8> expected = {'A'};
  // After the first code each code adds one dictionary entry, from 257 upward; code j adds entry
  // 256 + j, so j = 3839 adds entry 4095, made of the previous 'B' and the first byte of 'C'.
  for (u32 j = 1; j <= 3839; ++j) {
    const u8 byte = j == 3839 ? 'C' : 'B';
    codes.push_back({byte, width(256 + j)});
    expected.push_back(byte);
  }
  // Uses entry 4095 at once to show it was kept; the 'D' codes then pad the output to the chunk's
  // 4,096 bytes.
  codes.push_back({4095, 12});
  expected.insert(expected.end(), {'B', 'C'});
  while (expected.size() < 4096) {
    codes.push_back({'D', 12});
    expected.push_back('D');
  }
  std::vector<u8> thread = {0, 0xDB, 0x00, 0x90};  // LZW/2, one LZW chunk of 4,096 bytes
  const std::vector<u8> packed = packCodes(codes);
  // The chunk's total length counts its own four header bytes as well as the packed codes.
  appendU16LE(thread, static_cast<u16>(packed.size() + 4));
  thread.insert(thread.end(), packed.begin(), packed.end());
  std::vector<u8> decoded;
  std::string error;
  // Format 3 selects LZW/2 and 4096 is the expected output length.
  ASSERT_TRUE(NufxArchive::decodeLzwThread(3, thread.data(), thread.size(), 4096, true, decoded, error))
      << error;
  EXPECT_EQ(decoded, expected);
}

// The LZW/1 CRC runs over whole chunks: the filler after the last byte of a
// short last chunk counts.
TEST(NufxArchiveTest, Lzw1CrcCoversTheWholeLastChunk) {
  const std::vector<u8> plain = textBytes(5'000, 2);
  Thread thread = lzwThread(plain, {.lzw2 = false});
  ASSERT_TRUE(readNufx(archive({recordWith(thread)})).ok);
  // An LZW/1 thread starts with its 2-byte CRC; overwriting it with the CRC of only the 5,000
  // plain bytes must fail, because the stored CRC covers the filler of the last chunk too.
  writeU16LE(thread.data.data(), crc16(0, plain));  // the CRC of the bytes alone
  EXPECT_EQ(readNufx(archive({recordWith(thread)})).error, "record 1: LZW/1 data fails its CRC");
}

// Every LZW and RLE message, from threads put together code by code.
TEST(NufxArchiveTest, LzwMessages) {
  constexpr u8 esc = 0xDB;
  // An LZW/2 chunk header: a length after RLE with bit 15 set to mark LZW, then a total length
  // that counts the four header bytes; totalAdjust lets a case misstate it.
  const auto lzw2Chunk = [](u16 lengthAfterRle, const std::vector<u8>& codes, int totalAdjust = 0) {
    std::vector<u8> chunk;
    appendU16LE(chunk, static_cast<u16>(0x8000 | lengthAfterRle));
    appendU16LE(chunk, static_cast<u16>(codes.size() + 4 + totalAdjust));
    chunk.insert(chunk.end(), codes.begin(), codes.end());
    return chunk;
  };
  // LZW/2 threads start with a volume byte and the RLE escape.
  const auto lzw2Thread = [](std::vector<u8> chunks) {
    chunks.insert(chunks.begin(), {0, esc});
    return chunks;
  };
  // LZW/1 threads start with a 2-byte CRC, a volume byte and the RLE escape.
  const auto lzw1Thread = [](std::vector<u8> chunks) {
    chunks.insert(chunks.begin(), {0, 0, 0, esc});
    return chunks;
  };
  // An RLE stage stored without LZW (LZW/2 chunk header without bit 15).
  const auto rleChunk = [](const std::vector<u8>& rle) {
    std::vector<u8> chunk;
    appendU16LE(chunk, static_cast<u16>(rle.size()));
    chunk.insert(chunk.end(), rle.begin(), rle.end());
    return chunk;
  };
  // Each triple is escape, byte, count minus one, so one triple expands to runMinusOne + 1 bytes;
  // 15 triples of 255 give 15 × 256 = 3,840 bytes.
  const auto triples = [](size_t count, u8 runMinusOne) {
    std::vector<u8> rle;
    for (size_t i = 0; i < count; ++i) rle.insert(rle.end(), {esc, 'A', runMinusOne});
    return rle;
  };
  const auto join = [](std::vector<u8> a, const std::vector<u8>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<u8> validCodes = packCodes({{'A', 9}, {'B', 9}});
  // One whole chunk of LZW without RLE whose header states one byte more.
  std::vector<u8> misstated = lzwBytes(patternBytes(4096), {.runLength = false});
  // Offset 4 is the chunk's total length, after the volume byte, the escape and the 2-byte length
  // after RLE.
  writeU16LE(misstated.data() + 4, static_cast<u16>(readU16LE(misstated.data() + 4) + 1));

  struct Case {
    std::string name;
    u16 format;
    std::vector<u8> thread;
    u32 eof;
    std::string message;
    u16 fileSysId = 1;
    u16 fileSysInfo = '/';
  };
  // In the LZW/1 chunk header the third byte is a flag: 0 for stored, 1 for LZW, any other value
  // garbled. The RLE cases expand to 3,840 + 255 = 4,095 bytes (one short), 3,840 + 100 + 256 =
  // 4,196 (over) and 16 × 256 = 4,096 with 'Z' left over.
  const std::vector<Case> cases = {
      {"LZW/1 of one byte", 2, {0}, 10, "LZW/1 thread too short"},
      {"LZW/1 of three bytes", 2, {0, 0, 0}, 10, "LZW thread too short"},
      {"LZW/2 of one byte", 3, {0}, 10, "LZW thread too short"},
      {"LZW/2 no chunk header", 3, lzw2Thread({}), 10, "LZW/2 chunk header missing"},
      {"LZW/2 LZW header cut", 3, lzw2Thread({0x02, 0x80, 0x06}), 10, "LZW/2 chunk header missing"},
      {"LZW/2 total length 3", 3, lzw2Thread({0x02, 0x80, 0x03, 0x00}), 10, "LZW/2 chunk length invalid"},
      {"LZW/1 no chunk header", 2, lzw1Thread({0x02, 0x00}), 10, "LZW/1 chunk header missing"},
      {"LZW/1 flag 2", 2, lzw1Thread({0x02, 0x00, 0x02}), 10, "garbled LZW/1 chunk header"},
      {"length after RLE 0", 3, lzw2Thread(lzw2Chunk(0, validCodes)), 10, "LZW chunk length invalid"},
      {"length after RLE 4097", 2, lzw1Thread({0x01, 0x10, 0x01}), 10, "LZW chunk length invalid"},
      {"LZW/2 chunk longer than it says", 3, misstated, 4096, "LZW/2 chunk does not use its stated length"},
      {"stored chunk past the thread", 2, lzw1Thread(join({0x00, 0x10, 0x00}, patternBytes(100))), 4096,
       "LZW thread ends early"},
      {"first code 300", 3, lzw2Thread(lzw2Chunk(4096, packCodes({{300, 9}}))), 10, "invalid first LZW code"},
      {"code above nextCode", 3, lzw2Thread(lzw2Chunk(4096, packCodes({{'A', 9}, {258, 9}}))), 10,
       "invalid LZW code"},
      {"string past the chunk", 3, lzw2Thread(lzw2Chunk(2, packCodes({{'A', 9}, {257, 9}}))), 10,
       "LZW string overruns the chunk"},
      {"codes end early", 3, lzw2Thread(lzw2Chunk(100, validCodes)), 10, "LZW data ends early"},
      {"RLE to 4095 bytes", 3, lzw2Thread(rleChunk(join(triples(15, 255), {esc, 'A', 254}))), 10,
       "RLE data ends early"},
      {"RLE triple cut off", 3, lzw2Thread(rleChunk(join(triples(15, 255), {esc, 'A'}))), 10,
       "RLE data ends early"},
      {"RLE run past 4096", 3,
       lzw2Thread(rleChunk(join(join(triples(15, 255), patternBytes(100)), {esc, 'A', 255}))), 10,
       "RLE run overruns the chunk"},
      {"RLE longer than its chunk", 3, lzw2Thread(rleChunk(join(triples(16, 255), {'Z'}))), 10,
       "RLE data longer than its chunk"},
  };
  for (const Case& c : cases) {
    // Version 1 keeps the data-CRC test out of the way, so each case fails at the LZW stage its
    // message names.
    Record record = recordWith({.format = c.format, .eof = c.eof, .data = c.thread});
    record.version = 1;
    record.fileSysId = c.fileSysId;
    record.fileSysInfo = c.fileSysInfo;
    const ReadResult result = readNufx(archive({record}));
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.error, "record 1: " + c.message) << c.name;
  }

  // GS/ShrinkIt's records of file system 6 with '?' as separator may state
  // chunk lengths wrong; they are read as far as the codes go.
  Record lax = recordWith({.format = 3, .eof = 4096, .data = misstated});
  lax.version = 1;
  lax.fileSysId = 6;
  lax.fileSysInfo = '?';
  const ReadResult laxResult = readNufx(archive({lax}));
  ASSERT_TRUE(laxResult.ok) << laxResult.error;
  EXPECT_EQ(laxResult.records.at(0).data, patternBytes(4096));

  // An LZW/1 code 256 is an ordinary lookup: the empty table entry, two
  // zero bytes. The chunk is 'A', 256, 'B' and zeros run-length encoded.
  std::vector<std::pair<u32, unsigned>> lzwCodes = {{'A', 9}, {256, 9}, {'B', 9}};
  // 15 runs of 256 plus one of 252 give 4,092 zeros; with the 4 bytes 'A', 0, 0, 'B' the chunk
  // expands to 4,096 bytes.
  std::vector<u8> rle = join(triples(15, 255), {esc, 'A', 251});
  for (size_t i = 0; i < rle.size(); i += 3) rle[i + 1] = 0;  // runs of zeros
  for (const u8 byte : rle) lzwCodes.push_back({byte, 9});
  std::vector<u8> chunk;
  // The length after RLE is 52: the 4 bytes from 'A', 256 and 'B', plus the 48 RLE bytes passed
  // through as literal codes.
  appendU16LE(chunk, static_cast<u16>(4 + rle.size()));
  chunk.push_back(1);
  const std::vector<u8> packed = packCodes(lzwCodes);
  chunk.insert(chunk.end(), packed.begin(), packed.end());
  std::vector<u8> whole(4096, 0);
  whole[0] = 'A', whole[3] = 'B';
  std::vector<u8> lzw1 = lzw1Thread(chunk);
  // The LZW/1 CRC, seeded with 0, covers the whole 4,096-byte chunk, although only 4 bytes are
  // asked for below.
  writeU16LE(lzw1.data(), crc16(0, whole));
  std::vector<u8> decoded;
  std::string error;
  ASSERT_TRUE(NufxArchive::decodeLzwThread(2, lzw1.data(), lzw1.size(), 4, true, decoded, error)) << error;
  EXPECT_EQ(decoded, (std::vector<u8>{'A', 0, 0, 'B'}));
  // Format 1 is not an LZW format, so the same bytes are refused before any decoding.
  EXPECT_FALSE(NufxArchive::decodeLzwThread(1, lzw1.data(), lzw1.size(), 4, true, decoded, error));
  EXPECT_EQ(error, "not an LZW thread");
}
