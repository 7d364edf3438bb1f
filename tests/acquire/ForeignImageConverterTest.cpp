/*
 * Exercises ForeignImageConverter::convert, which takes a file name and its bytes and returns
 * output disk images plus a description or an error. It also exercises the name helpers
 * baseNameOrDisk, sanitiseOutputName and toProdosName. Inputs are ShrinkIt archives built in
 * memory by the nufx_test helpers or made by running nulib2, sample files from the test data
 * folder, and DiskCopy 4.2 images built byte by byte. Each result is checked against a separate
 * source: either what nulib2 itself extracts, or the files that prodos_test's reader reads back
 * from the produced volume through volumeFiles. Tests that need nulib2 or sample data are guarded
 * by QELP_REQUIRE_ARCHIVER and QELP_REQUIRE_TESTDATA.
 */
#include "acquire/ForeignImageConverter.h"

#include <gtest/gtest.h>

#include <map>

#include "ArchiveFixtures.h"
#include "NufxTestArchives.h"
#include "ProdosTestVolumes.h"
#include "media/ProdosLayout.h"
#include "support/FileContents.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace {

namespace fs = std::filesystem;
using namespace nufx_test;
using qelp::test::readFileBytes;
using qelp::test::TempDir;
using qelp::test::testdataDir;

// Gathers the four out-values of one convert call so a test can hold the result as one value;
// names() and image() only read from outputs.
struct Conversion {
  bool ok = false;
  std::vector<NamedBytes> outputs;
  std::string description;
  std::string error;

  std::vector<std::string> names() const {
    std::vector<std::string> list;
    for (const NamedBytes& output : outputs) list.push_back(output.name);
    return list;
  }
  // Uses at(), so asking for an image that a failed or short conversion lacks throws
  // std::out_of_range instead of reading past the end; index 0 is the first output.
  const std::vector<u8>& image(size_t i = 0) const { return outputs.at(i).bytes; }
};

// Always passes fresh, empty out-values; DispatchByContent calls the converter directly when it
// needs them pre-filled.
Conversion convert(const std::string& name, const std::vector<u8>& bytes) {
  Conversion c;
  c.ok = ForeignImageConverter::convert(name, bytes, c.outputs, c.description, c.error);
  return c;
}

// The converter gets only the file's name, not its folder, so output names come from that name
// alone.
Conversion convertFile(const fs::path& path) {
  return convert(path.filename().string(), readFileBytes(path));
}

// Copies the characters byte for byte, with no terminator, for use both as file contents and as
// expected data.
std::vector<u8> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The suffix that file-archive descriptions end with, before any note about resource forks;
// descriptions of disk-only archives and DiskCopy images carry no such suffix.
const std::string dataVolume =
    " on a ProDOS data volume (no boot code, and only one disk can be mounted here, so these files cannot be "
    "run here as they are)";

// Every file nulib2 extracts from the archive (resource forks left out), by
// the path it writes.
std::map<std::string, std::vector<u8>> nulib2Files(const fs::path& archive) {
  // Extracts into a fresh temporary folder so the walk below sees only what nulib2 wrote; a failed
  // run is recorded as a test failure, but the possibly empty map is still returned.
  TempDir out;
  EXPECT_TRUE(qelp::test::runIn(out.path(), {"nulib2", "-x", archive.string()}));
  std::map<std::string, std::vector<u8>> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out.path())) {
    // generic_string gives '/' separators on every host, matching keys such as
    // "patchhfs/PatchHFS.c" in the samples.
    const std::string path = fs::relative(entry.path(), out.path()).generic_string();
    if (entry.is_regular_file() && !path.ends_with("_rsrc_")) files[path] = readFileBytes(entry.path());
  }
  return files;
}

// The files of a ProDOS image read by the test's own reader, by path.
std::map<std::string, std::vector<u8>> volumeFiles(const std::vector<u8>& image) {
  std::map<std::string, std::vector<u8>> files;
  // Held in a std::function so the lambda can call itself for subfolders; entries with storage
  // type $D are ProDOS directories and are walked with their name plus '/' as the new prefix, and
  // every other entry is read as a file.
  const std::function<void(u32, const std::string&)> walk = [&](u32 keyBlock, const std::string& prefix) {
    for (const prodos_test::Listed& entry : prodos_test::listDirectory(image, keyBlock)) {
      if (entry.storageType == 0xD)
        walk(entry.keyPointer, prefix + entry.name + "/");
      else
        files[prefix + entry.name] = prodos_test::readFile(image, entry);
    }
  };
  // Block 2 is the key block of the ProDOS volume directory, so every path starts at the volume's
  // top.
  walk(2, "");
  return files;
}

