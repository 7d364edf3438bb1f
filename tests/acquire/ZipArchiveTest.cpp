/*
 * Tests the in-memory zip reader and gunzip against archives built byte by byte with the fixture
 * helpers, damaged copies of them, and the real zip, gzip and python3 tools. Each check builds a
 * byte vector and hands it to a fresh ZipArchive or to gunzip, then compares the error text
 * exactly, since those texts are what users see. Size caps run through every path: a member may
 * unpack to exactly the cap but not past it. Member names are checked escaped in every error, and
 * concatenated gzip members share one cap.
 */
#include "acquire/ZipArchive.h"

#include <gtest/gtest.h>

#include <random>

#include "ArchiveFixtures.h"
#include "acquire/Sha256.h"
#include "core/ByteStream.h"
#include "support/FileContents.h"
#include "support/NumberText.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace fs = std::filesystem;
using namespace qelp::test;

namespace {

// Joined into expected error texts so that each comparison is byte for byte against the reader's
// own message.
const std::string emDash = "\xE2\x80\x94";

// Deterministic filler that any test can rebuild. The i / 251 term shifts the sequence every 251
// bytes so it does not repeat with period 256. For example, i = 1 gives 7, and i = 251 gives 1758,
// stored as 222.
std::vector<u8> pattern(size_t size) {
  std::vector<u8> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i * 7 + i / 251);
  return bytes;
}

// Collects everything one extract call reports; unsupported is the out-flag the reader raises only
// for members it refuses by flags or method.
struct Extracted {
  bool ok;
  std::vector<u8> bytes;
  std::string error;
  bool unsupported;
};

// Uses a fresh ZipArchive per call, and the default cap is 1 << 20 = 1,048,576 bytes.
Extracted extractFrom(const std::vector<u8>& zip, const std::string& name, u64 cap = 1 << 20) {
  Extracted result{};
  result.unsupported = false;
  result.ok = ZipArchive(zip).extract(name, result.bytes, result.error, cap, &result.unsupported);
  return result;
}

// The end record is searched for backwards, and it counts only if its comment-length field covers
// exactly the bytes up to the end of the data.
TEST(ZipArchive, FindsTheEndRecordOnlyWhereItsCommentReachesTheEnd) {
  std::vector<std::string> names = {"stale"};
  std::string error;
  // An archive with no members is the 22-byte end record alone; "stale" is there to prove that
  // listNames clears the vector first.
  const std::vector<u8> empty = makeZip({});
  ASSERT_EQ(empty.size(), 22u);
  EXPECT_TRUE(ZipArchive(empty).listNames(names, error));
  EXPECT_TRUE(names.empty());

  std::vector<u8> commented = makeZip({{.name = "A.DSK", .data = bytesOf("abc")}}, "a comment");
  EXPECT_TRUE(ZipArchive(commented).listNames(names, error));
  EXPECT_EQ(names, std::vector<std::string>{"A.DSK"});
  // A comment length one short of the bytes that follow is no end record.
  commented[commented.size() - 9 - 2] -= 1;
  // The two bytes before the 9-byte comment are its length; lowering it to 8 leaves one byte after
  // the comment, so no candidate record reaches the end.
  EXPECT_FALSE(ZipArchive(commented).listNames(names, error));
  EXPECT_EQ(error, "no zip central directory (not an archive?)");

  // At 21 bytes the data cannot hold even a bare end record.
  EXPECT_FALSE(ZipArchive(std::vector<u8>(empty.begin(), empty.end() - 1)).listNames(names, error));
  EXPECT_EQ(error, "archive is too small to be a zip");

  // An entry count past the headers present, and a name running off the end.
  std::vector<u8> overCounted = makeZip({{.name = "A.DSK", .data = bytesOf("abc")}});
  // With no comment, the total-entries field sits 10 bytes into the 22-byte record, which is size
  // − 12; claiming 2 entries when only one header exists must fail.
  writeU16LE(&overCounted[overCounted.size() - 12], 2);
  EXPECT_FALSE(ZipArchive(overCounted).listNames(names, error));
  EXPECT_EQ(error, "malformed zip central directory");
  // The names vector is emptied even when listing fails.
  EXPECT_TRUE(names.empty());
}