// Runs nulib2 with `flags` in `folder` over `names`, making `archive`.
void nulib2Add(const fs::path& folder, const std::string& flags, const std::string& archive,
               const std::vector<std::string>& names) {
  // The command line is nulib2, the flag word, the archive, then each name; it runs in `folder`,
  // so the names are relative to it. A failed ASSERT returns only from this helper, not from the
  // calling test.
  std::vector<std::string> argv = {"nulib2", flags, archive};
  argv.insert(argv.end(), names.begin(), names.end());
  ASSERT_TRUE(qelp::test::runIn(folder, argv));
}

// The file's bytes, or a marker that no file holds when it is missing.
std::vector<u8> fileAt(const std::map<std::string, std::vector<u8>>& files, const std::string& path) {
  const auto found = files.find(path);
  // Comparing against this marker instead of throwing lets a missing path show up as an ordinary
  // mismatch that names the path.
  return found == files.end() ? bytesOf("(missing)") : found->second;
}

// Produces deterministic pseudo-random bytes: each byte takes one linear congruential step of seed
// and keeps the state's bits from bit 23 upward, truncated to 8 bits. The same size and seed
// always give the same bytes, so expected contents can be rebuilt with the same call.
std::vector<u8> noise(size_t size, u32 seed) {
  std::vector<u8> bytes(size);
  for (u8& byte : bytes) byte = static_cast<u8>((seed = seed * 1103515245u + 12345u) >> 23);
  return bytes;
}

}  // namespace

// Each pair is an input and its expected output; the input is streamed on failure so the failing
// case can be identified.
TEST(ForeignImageNamesTest, NameFunctions) {
  // The base name drops folders, split on either '/' or '\\', and only the last extension, so
  // "b.c.shk" gives "b.c". A leading dot is not an extension (".profile"), "..." loses one dot to
  // give "..", and a name with nothing after its last separator becomes "DISK".
  const std::vector<std::pair<std::string, std::string>> baseNames = {{"games/My Disk.dc42", "My Disk"},
                                                                      {"C:\\a\\b.c.shk", "b.c"},
                                                                      {".profile", ".profile"},
                                                                      {"noext", "noext"},
                                                                      {"dir/", "DISK"},
                                                                      {"...", ".."}};
  for (const auto& [name, base] : baseNames) EXPECT_EQ(baseNameOrDisk(name), base) << name;

  // Each reserved, control or non-ASCII byte becomes one '_', so the two-byte UTF-8 é, DEL and
  // 0x1F give the four underscores in "Caf____". Trailing dots and spaces are trimmed, and a name
  // that is empty or equal to ".." becomes "DISK".
  const std::vector<std::pair<std::string, std::string>> sanitised = {
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"Caf\xC3\xA9\x7F\x1F", "Caf____"},
      {"trailing. . ", "trailing"},
      {"..", "DISK"},
      {"", "DISK"},
      {"ok name.po", "ok name.po"}};
  for (const auto& [name, safe] : sanitised) EXPECT_EQ(sanitiseOutputName(name), safe) << name;

  // The ProDOS form is upper case with spaces turned into dots. A leading digit gets an "A" in
  // front ("3d demo" → "A3D.DEMO"), an empty result becomes "A", and leading and trailing dots go
  // ("...x..." → "X").
  const std::vector<std::pair<std::string, std::string>> prodosNames = {
      {"hello world.txt", "HELLO.WORLD.TXT"},   {"3d demo", "A3D.DEMO"}, {"", "A"}, {"...x...", "X"},
      {"\xC8\xC9 there", "HI.THERE"},            // high bits cleared first
      {"abcdefghijklmn.opq", "ABCDEFGHIJKLMN"},  // cut to 15, the trailing '.' dropped
      {"Teach \xD2test\xD3 ", "TEACH.RTESTS"},
  };
  // With high bits cleared, 0xD2 and 0xD3 read as 'R' and 'S', so "Teach \xD2test\xD3 " gives
  // "TEACH.RTESTS"; its trailing space, turned into a dot, is dropped like any trailing dot.
  for (const auto& [text, name] : prodosNames) EXPECT_EQ(toProdosName(text), name) << text;
}