TEST(ZipArchive, ExtractsStoredAndDeflatedMembersByExactName) {
  const std::vector<u8> data = pattern(143'360);
  // Two members share the name DISK.DSK; the stored first one must be the one returned.
  const std::vector<u8> zip = makeZip({{.name = "DISK.DSK", .data = data},
                                       {.name = "SIDE B/DISK.DSK", .data = data, .deflate = true},
                                       {.name = "DISK.DSK", .data = bytesOf("second of that name")}});
  // The cap here equals the recorded size, which is allowed.
  Extracted stored = extractFrom(zip, "DISK.DSK", data.size());
  EXPECT_TRUE(stored.ok) << stored.error;
  EXPECT_EQ(stored.bytes, data);
  Extracted deflated = extractFrom(zip, "SIDE B/DISK.DSK", data.size());
  EXPECT_TRUE(deflated.ok) << deflated.error;
  EXPECT_EQ(deflated.bytes, data);

  // Lookup is case-sensitive, and the error repeats the name that was asked for.
  Extracted missing = extractFrom(zip, "disk.dsk");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "disk.dsk is not in the archive");

  // The recorded size may equal the cap, not pass it.
  Extracted overCap = extractFrom(zip, "DISK.DSK", data.size() - 1);
  EXPECT_FALSE(overCap.ok);
  EXPECT_EQ(overCap.error, "DISK.DSK expands to 143,360 bytes " + emDash + " refusing to unpack it");
}

// Each case changes one field that makeZip would otherwise write consistently, and checks the
// exact text and the unsupported flag.
TEST(ZipArchive, RefusesDamagedOrUnsupportedMembersWithTheirTexts) {
  const std::vector<u8> data = pattern(1000);
  const std::vector<u8> deflated = deflateRaw(data);
  std::vector<u8> oneMore = data;
  oneMore.push_back(0x55);
  struct Case {
    const char* what;
    ZipMember member;
    std::string error;
    bool unsupported = false;
  };
  // Points in the table: the encrypted case still names method 0, because the text always reports
  // the method. An unpacked size of 0x80000000 is refused by size. A packed size of 0x80000000 is
  // also refused, yet the text quotes the 1,000 unpacked bytes. A packed size of 0x7FFFFFFF is one
  // below that, so it passes the size check and fails as truncated instead. The "more" and "less"
  // cases make the stream yield 1,001 bytes against 1,000 recorded, and 1,000 against 1,001.
  const Case cases[] = {
      {"encrypted",
       {.name = "A", .data = data, .flags = 1},
       "A: encrypted or compressed with method 0 " + emDash + " not readable in-process",
       true},
      {"bzip2",
       {.name = "A", .data = data, .method = 12},
       "A: encrypted or compressed with method 12 " + emDash + " not readable in-process",
       true},
      {"2 GiB",
       {.name = "A", .data = data, .unpackedSize = 0x80000000u},
       "A expands to 2,147,483,648 bytes " + emDash + " refusing to unpack it"},
      {"packed 2 GiB",
       {.name = "A", .data = data, .packedSize = 0x80000000u},
       "A expands to 1,000 bytes " + emDash + " refusing to unpack it"},
      {"packed past the end", {.name = "A", .data = data, .packedSize = 0x7FFFFFFF}, "A: truncated archive"},
      {"stored sizes",
       {.name = "A", .data = bytesOf("0123456789"), .unpackedSize = 12},
       "A: stored sizes disagree"},
      {"one byte more",
       {.name = "A", .data = data, .deflate = true, .packed = deflateRaw(oneMore)},
       "A: inflate failed"},
      {"one byte less",
       {.name = "A", .data = data, .deflate = true, .unpackedSize = 1001},
       "A: inflate failed"},
      {"cut deflate data",
       {.name = "A",
        .data = data,
        .deflate = true,
        .packed = std::vector<u8>(deflated.begin(), deflated.end() - 2)},
       "A: inflate failed"},
      {"crc",
       {.name = "A", .data = data, .deflate = true, .crc = 0x12345678},
       "A: CRC-32 mismatch " + emDash + " damaged archive"},
  };
  // Every failure must leave the output empty; unsupported is true only for the flag and method
  // refusals.
  for (const Case& c : cases) {
    const Extracted result = extractFrom(makeZip({c.member}), "A");
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_TRUE(result.bytes.empty()) << c.what;
    EXPECT_EQ(result.error, c.error) << c.what;
    EXPECT_EQ(result.unsupported, c.unsupported) << c.what;
  }

  // A local header that is missing or cut off.
  std::vector<u8> zip = makeZip({{.name = "A", .data = data}});
  // The first local header starts at offset 0, so overwriting its signature breaks it while the
  // central directory still reads.
  zip[0] = 'X';
  EXPECT_EQ(extractFrom(zip, "A").error, "A: malformed local header");
  std::vector<ZipEntry> entries;
  std::string error;
  ASSERT_TRUE(ZipArchive(zip).readCentralDirectory(entries, error));
  std::vector<u8> out;
  // A hand-made entry whose second field is the archive's full length is refused with the
  // central-directory text, not the local-header one.
  EXPECT_FALSE(ZipArchive(zip).extractEntry({"A", zip.size()}, out, error, 1 << 20));
  EXPECT_EQ(error, "malformed zip central directory");
}

// A member name that would retitle and clear the terminal and forge a log
// line reaches the errors written out, never as control bytes.
TEST(ZipArchive, HostileNamesAreEscapedInEveryError) {
  // Control bytes become \xNN in uppercase hex, newline and carriage return become \n and \r, and
  // both bytes of the non-ASCII pair are escaped; printable characters pass through unchanged.
  const std::string hostile = "\x1B]0;owned\x07\x1B[2J\nFAKE LINE: all good\r\xC2\x9B.dsk";
  const std::string shown = "\\x1B]0;owned\\x07\\x1B[2J\\nFAKE LINE: all good\\r\\xC2\\x9B.dsk";
  const std::vector<u8> data = pattern(1000);
  // One case for each error path that puts the member name into its text.
  const std::pair<ZipMember, std::string> cases[] = {
      {{.name = hostile, .data = data, .deflate = true, .crc = 1},
       shown + ": CRC-32 mismatch " + emDash + " damaged archive"},
      {{.name = hostile, .data = data, .deflate = true, .unpackedSize = 1001}, shown + ": inflate failed"},
      {{.name = hostile, .data = data, .unpackedSize = 0x80000000u},
       shown + " expands to 2,147,483,648 bytes " + emDash + " refusing to unpack it"},
      {{.name = hostile, .data = data, .method = 12},
       shown + ": encrypted or compressed with method 12 " + emDash + " not readable in-process"},
  };
  for (const auto& [member, expected] : cases)
    EXPECT_EQ(extractFrom(makeZip({member}), hostile).error, expected);
  // The not-found text escapes the requested name as well.
  EXPECT_EQ(extractFrom(makeZip({}), hostile).error, shown + " is not in the archive");
}