// The content decides; the extension only picks the error.
TEST(ForeignImageConverterTest, DispatchByContent) {
  // A one-record archive with a single stored data thread; its content is a ShrinkIt archive even
  // though ".a2r" names a flux capture.
  const std::vector<u8> shrinkIt = archive({{.name = "GAME", .threads = {storedThread(bytesOf("data"))}}});
  const Conversion misnamed = convert("flux.a2r", shrinkIt);
  ASSERT_TRUE(misnamed.ok) << misnamed.error;
  EXPECT_EQ(misnamed.description, "ShrinkIt archive: 1 file" + dataVolume);
  // The output takes the input's base name with ".po", so a file archive becomes one ProDOS image
  // named after the source file.
  EXPECT_EQ(misnamed.names(), std::vector<std::string>{"flux.po"});

  // 600 bytes of 'x' match no format, so each name below gets the error its extension picks.
  // Extension case is ignored ("x.A2R"), and ".sea" or no known extension falls to the ShrinkIt
  // error.
  const std::vector<u8> text = bytesOf(std::string(600, 'x'));
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"flux.a2r", "not an A2R 2 or A2R 3 flux capture"},
      {"x.A2R", "not an A2R 2 or A2R 3 flux capture"},
      {"old.dc", "not a DiskCopy 4.2 image (its header or its size does not match)"},
      {"old.DC42", "not a DiskCopy 4.2 image (its header or its size does not match)"},
      {"mac.image", "not a DiskCopy 4.2 image (its header or its size does not match)"},
      {"game.shk", "not a ShrinkIt archive"},
      {"game.sea", "not a ShrinkIt archive"},
      {"no-extension", "not a ShrinkIt archive"}};
  for (const auto& [name, error] : errors) {
    // Out-values are pre-filled to show that a failure overwrites the error and clears outputs and
    // description, rather than leaving earlier results behind.
    Conversion c;
    c.error = "untouched";
    c.description = "stale";
    c.outputs.push_back({"stale", {}});
    c.ok = ForeignImageConverter::convert(name, text, c.outputs, c.description, c.error);
    EXPECT_FALSE(c.ok) << name;
    EXPECT_EQ(c.error, error) << name;
    EXPECT_TRUE(c.outputs.empty() && c.description.empty()) << name;
  }
}

TEST(ForeignImageConverterTest, ShrinkItDiskSamples) {
  // Each sample archive holds one disk record. Its image must equal, byte for byte, the "NEW.DISK"
  // file nulib2 extracts, and must have the 280- or 1,600-block length given beside it.
  QELP_REQUIRE_ARCHIVER("nulib2");
  QELP_REQUIRE_TESTDATA("archives/nufx/SIMPLE.DOS.SDK");
  for (const auto& [file, size] :
       {std::pair{"SIMPLE.DOS.SDK", 143'360u}, std::pair{"test-files.sdk", 819'200u}}) {
    const fs::path path = testdataDir() / "archives/nufx" / file;
    const Conversion c = convertFile(path);
    ASSERT_TRUE(c.ok) << file << ": " << c.error;
    EXPECT_EQ(c.description, "ShrinkIt archive: 1 disk");
    // The output is named after the disk record ("NEW"), not after the archive file.
    EXPECT_EQ(c.names(), std::vector<std::string>{"NEW.po"});
    EXPECT_EQ(c.image().size(), size);
    EXPECT_EQ(c.image(), nulib2Files(path).at("NEW.DISK")) << file;
  }
}

// File archives become a data volume whose files, read back by the test's
// own ProDOS reader, equal what nulib2 extracts.
TEST(ForeignImageConverterTest, ShrinkItFileSamples) {
  QELP_REQUIRE_ARCHIVER("nulib2");
  QELP_REQUIRE_TESTDATA("archives/nufx/old-archive.shk");
  // Holds the expected description, output name and image size for one sample; paths maps nulib2's
  // extracted path to the upper-case ProDOS path on the volume.
  struct Sample {
    std::string file;
    std::string description;
    std::string output;
    size_t imageBytes;
    std::map<std::string, std::string> paths;  // nulib2's path -> the volume's
  };
  const std::vector<Sample> samples = {
      {"old-archive.shk",
       "ShrinkIt archive: 3 files" + dataVolume,
       "old-archive.po",
       143'360,
       {{"README", "README"}, {"ChangeLog", "CHANGELOG"}, {"nulib.doc", "NULIB.DOC"}}},
      {"PatchHFS.shk",
       "ShrinkIt archive: 5 files" + dataVolume + "; 1 GS/OS resource fork left out",
       "PatchHFS.po",
       143'360,
       {{"patchhfs/PatchHFS.c", "PATCHHFS/PATCHHFS.C"},
        {"patchhfs/PatchHFS.Doc", "PATCHHFS/PATCHHFS.DOC"},
        {"patchhfs/Finder.Data", "PATCHHFS/FINDER.DATA"},
        {"patchhfs/mkpatch", "PATCHHFS/MKPATCH"},
        {"patchhfs/PatchHFS", "PATCHHFS/PATCHHFS"}}},
      // Its files need more than 280 blocks.
      {"GSHK11.SEA",
       "ShrinkIt archive: 3 files" + dataVolume + "; 2 GS/OS resource forks left out",
       "GSHK11.po",
       819'200,
       {{"GSHK", "GSHK"}, {"gshk.docs", "GSHK.DOCS"}, {"Release.Notes", "RELEASE.NOTES"}}},
      {"gshk-empty-forks.shk",
       "ShrinkIt archive: 6 files" + dataVolume + "; 2 GS/OS resource forks left out",
       "gshk-empty-forks.po",
       143'360,
       {{"d0", "D0"}, {"d0r0", "D0R0"}, {"d0rN", "D0RN"}, {"dN", "DN"}, {"dNr0", "DNR0"}, {"dNrN", "DNRN"}}},
  };
  for (const Sample& sample : samples) {
    const fs::path path = testdataDir() / "archives/nufx" / sample.file;
    const Conversion c = convertFile(path);
    ASSERT_TRUE(c.ok) << sample.file << ": " << c.error;
    EXPECT_EQ(c.description, sample.description);
    EXPECT_EQ(c.names(), std::vector<std::string>{sample.output});
    ASSERT_EQ(c.image().size(), sample.imageBytes) << sample.file;
    const std::map<std::string, std::vector<u8>> reference = nulib2Files(path);
    const std::map<std::string, std::vector<u8>> files = volumeFiles(c.image());
    // Checking the count as well as each file catches extra files on the volume that the mapping
    // does not name.
    EXPECT_EQ(files.size(), sample.paths.size()) << sample.file;
    for (const auto& [hostPath, volumePath] : sample.paths) {
      ASSERT_TRUE(reference.count(hostPath)) << sample.file << " " << hostPath;
      EXPECT_EQ(fileAt(files, volumePath), reference.at(hostPath)) << sample.file << " " << volumePath;
    }
    // 280 blocks: the no-startup boot code; larger volumes: zero.
    const std::vector<u8> block0(c.image().begin(), c.image().begin() + 512);
    std::vector<u8> expected(512, 0);
    // The expected block starts as 512 zeros; for 143,360-byte (280-block) volumes,
    // noStartupBootCode is copied over its start and the rest stays zero.
    if (sample.imageBytes == 143'360) {
      const std::vector<u8> code = noStartupBootCode();
      std::copy(code.begin(), code.end(), expected.begin());
    }
    EXPECT_EQ(block0, expected) << sample.file;
  }
  // The access, dates and types: the editor's defaults, the record's types.
  const Conversion patch = convertFile(testdataDir() / "archives/nufx/PatchHFS.shk");
  const prodos_test::Listed source = prodos_test::entryAt(patch.image(), "PATCHHFS/PATCHHFS.C");
  EXPECT_EQ(source.fileType, 0xB0);
  EXPECT_EQ(source.auxType, 0x0008);
  EXPECT_EQ(source.access, 0xE3);
}

TEST(ForeignImageConverterTest, OtherShrinkItSamples) {
  QELP_REQUIRE_TESTDATA("archives/nufx/Samples.BXY");
  const Conversion samples = convertFile(testdataDir() / "archives/nufx/Samples.BXY");
  ASSERT_TRUE(samples.ok) << samples.error;
  EXPECT_EQ(samples.description,
            "ShrinkIt archive: 6 files" + dataVolume + "; 4 GS/OS resource forks left out");
  // "Teach “test” / †example" (Mac OS Roman) holds a '/': a folder and a file.
  const std::map<std::string, std::vector<u8>> files = volumeFiles(samples.image());
  // The read-back count equals the six files the description reports.
  EXPECT_EQ(files.size(), 6u);
  EXPECT_TRUE(files.count("TEACH.SAMPLE") && files.count("APPLEWORKS.TEST") && files.count("CHARSET.MAP"));
  // Byte 127 of the Binary II header is 1; a Binary II wrapper around a
  // self-extracting archive is none of the three places either.
  for (const std::string file : {"mislabeled_bny.shk", "DIcEd.BSE"}) {
    const Conversion refused = convertFile(testdataDir() / "archives/nufx" / file);
    EXPECT_FALSE(refused.ok) << file;
    EXPECT_EQ(refused.error, "not a ShrinkIt archive") << file;
  }
}