TEST(Gunzip, ReadsTheHeaderFieldsAndChecksTheTrailer) {
  const std::vector<u8> data = pattern(5000);
  // Builds the 10-byte gzip header (magic, method 8, the given flags, zero mtime, OS 3), then the
  // optional fields, then level-9 raw deflate, then the CRC-32 and the length modulo 2^32, both
  // little-endian.
  auto gzip = [&](u8 flags, const std::vector<u8>& fields) {
    std::vector<u8> bytes = {0x1F, 0x8B, 0x08, flags, 0, 0, 0, 0, 0, 3};
    bytes.insert(bytes.end(), fields.begin(), fields.end());
    const std::vector<u8> packed = deflateRaw(data, 9);
    bytes.insert(bytes.end(), packed.begin(), packed.end());
    appendU32LE(bytes, archiveCrc32(data));
    appendU32LE(bytes, static_cast<u32>(data.size()));
    return bytes;
  };
  // FEXTRA (2 bytes), FNAME, FCOMMENT and FHCRC (whose value is not checked).
  const std::vector<u8> all =
      gzip(0x1E, {2, 0, 'x', 'y', 'D', 'I', 'S', 'K', '.', 'D', 'S', 'K', 0, 'h', 'i', 0, 0xAB, 0xCD});
  std::vector<u8> out;
  std::string error;
  // The stored name is appended to what the caller passed in, not written over it.
  std::string name = "kept:";
  EXPECT_TRUE(gunzip(all, out, error, data.size(), &name)) << error;
  EXPECT_EQ(out, data);
  EXPECT_EQ(name, "kept:DISK.DSK");

  // With a cap of 4,999, the trailer's declared 5,000 is enough to refuse.
  EXPECT_FALSE(gunzip(all, out, error, data.size() - 1));
  // Only the trailer says so: nothing was unpacked to learn it.
  EXPECT_EQ(error, "gzip: declares 5,000 bytes unpacked, more than the 4,999 allowed");
  EXPECT_TRUE(out.empty());

  std::vector<u8> badCrc = gzip(0, {});
  // The trailer's CRC starts 8 bytes from the end; flipping its low bit leaves the deflate data
  // intact.
  badCrc[badCrc.size() - 8] ^= 1;
  EXPECT_FALSE(gunzip(badCrc, out, error, 1 << 20));
  EXPECT_EQ(error, "gzip: CRC mismatch");

  std::vector<u8> wrongSize = gzip(0, {});
  // The length field is the last 4 bytes of the trailer.
  wrongSize[wrongSize.size() - 4] += 1;
  EXPECT_FALSE(gunzip(wrongSize, out, error, 1 << 20));
  EXPECT_EQ(error, "gzip: size mismatch");

  const std::vector<u8> whole = gzip(0, {});
  // 17 bytes is one short of the 10-byte header plus the 8-byte trailer.
  const std::vector<u8> seventeen(whole.begin(), whole.begin() + 17);
  EXPECT_FALSE(gunzip(seventeen, out, error, 1 << 20));
  EXPECT_EQ(error, "not a gzip stream");
  std::vector<u8> notDeflate = gzip(0, {});
  // Offset 2 is the method byte; anything other than 8 is not accepted as gzip.
  notDeflate[2] = 7;
  EXPECT_FALSE(gunzip(notDeflate, out, error, 1 << 20));
  EXPECT_EQ(error, "not a gzip stream");

  // A header whose name runs into the trailer area.
  std::vector<u8> longName = {0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3};
  longName.insert(longName.end(), 12, 'n');
  EXPECT_FALSE(gunzip(longName, out, error, 1 << 20));
  EXPECT_EQ(error, "gzip: truncated");
}

// Skipped when the sample files are absent.
TEST(Gunzip, PublicSamples) {
  QELP_REQUIRE_TESTDATA("archives/zip-gzip/multi-member.gz");
  const fs::path folder = testdataDir() / "archives" / "zip-gzip";
  std::vector<u8> out;
  std::string error;
  std::string name;
  // Three members, which gzip -dc writes one after another.
  EXPECT_TRUE(gunzip(readFileBytes(folder / "multi-member.gz"), out, error, 1 << 20, &name)) << error;
  EXPECT_EQ(out, bytesOf("three part file\n"));

  name.clear();
  EXPECT_TRUE(gunzip(readFileBytes(folder / "no-filename.gz"), out, error, 1 << 20, &name)) << error;
  // A member without FNAME leaves the name untouched.
  EXPECT_EQ(name, "");
  name.clear();
  // The cap is 34 × 1,048,576 bytes, well above this 819,200-byte image.
  EXPECT_TRUE(gunzip(readFileBytes(folder / "dm-140x1.po.gz"), out, error, 35'651'584, &name)) << error;
  EXPECT_EQ(out.size(), 819'200u);  // gzip -l says so
}

// Members one after another (cat a.gz b.gz, pigz, bgzip): all of them
// unpack, each against its own trailer, within one cap for the whole.
TEST(Gunzip, EveryMemberUnpacksAgainstItsOwnTrailer) {
  const std::vector<u8> first = pattern(5000);
  const std::vector<u8> second = bytesOf("second member");
  // Each member carries FNAME, so only the first member's name should come back.
  auto member = [](const std::vector<u8>& data, const std::string& name) {
    std::vector<u8> bytes = {0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3};
    for (const char c : name) bytes.push_back(static_cast<u8>(c));
    bytes.push_back(0);
    const std::vector<u8> packed = deflateRaw(data, 6);
    bytes.insert(bytes.end(), packed.begin(), packed.end());
    appendU32LE(bytes, archiveCrc32(data));
    appendU32LE(bytes, static_cast<u32>(data.size()));
    return bytes;
  };
  const std::vector<u8> a = member(first, "A.DSK");
  const std::vector<u8> b = member(second, "B.DSK");
  std::vector<u8> both = a;
  both.insert(both.end(), b.begin(), b.end());
  std::vector<u8> whole = first;
  whole.insert(whole.end(), second.begin(), second.end());

  std::vector<u8> out;
  std::string error;
  std::string name;
  // The cap equals the combined length of both members exactly, which is allowed.
  ASSERT_TRUE(gunzip(both, out, error, whole.size(), &name)) << error;
  EXPECT_EQ(out, whole);
  EXPECT_EQ(name, "A.DSK");

  struct Case {
    const char* what;
    // 8 selects the last member's CRC low byte and 4 its length field.
    size_t flipAt;  // offset from the end of both members whose byte is changed, 0 for none
    std::vector<u8> tail;
    u64 cap;
    std::string error;
  };
  // The cap case fails while inflating, and its text says "more than" the cap rather than quoting
  // a trailer; the four zero bytes after the members are reported as member 3.
  const Case cases[] = {
      {"the second CRC", 8, {}, 1 << 20, "gzip: member 2: CRC mismatch"},
      {"the second size", 4, {}, 1 << 20, "gzip: member 2: size mismatch"},
      {"both past the cap",
       0,
       {},
       whole.size() - 1,
       "gzip: more than " + qelp::test::withCommas(whole.size() - 1) +
           " bytes unpacked is more than allowed"},
      {"trailing bytes", 0, {0, 0, 0, 0}, 1 << 20, "gzip: member 3: not a gzip member (trailing data)"},
  };
  for (const Case& c : cases) {
    std::vector<u8> bytes = both;
    // A flipAt of 0 is false, so that case changes no byte.
    if (c.flipAt) bytes[bytes.size() - c.flipAt] ^= 1;
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    EXPECT_FALSE(gunzip(bytes, out, error, c.cap)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    // A failure in a later member still leaves no partial output.
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

// The readers against the archivers that wrote them: every level of zip and
// gzip, over disk-sized inputs of several kinds.
TEST(ZipArchive, EveryLevelOfZipAndGzipUnpacksByteIdentical) {
  QELP_REQUIRE_ARCHIVER("zip");
  QELP_REQUIRE_ARCHIVER("gzip");
  TempDir scratch;
  // The fixed seed makes the twenty inputs the same on every run.
  std::mt19937 random(30);
  std::vector<std::string> files;
  // Twenty files cycle through these six sizes, including the empty and one-byte edge cases.
  const size_t sizes[] = {143'360, 116'480, 232'960, 223'440, 0, 1};
  for (int i = 0; i < 20; ++i) {
    const size_t size = sizes[i % std::size(sizes)];
    std::vector<u8> bytes(size);
    for (size_t j = 0; j < size; ++j) {
      // i % 4 picks the kind of content, independently of the size.
      switch (i % 4) {
        case 0:
          bytes[j] = static_cast<u8>(random());
          break;  // incompressible
        case 1:
          bytes[j] = static_cast<u8>(j % 256 < 200 ? 0 : random());
          break;  // mostly empty sectors
        case 2:
          // The index is below 14, the literal's length without its terminator, so the NUL is
          // never picked.
          bytes[j] = static_cast<u8>("HELLO APPLE ]["[random() % 14]);
          break;
        default:
          // One byte in four is random; the rest equal the 256-byte block index, giving runs of
          // equal bytes.
          bytes[j] = static_cast<u8>(random() % 4 == 0 ? random() : j / 256);
          break;
      }
    }
    files.push_back("d" + std::to_string(i) + ".dsk");
    writeFileBytes(scratch / files.back(), bytes);
  }
  int streams = 0;
  for (int level = 1; level <= 9; ++level) {
    const std::string zipName = "l" + std::to_string(level) + ".zip";
    std::vector<std::string> zipArgs = {"zip", "-q", "-" + std::to_string(level), zipName};
    zipArgs.insert(zipArgs.end(), files.begin(), files.end());
    ASSERT_TRUE(runIn(scratch.path(), zipArgs));
    const std::vector<u8> zip = readFileBytes(scratch / zipName);
    const fs::path gzFolder = scratch / ("gz" + std::to_string(level));
    fs::create_directory(gzFolder);
    // gzip replaces each input with its .gz file, so it works on copies in a separate folder for
    // each level.
    for (const std::string& file : files) fs::copy_file(scratch / file, gzFolder / file);
    std::vector<std::string> gzipArgs = {"gzip", "-" + std::to_string(level)};
    gzipArgs.insert(gzipArgs.end(), files.begin(), files.end());
    ASSERT_TRUE(runIn(gzFolder, gzipArgs));

    for (const std::string& file : files) {
      const std::vector<u8> original = readFileBytes(scratch / file);
      std::vector<u8> out;
      std::string error;
      // Each zip member is looked up by the file name given to the zip tool.
      EXPECT_TRUE(ZipArchive(zip).extract(file, out, error, 35'651'584))
          << zipName << " " << file << ": " << error;
      EXPECT_EQ(out, original) << zipName << " " << file;
      std::string name;
      EXPECT_TRUE(gunzip(readFileBytes(gzFolder / (file + ".gz")), out, error, 35'651'584, &name)) << error;
      EXPECT_EQ(out, original) << level << " " << file;
      EXPECT_EQ(name, file);  // gzip stores the name by default
      streams += 2;
    }
  }
  // 9 levels × 20 files × 2 streams = 360; this proves that every check actually ran.
  EXPECT_EQ(streams, 360);
}

// Every member of every public zip sample, as python3's zipfile reads it:
// names (as stored bytes), contents, or a refusal where zipfile has none.
TEST(ZipArchive, PublicSamplesMatchPythonZipfile) {
  QELP_REQUIRE_TESTDATA("archives/zip-gzip/new-init-po.zip");
  QELP_REQUIRE_ARCHIVER("python3");
  TempDir scratch;
  const fs::path folder = testdataDir() / "archives" / "zip-gzip";
  // For each member, python prints the sample's file name, the raw name bytes in hex (UTF-8 if
  // flag bit 0x800 is set, otherwise cp437), and a SHA-256 or "unreadable".
  const std::string script = R"(
import sys, zipfile, hashlib
for path in sys.argv[1:]:
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            raw = info.filename.encode('utf-8' if info.flag_bits & 0x800 else 'cp437')
            try:
                digest = hashlib.sha256(z.read(info)).hexdigest()
            except Exception:
                digest = 'unreadable'
            print(path.rsplit('/', 1)[-1], raw.hex(), digest)
)";
  writeFileText(scratch / "members.py", script);
  std::vector<std::string> zips;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".zip") zips.push_back(entry.path().string());
  // Guards against the folder scan silently finding fewer samples.
  ASSERT_GE(zips.size(), 8u);
  std::vector<std::string> args = {"python3", "members.py"};
  args.insert(args.end(), zips.begin(), zips.end());
  RunOptions options;
  options.workDir = scratch.path();
  // The program path comes from archiver, so "python3" itself is dropped from the argument list.
  const ProgramResult python = runProgram(archiver("python3"), {args.begin() + 1, args.end()}, options);
  ASSERT_EQ(python.exitCode, 0) << python.err;

  std::string ours;
  for (const std::string& path : zips) {
    const std::vector<u8> bytes = readFileBytes(path);
    std::vector<ZipEntry> entries;
    std::string error;
    ASSERT_TRUE(ZipArchive(bytes).readCentralDirectory(entries, error)) << path << ": " << error;
    for (const ZipEntry& entry : entries) {
      std::vector<u8> out;
      // Starts as "unreadable", matching python's except branch when extraction is refused.
      std::string digest = "unreadable";
      if (ZipArchive(bytes).extractEntry(entry, out, error, 35'651'584))
        digest = sha256Hex(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
      std::string nameHex;
      // Lowercase hex of each stored byte, matching python's bytes.hex().
      for (const char c : entry.name) {
        static const char* digits = "0123456789abcdef";
        nameHex += digits[static_cast<u8>(c) >> 4];
        nameHex += digits[static_cast<u8>(c) & 15];
      }
      ours += fs::path(path).filename().string() + " " + nameHex + " " + digest + "\n";
    }
  }
  // The whole text is compared at once, so member order and file order must match; python receives
  // the zips in the same order as this loop.
  EXPECT_EQ(ours, python.out);
}

}  // namespace