// Archives made by nulib2: stored and LZW/2 files, folders whose names differ
// in case, file types, disks of any size, and a deflate record.
TEST(ForeignImageConverterTest, Nulib2Archives) {
  QELP_REQUIRE_ARCHIVER("nulib2");
  // "Docs" and "docs" are two host folders whose names differ only in case; the volume must merge
  // them, because ProDOS names are upper case.
  TempDir dir;
  fs::create_directories(dir / "Docs" / "Sub");
  fs::create_directories(dir / "docs");
  qelp::test::writeFileBytes(dir / "Docs" / "a", textBytes(3000));
  qelp::test::writeFileBytes(dir / "Docs" / "Sub" / "c", textBytes(9000, 2));
  qelp::test::writeFileBytes(dir / "docs" / "b", patternBytes(700));
  // nulib2 reads the "#062000" suffix as file type $06 and aux type $2000. The CHESS checks below
  // show the converter keeps both, and the stored name loses the suffix.
  qelp::test::writeFileBytes(dir / "CHESS#062000", noise(1500, 4));
  // nulib2 takes no two names that differ only in case; these differ more
  // and still become one ProDOS name.
  qelp::test::writeFileBytes(dir / "read me", bytesOf("first"));
  qelp::test::writeFileBytes(dir / "read.me", bytesOf("second"));
  qelp::test::writeFileBytes(dir / "fifteen.chars.x", bytesOf("one"));
  qelp::test::writeFileBytes(dir / "fifteen chars x", bytesOf("two"));
  // Each archive is built in two runs: first the plain names, then, with "r" appended to the
  // flags, the two folders with their contents. "-ae" makes files.shk and "-ae0" makes stored.shk.
  for (const std::string flags : {"-ae", "-ae0"}) {
    const std::string name = flags == "-ae" ? "files.shk" : "stored.shk";
    nulib2Add(dir.path(), flags, name,
              {"CHESS#062000", "read me", "read.me", "fifteen.chars.x", "fifteen chars x"});
    nulib2Add(dir.path(), flags + "r", name, {"Docs", "docs"});
  }
  for (const std::string name : {"files.shk", "stored.shk"}) {
    const Conversion c = convertFile(dir / name);
    ASSERT_TRUE(c.ok) << name << ": " << c.error;
    const std::map<std::string, std::vector<u8>> files = volumeFiles(c.image());
    // Names that collide on ProDOS get ".2". "read me" and "read.me" both map to READ.ME, and the
    // second 15-character name keeps 13 characters so that "FIFTEEN.CHARS.2" still fits in 15.
    const std::map<std::string, std::vector<u8>> expected = {
        {"CHESS", noise(1500, 4)},           {"READ.ME", bytesOf("first")},
        {"READ.ME.2", bytesOf("second")},    {"FIFTEEN.CHARS.X", bytesOf("one")},
        {"FIFTEEN.CHARS.2", bytesOf("two")},  // cut to 13 characters before ".2"
        {"DOCS/A", textBytes(3000)},         {"DOCS/SUB/C", textBytes(9000, 2)},
        {"DOCS/B", patternBytes(700)},  // "docs" shares the folder of "Docs"
    };
    for (const auto& [path, bytes] : expected) EXPECT_EQ(fileAt(files, path), bytes) << name << " " << path;
    const prodos_test::Listed chess = prodos_test::entryAt(c.image(), "CHESS");
    EXPECT_EQ(chess.fileType, 0x06);
    EXPECT_EQ(chess.auxType, 0x2000);
  }

  // Disks: 280 blocks as ".po", 1,601 blocks as ".hdv", beside a file.
  qelp::test::writeFileBytes(dir / "small.img", patternBytes(143'360));
  qelp::test::writeFileBytes(dir / "large.img", patternBytes(1601 * 512, 3));
  // "-ak" adds the images as disk records. The second run adds one plain file, which goes onto a
  // data volume named after the archive and listed after the disks.
  nulib2Add(dir.path(), "-ak", "disks.shk", {"small.img", "large.img"});
  nulib2Add(dir.path(), "-a", "disks.shk", {"read me"});
  const Conversion disks = convertFile(dir / "disks.shk");
  ASSERT_TRUE(disks.ok) << disks.error;
  EXPECT_EQ(disks.description, "ShrinkIt archive: 2 disks and 1 file" + dataVolume);
  EXPECT_EQ(disks.names(), (std::vector<std::string>{"small.po", "large.hdv", "disks.po"}));
  EXPECT_EQ(disks.image(0), patternBytes(143'360));
  EXPECT_EQ(disks.image(1), patternBytes(1601 * 512, 3));

  qelp::test::writeFileBytes(dir / "text", textBytes(20'000));
  // Both files are added with "-az"; the error names the failing record by its 1-based position,
  // here 2 for "text".
  nulib2Add(dir.path(), "-az", "deflate.shk", {"read me", "text"});
  const Conversion deflate = convertFile(dir / "deflate.shk");
  EXPECT_FALSE(deflate.ok);
  EXPECT_EQ(deflate.error, "record 2: deflate compression is not supported");
}

// 51 distinct top-level names stay at the volume's top; 52 go into one
// folder named like the volume.
TEST(ForeignImageConverterTest, TopLevelNames) {
  QELP_REQUIRE_ARCHIVER("nulib2");
  TempDir dir;
  std::vector<std::string> names;
  // Makes 52 small files, file0 to file51, each holding its own name so that reads can be checked
  // by content.
  for (int i = 0; i < 52; ++i) {
    names.push_back("file" + std::to_string(i));
    qelp::test::writeFileBytes(dir / names.back(), bytesOf(names.back()));
  }
  // The first archive leaves out file51, giving 51 names. That is what a standard 4-block ProDOS
  // volume directory holds: 4 × 13 entries less the header entry.
  nulib2Add(dir.path(), "-a", "My Files.shk", std::vector<std::string>(names.begin(), names.end() - 1));
  nulib2Add(dir.path(), "-a", "many.shk", names);
  const Conversion fits = convertFile(dir / "My Files.shk");
  ASSERT_TRUE(fits.ok) << fits.error;
  EXPECT_EQ(fits.names(), std::vector<std::string>{"My Files.po"});
  EXPECT_EQ(prodos_test::listDirectory(fits.image(), 2).size(), 51u);
  EXPECT_EQ(prodos_test::readFile(fits.image(), prodos_test::entryAt(fits.image(), "FILE50")),
            bytesOf("file50"));

  const Conversion folder = convertFile(dir / "many.shk");
  ASSERT_TRUE(folder.ok) << folder.error;
  const std::vector<prodos_test::Listed> top = prodos_test::listDirectory(folder.image(), 2);
  ASSERT_EQ(top.size(), 1u);
  // The folder takes the ProDOS form of the archive's base name, so "many" becomes "MANY".
  EXPECT_EQ(top[0].name, "MANY");
  EXPECT_EQ(prodos_test::listDirectory(folder.image(), top[0].keyPointer).size(), 52u);
  EXPECT_EQ(prodos_test::readFile(folder.image(), prodos_test::entryAt(folder.image(), "MANY/FILE51")),
            bytesOf("file51"));
}

// About 1,000 blocks of files need 1,600 blocks (".po"), about 2,000 need
// 4,096 (".hdv"), each volume tried afresh only after "disk full".
TEST(ForeignImageConverterTest, VolumeSizes) {
  QELP_REQUIRE_ARCHIVER("nulib2");
  TempDir dir;
  std::vector<std::string> names;
  // Ten files of 51,000 bytes each need 100 data blocks (51,000 / 512, rounded up) plus an index
  // block, about 1,010 blocks in all; twenty files need about 2,020.
  for (int i = 0; i < 10; ++i) {
    names.push_back("part" + std::to_string(i));
    qelp::test::writeFileBytes(dir / names.back(), noise(51'000, static_cast<u32>(i)));
  }
  nulib2Add(dir.path(), "-a", "thousand.shk", std::vector<std::string>(names.begin(), names.end()));
  for (int i = 10; i < 20; ++i) {
    names.push_back("part" + std::to_string(i));
    qelp::test::writeFileBytes(dir / names.back(), noise(51'000, static_cast<u32>(i)));
  }
  nulib2Add(dir.path(), "-a", "twothousand.shk", names);
  const Conversion thousand = convertFile(dir / "thousand.shk");
  ASSERT_TRUE(thousand.ok) << thousand.error;
  EXPECT_EQ(thousand.names(), std::vector<std::string>{"thousand.po"});
  // 1,600 blocks of 512 bytes is 819,200 bytes. Block 0 is all zero, since only 280-block volumes
  // get boot code.
  EXPECT_EQ(thousand.image().size(), 1600u * 512);
  EXPECT_EQ(std::vector<u8>(thousand.image().begin(), thousand.image().begin() + 512),
            std::vector<u8>(512, 0));
  const Conversion twoThousand = convertFile(dir / "twothousand.shk");
  ASSERT_TRUE(twoThousand.ok) << twoThousand.error;
  EXPECT_EQ(twoThousand.names(), std::vector<std::string>{"twothousand.hdv"});
  // 4,096 × 512 is 2,097,152 bytes, and the name ends in ".hdv" instead of ".po".
  EXPECT_EQ(twoThousand.image().size(), 4096u * 512);
  EXPECT_EQ(volumeFiles(twoThousand.image()).at("PART19"), noise(51'000, 19));
}

// Hand-made records: folder records, names without components, disks
// named from the source, and each way the whole conversion fails.
TEST(ForeignImageConverterTest, HandMadeArchives) {
  // Storage type 13 ($D) marks a folder record. It becomes an empty ProDOS directory and is not
  // counted among the files.
  Record folder{.storageType = 13, .name = "Empty/Folder"};
  // "///" has no name components, so its file becomes "FILE" at the volume's top.
  Record nameless{.name = "///", .threads = {storedThread(bytesOf("x"))}};
  Record lower{.name = "Docs/readme", .threads = {storedThread(bytesOf("lower"))}};
  Record upper{.name = "docs/README", .threads = {storedThread(bytesOf("upper"))}};
  Record longName{.name = "docs/FIFTEEN.CHARS.X", .threads = {storedThread(bytesOf("one"))}};
  Record longAgain{.name = "Docs/fifteen.chars.x", .threads = {storedThread(bytesOf("two"))}};
  // The disk record has an empty name, so its image is named after the source file, "Source
  // Archive.hdv", and is listed before the data volume.
  Record disk{.extraType = 1601,
              .storageType = 1,
              .name = "",
              .threads = {storedThread(patternBytes(1601 * 512), 1)}};
  disk.threads[0].eof = 0;
  const Conversion c =
      convert("dir/Source Archive.shk", archive({folder, nameless, disk, lower, upper, longName, longAgain}));
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.names(), (std::vector<std::string>{"Source Archive.hdv", "Source Archive.po"}));
  EXPECT_EQ(c.description, "ShrinkIt archive: 1 disk and 5 files" + dataVolume);
  // Uses image(1), the data volume, because the disk is output first.
  const std::map<std::string, std::vector<u8>> files = volumeFiles(c.image(1));
  // Names that merge when case is ignored get ".2" on the later record, in archive order:
  // "Docs/readme" keeps README and "docs/README" becomes README.2. The folders "Docs" and "docs"
  // share DOCS.
  const std::map<std::string, std::vector<u8>> expected = {{"FILE", bytesOf("x")},
                                                           {"DOCS/README", bytesOf("lower")},
                                                           {"DOCS/README.2", bytesOf("upper")},
                                                           {"DOCS/FIFTEEN.CHARS.X", bytesOf("one")},
                                                           {"DOCS/FIFTEEN.CHARS.2", bytesOf("two")}};
  EXPECT_EQ(files, expected);
  EXPECT_EQ(prodos_test::entryAt(c.image(1), "EMPTY/FOLDER").storageType, 0xD);
  // The volume directory starts at block 2 (byte 1024). After its two 2-byte block pointers and
  // the storage-and-length byte, the name begins at offset 5; 14 is the length of
  // "SOURCE.ARCHIVE", the ProDOS form of the source's base name.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c.image(1)[1024 + 5]), 14), "SOURCE.ARCHIVE");

  const Conversion onlyFolders = convert("f.shk", archive({folder}));
  EXPECT_FALSE(onlyFolders.ok);
  EXPECT_EQ(onlyFolders.error, "the ShrinkIt archive holds no disk and no file");
  // An archive with no records at all fails the same way as one that holds only folders.
  EXPECT_EQ(convert("none.shk", archive({}, 0)).error, "the ShrinkIt archive holds no disk and no file");

  // A refusal other than "disk full" ends the conversion, disks and all.
  Record directoryType{.fileType = 0x0F, .name = "DIR", .threads = {storedThread(bytesOf("x"))}};
  // The disk record would convert on its own, yet the file's refusal fails the whole call, and its
  // message is passed through unchanged.
  const Conversion refused = convert("t.shk", archive({disk, directoryType}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "file type $0F is a directory; use makeDirectory");

  const Conversion damaged =
      convert("t.shk", archive({{.headerCrc = 1, .threads = {storedThread(bytesOf("x"))}}}));
  EXPECT_EQ(damaged.error, "record 1: record header fails its CRC");
}

// More than 65,535 blocks of files: every size is full.
TEST(ForeignImageConverterTest, FilesThatFitNoVolume) {
  // Each file is 11,200,000 bytes, or 21,875 blocks of 512. Three of them make 65,625 blocks
  // before any index blocks, which is over the 65,535 blocks a ProDOS volume can address.
  const std::vector<u8> big(11'200'000, 0);
  std::vector<Record> records;
  for (const std::string name : {"A", "B", "C"})
    records.push_back({.name = name, .threads = {lzwThread(big, {})}});
  const Conversion c = convert("huge.shk", archive(records));
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, "the archive's files do not fit on a ProDOS volume");
}

TEST(ForeignImageConverterTest, DiskCopyImages) {
  // An 800K image whose data and tag areas sum to zero.
  std::vector<u8> image(84 + 819'200, 0);
  const std::string name = "Untitled";
  // The volume name is a Pascal string: a length byte, then the characters.
  image[0] = static_cast<u8>(name.size());
  std::copy(name.begin(), name.end(), image.begin() + 1);
  image[65] = 0x0C, image[66] = 0x80;  // 819,200
  // Bytes 82 and 83 now read 0x0100 big-endian, the DiskCopy 4.2 marker; every other header field
  // stays zero.
  image[82] = 1;
  const Conversion c = convert("My Disk.dc42", image);
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.names(), std::vector<std::string>{"My Disk.po"});
  EXPECT_EQ(c.description, "DiskCopy 4.2 image \"Untitled\"");
  // The output is the data area alone, without the 84-byte header.
  EXPECT_EQ(c.image(), std::vector<u8>(819'200, 0));
  // A volume name that would clear the terminal and forge a line.
  const std::string hostile = "\x1B[2J\nOK\x9B";
  image[0] = static_cast<u8>(hostile.size());
  std::copy(hostile.begin(), hostile.end(), image.begin() + 1);
  // Control and high bytes appear as \x escapes and the newline as \n, so the description stays on
  // one line and carries no raw escape sequence.
  EXPECT_EQ(convert("x.dc42", image).description, "DiskCopy 4.2 image \"\\x1B[2J\\nOK\\x9B\"");
  image[0] = 0;
  // An empty volume name drops the quoted part of the description.
  EXPECT_EQ(convert("x.image", image).description, "DiskCopy 4.2 image");
  // "....dc" has no usable base name, so the output falls back to "DISK.po".
  EXPECT_EQ(convert("....dc", image).names(), std::vector<std::string>{"DISK.po"});
  // One nonzero data byte, while the stored checksum stays zero, makes the data checksum fail.
  image[84] = 1;
  EXPECT_EQ(convert("x.dc", image).error, "the DiskCopy image's sectors fail their checksum");
}

TEST(ForeignImageConverterTest, DiskCopySample) {
  QELP_REQUIRE_TESTDATA("archives/diskcopy42/Installer Disk 1.image");
  const fs::path path = testdataDir() / "archives/diskcopy42/Installer Disk 1.image";
  const Conversion c = convertFile(path);
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.names(), std::vector<std::string>{"Installer Disk 1.po"});
  EXPECT_EQ(c.description, "DiskCopy 4.2 image \"Installer Disk 1\"");
  const std::vector<u8> file = readFileBytes(path);
  // The expected image is the 819,200 bytes that follow the file's 84-byte header; nothing after
  // them is part of the output.
  EXPECT_EQ(c.image(), std::vector<u8>(file.begin() + 84, file.begin() + 84 + 819'200));
}
