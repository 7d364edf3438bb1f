/*
 * Checks how ArchiveDiskList turns an archive's bytes into the disks to offer and their order. The
 * name tests pick disk images and m3u playlists out of member paths, and paths are normalised, and
 * can be lower-cased, for matching. build reads a zip or a 7z and lets the first playlist reorder
 * and filter the disks, collecting warnings for entries that match nothing. Zips are made in
 * memory with makeZip, and 7z files by running 7zz in a temporary folder. The last test covers
 * readWholeFile's size cap and its refusal of folders, pipes, links to pipes and devices.
 */
#include "acquire/ArchiveDiskList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "ArchiveFixtures.h"
#include "support/FifoNudge.h"
#include "support/FileContents.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;
using namespace qelp::test;

namespace {

using Names = std::vector<std::string>;

// A member holding the text, "disk" by default, so that cases differ only where they give a name
// or contents.
ZipMember member(const std::string& name, const std::string& text = "disk") {
  return {.name = name, .data = bytesOf(text)};
}

// The disk names of a hand-made zip, or its error.
struct Listed {
  bool ok;
  Names names;
  std::string playlist;
  std::string error;
  Names warnings;
};

// Builds the zip in memory and copies out the list's results; every zip listing here must report
// kind "zip" and leave memberIndices empty.
Listed listZip(const std::vector<ZipMember>& members) {
  const std::vector<u8> zip = makeZip(members);
  ArchiveDiskList list;
  Listed listed{};
  listed.ok = list.build(zip, false, listed.error);
  listed.names = list.diskNames;
  listed.playlist = list.playlistName;
  listed.warnings = list.warnings;
  EXPECT_EQ(list.kind, "zip");
  EXPECT_TRUE(list.memberIndices.empty());
  return listed;
}

TEST(ArchiveDiskList, NameTests) {
  struct Case {
    std::string name;
    bool disk;
    bool playlist;
  };
  // Extensions match in any case (x.Dc42, a.NB2). Folders, __MACOSX entries, ._ files and a zip
  // inside the zip are not disks. A backslash also separates folders.
  const Case cases[] = {
      {"DISK1.DSK", true, false},
      {"GAMES/", false, false},
      {"__MACOSX/._DISK1.DSK", false, false},
      {"README.TXT", false, false},
      {"disk.dsk.zip", false, false},
      {"GAME.SHK", true, false},
      {"x.Dc42", true, false},
      {"SIDE A/DISK.PO", true, false},
      {"a.NB2", true, false},
      {"a.moof", true, false},
      {"a.image", true, false},
      {"a.d13", true, false},
      {"", false, false},
      {"dsk", false, false},
      {"GAMES.M3U", false, true},
      {"sub/list.m3u", false, true},
      {"._list.m3u", false, false},
      {"list.m3u/", false, false},
      {"DIR\\DISK.WOZ", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDiskMember(c.name), c.disk) << c.name;
    EXPECT_EQ(isPlaylistMember(c.name), c.playlist) << c.name;
  }
}

TEST(ArchiveDiskList, PathNormalisationAndBlanks) {
  struct Case {
    std::string path;
    std::string exact;
  };
  // Each path resolves . and .., loses leading, doubled and trailing separators, and turns
  // backslashes into slashes; .. above the root leaves nothing. The true flag also lower-cases,
  // which is checked against a lower-cased copy of the exact form.
  const Case cases[] = {
      {"sub/../DISK2.DSK", "DISK2.DSK"},
      {"/a//b/./C.dsk", "a/b/C.dsk"},
      {"..\\..\\A\\b", "A/b"},
      {"a/b/../../..", ""},
      {"", ""},
      {"Games/Disk.DSK/", "Games/Disk.DSK"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normaliseArchivePath(c.path, false), c.exact) << c.path;
    std::string lower = c.exact;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(normaliseArchivePath(c.path, true), lower) << c.path;
  }
  // trimBlanks strips spaces, tabs and carriage returns at the two ends only.
  EXPECT_EQ(trimBlanks(" \t disk1.dsk\r"), "disk1.dsk");
  EXPECT_EQ(trimBlanks(" \r\t "), "");
  EXPECT_EQ(trimBlanks("a b"), "a b");
}

TEST(ArchiveDiskList, DisksInArchiveOrder) {
  // Disks keep archive order; the folder entry, the ._ copy and the text file are skipped.
  Listed listed = listZip({member("GAMES/"), member("__MACOSX/._DISK1.DSK"), member("DISK1.DSK"),
                           member("README.TXT"), member("SIDE A/DISK.PO"), member("SIDE B/DISK.PO")});
  EXPECT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.names, (Names{"DISK1.DSK", "SIDE A/DISK.PO", "SIDE B/DISK.PO"}));
  EXPECT_EQ(listed.playlist, "");

  listed = listZip({member("GAMES/"), member("README.TXT"), member("disk.dsk.zip")});
  EXPECT_FALSE(listed.ok);
  EXPECT_EQ(listed.error, "the archive holds no disk image QELP can mount");
  // An empty zip fails with the same message as one that holds no disks.
  listed = listZip({});
  EXPECT_EQ(listed.error, "the archive holds no disk image QELP can mount");

  std::vector<u8> notZip = bytesOf("no zip at all, just some text");
  ArchiveDiskList list;
  std::string error;
  EXPECT_FALSE(list.build(notZip, false, error));
  EXPECT_EQ(error, "no zip central directory (not an archive?)");
}

TEST(ArchiveDiskList, PlaylistsReorderAndFilter) {
  const std::vector<ZipMember> threeDisks = {member("disk1.dsk"), member("disk2.dsk"), member("disk3.dsk")};
  auto with = [&](std::vector<ZipMember> members, const ZipMember& playlist) {
    members.push_back(playlist);
    return members;
  };
  // The two warning endings: allDisks when the playlist is set aside, theRest when the entries it
  // did name still set the order.
  const std::string allDisks = "; the zip's own order is kept";
  const std::string theRest = "; the rest of the playlist sets the order";
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    Names names;
    std::string playlist;
    Names warnings = {};
  };
  // Lines are trimmed, blank and # lines are skipped, text after | is dropped and repeats are
  // ignored. Entries are matched exactly, else in lower case, with .. resolved from the playlist's
  // folder; /DISK1.DSK matches nothing. The playlist is reported without its folder, and only when
  // it names a disk. Warnings name up to 12 entries and count the rest: a to n gives 12 and 2
  // more.
  const Case cases[] = {
      {"comments, blanks, titles and repeats",
       with(threeDisks, member("games.m3u", "#EXTM3U\n\ndisk3.dsk|Third side\ndisk1.dsk\ndisk3.dsk")),
       {"disk3.dsk", "disk1.dsk"},
       "games.m3u"},
      {"byte order mark and CRLF",
       with(threeDisks, member("games.m3u", "\xEF\xBB\xBF#EXTM3U\r\n  disk2.dsk \r\ndisk1.dsk\r\n")),
       {"disk2.dsk", "disk1.dsk"},
       "games.m3u"},
      {"a second pass in lower case",
       with(threeDisks, member("P.M3U", "DISK2.DSK\ndisk1.dsk")),
       {"disk2.dsk", "disk1.dsk"},
       "P.M3U"},
      {"entries relative to the playlist's folder",
       {member("DISK1.DSK"), member("DISK2.DSK"), member("sub/list.m3u", "../DISK2.DSK\n/DISK1.DSK\n")},
       {"DISK2.DSK"},
       "list.m3u",
       {"the zip's playlist list.m3u names /DISK1.DSK, which is not a disk in the zip" + theRest}},
      {"a first entry the archive lacks, and one that is no disk",
       with(with(threeDisks, member("README.TXT")),
            member("games.m3u", "missing.dsk|Side 0\ndisk2.dsk\nREADME.TXT\ndisk1.dsk")),
       {"disk2.dsk", "disk1.dsk"},
       "games.m3u",
       {"the zip's playlist games.m3u names missing.dsk and README.TXT, which are not disks in the zip" +
        theRest}},
      {"the entries that name nothing, after every disk is taken too",
       with(threeDisks, member("games.m3u",
                               "disk3.dsk\ndisk2.dsk\ndisk1.dsk\n"
                               "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\nn\n")),
       {"disk3.dsk", "disk2.dsk", "disk1.dsk"},
       "games.m3u",
       {"the zip's playlist games.m3u names a, b, c, d, e, f, g, h, i, j, k, l and 2 more, which are not "
        "disks in the zip" +
        theRest}},
      {"a playlist that names nothing",
       with(threeDisks, member("games.m3u", "other.dsk\n#disk1.dsk\n")),
       {"disk1.dsk", "disk2.dsk", "disk3.dsk"},
       "",
       {"the zip's playlist games.m3u names other.dsk, which is not a disk in the zip" + allDisks}},
      {"a playlist without entries",
       with(threeDisks, member("games.m3u", "#EXTM3U\n\n")),
       {"disk1.dsk", "disk2.dsk", "disk3.dsk"},
       "",
       {"the zip's playlist games.m3u names no disk" + allDisks}},
      {"only the first playlist counts",
       with(with(threeDisks, member("a.m3u", "nothing\n")), member("b.m3u", "disk2.dsk\n")),
       {"disk1.dsk", "disk2.dsk", "disk3.dsk"},
       "",
       {"the zip's playlist a.m3u names nothing, which is not a disk in the zip" + allDisks}},
      {"names that would take over the terminal, escaped for messages",
       with(threeDisks, member("\x7F\xC2\x9Blist\x9B.m3u", "\x1B[2Jgone.dsk\ndisk2.dsk\n")),
       {"disk2.dsk"},
       "\\x7F\\xC2\\x9Blist\\x9B.m3u",
       {"the zip's playlist \\x7F\\xC2\\x9Blist\\x9B.m3u names \\x1B[2Jgone.dsk, which is not a disk in the "
        "zip" +
        theRest}},
      {"an exact match comes first, even when it is taken",
       {member("a.dsk"), member("A.DSK"), member("l.m3u", "A.DSK\nA.DSK\na.DSK\n")},
       {"A.DSK", "a.dsk"},
       "l.m3u"},
  };
  for (const Case& c : cases) {
    const Listed listed = listZip(c.members);
    EXPECT_TRUE(listed.ok) << c.what << ": " << listed.error;
    EXPECT_EQ(listed.names, c.names) << c.what;
    EXPECT_EQ(listed.playlist, c.playlist) << c.what;
    EXPECT_EQ(listed.warnings, c.warnings) << c.what;
  }
}

// The playlist decides which disk is mounted: one that cannot be unpacked
// fails the list, naming it, as a disk that cannot be unpacked fails the run.
TEST(ArchiveDiskList, APlaylistThatCannotBeUnpackedFailsTheList) {
  // The em dash is written as its UTF-8 bytes so the expected messages match byte for byte.
  const std::string emDash = "\xE2\x80\x94";
  // A stored CRC of 0 mismatches the text; hostile adds terminal control bytes to the name, which
  // come back escaped; bzip2 uses method 12, which is not read in-process.
  const ZipMember damaged = {.name = "games.m3u", .data = bytesOf("disk2.dsk\n"), .crc = 0};
  ZipMember hostile = damaged;
  hostile.name = "sub/\x1B]0;x\x07.m3u";
  ZipMember bzip2 = damaged;
  bzip2.crc = std::nullopt;
  bzip2.method = 12;
  const std::pair<ZipMember, std::string> cases[] = {
      {damaged, "games.m3u: CRC-32 mismatch " + emDash + " damaged archive"},
      {hostile, "sub/\\x1B]0;x\\x07.m3u: CRC-32 mismatch " + emDash + " damaged archive"},
      {bzip2, "games.m3u: encrypted or compressed with method 12 " + emDash + " not readable in-process"},
      {member("big.m3u", "disk2.dsk\n" + std::string(1 << 20, '#')),
       "big.m3u expands to 1,048,586 bytes " + emDash + " refusing to unpack it"},
  };
  for (const auto& [playlist, error] : cases) {
    const Listed listed = listZip({member("disk1.dsk"), member("disk2.dsk"), playlist});
    EXPECT_FALSE(listed.ok) << error;
    EXPECT_EQ(listed.error, error);
  }
  // The largest playlist read.
  const Listed largest = listZip({member("disk1.dsk"), member("disk2.dsk"),
                                  member("big.m3u", "disk2.dsk\n" + std::string((1 << 20) - 10, '#'))});
  EXPECT_TRUE(largest.ok) << largest.error;
  EXPECT_EQ(largest.names, Names{"disk2.dsk"});
}

// A 7z's texts speak of "a member": the playlist's failure names it.
TEST(ArchiveDiskList, ASevenZipPlaylistThatCannotBeUnpackedFailsTheList) {
  QELP_REQUIRE_ARCHIVER("7zz");
  TempDir scratch;
  fs::create_directories(scratch / "src");
  writeFileText(scratch / "src" / "A.DSK", "first");
  writeFileText(scratch / "src" / "B.DSK", "second");
  writeFileText(scratch / "src" / "LIST.M3U", "#EXTM3U\nB.DSK\n");
  // -m0=Copy stores the playlist as plain bytes, so flipping one bit of the text found by the
  // search breaks its CRC.
  ASSERT_TRUE(runIn(scratch / "src", {"7zz", "a", "-bso0", "-bsp0", "-m0=Copy", (scratch / "a.7z").string(),
                                      "A.DSK", "B.DSK", "LIST.M3U"}));
  std::vector<u8> bytes = readFileBytes(scratch / "a.7z");
  const std::vector<u8> playlist = bytesOf("#EXTM3U");
  const auto at = std::search(bytes.begin(), bytes.end(), playlist.begin(), playlist.end());
  ASSERT_NE(at, bytes.end());
  *(at + 1) ^= 1;
  ArchiveDiskList list;
  std::string error;
  EXPECT_FALSE(list.build(bytes, true, error));
  EXPECT_EQ(error, "LIST.M3U: a member fails its CRC (the archive is damaged)");

  // One byte past largestPlaylist is refused by its size alone.
  fs::resize_file(scratch / "src" / "LIST.M3U", largestPlaylist + 1);
  ASSERT_TRUE(runIn(scratch / "src", {"7zz", "a", "-bso0", "-bsp0", (scratch / "big.7z").string(), "A.DSK",
                                      "B.DSK", "LIST.M3U"}));
  const std::vector<u8> bigBytes = readFileBytes(scratch / "big.7z");
  ArchiveDiskList big;
  EXPECT_FALSE(big.build(bigBytes, true, error));
  EXPECT_EQ(error, "LIST.M3U is too large");
}

TEST(ArchiveDiskList, SevenZipIndicesFollowThePlaylist) {
  QELP_REQUIRE_ARCHIVER("7zz");
  TempDir scratch;
  // The empty folder and the playlist sit among the members too, so memberIndices must pick out
  // the disk members, which the loop checks by name.
  fs::create_directories(scratch / "src" / "empty");
  writeFileText(scratch / "src" / "A.DSK", "first");
  writeFileText(scratch / "src" / "B.DSK", "second");
  writeFileText(scratch / "src" / "C.DSK", "third");
  writeFileText(scratch / "src" / "LIST.M3U", "C.DSK\nA.DSK\n");
  ASSERT_TRUE(runIn(scratch / "src", {"7zz", "a", "-bso0", "-bsp0", (scratch / "a.7z").string(), "."}));
  const std::vector<u8> bytes = readFileBytes(scratch / "a.7z");
  ArchiveDiskList list;
  std::string error;
  ASSERT_TRUE(list.build(bytes, true, error)) << error;
  EXPECT_EQ(list.kind, "7z");
  EXPECT_EQ(list.diskNames, (Names{"C.DSK", "A.DSK"}));
  EXPECT_EQ(list.playlistName, "LIST.M3U");
  ASSERT_EQ(list.memberIndices.size(), 2u);
  for (size_t k = 0; k < 2; ++k)
    EXPECT_EQ(list.sevenZip.members()[list.memberIndices[k]].name, list.diskNames[k]);
  std::vector<u8> out;
  // extractDisk takes the position in diskNames: 1 is A.DSK, the playlist's second entry.
  ASSERT_TRUE(list.extractDisk(1, out, error, 100)) << error;
  EXPECT_EQ(out, bytesOf("first"));
  ASSERT_TRUE(list.extractDisk(0, out, error, 100)) << error;
  EXPECT_EQ(out, bytesOf("third"));
}

TEST(ReadWholeFile, LimitsAndErrors) {
  TempDir scratch;
  std::vector<u8> bytes = {9};
  std::string error;
  const fs::path limit = scratch / "limit.dsk";
  { std::ofstream(limit).put('x'); }
  // The one-byte file is padded with zeros to exactly largestWholeFile, the largest size accepted.
  fs::resize_file(limit, largestWholeFile);
  EXPECT_TRUE(readWholeFile(limit, bytes, error)) << error;
  EXPECT_EQ(bytes.size(), largestWholeFile + 1);  // appended to what was there
  EXPECT_EQ(bytes[1], 'x');
  bytes.clear();
  // shrink_to_fit gives back the large buffer before the refusal cases.
  bytes.shrink_to_fit();

  // The refusals leave the path to the caller, which names it where the
  // user did not. A FIFO is refused before it is opened, so nothing waits
  // for a writer.
  fs::resize_file(limit, largestWholeFile + 1);
  ASSERT_EQ(::mkfifo((scratch / "pipe.zip").c_str(), 0600), 0);
  // A symbolic link to the FIFO is refused as the FIFO it points to.
  fs::create_symlink(scratch / "pipe.zip", scratch / "link.zip");
  const std::string notAFile = ", not a file: an archive or image is read from a file";
  const std::pair<fs::path, std::string> refusals[] = {
      {limit, "too large to be a disk"},
      {scratch / "missing.zip", "No such file or directory"},
      {scratch.path(), "it is a folder, not a file"},
      {scratch / "pipe.zip", "it is a named pipe (FIFO)" + notAFile},
      {scratch / "link.zip", "it is a named pipe (FIFO)" + notAFile},
      {"/dev/null", "it is a device" + notAFile},
  };
  // A read that waited for a writer after all is given one once the cap
  // passes, so that it returns, and the test fails.
  qelp::test::FifoNudge nudge(scratch / "pipe.zip");
  for (const auto& [path, text] : refusals) {
    // Each read has its own watchdog, which calls the nudge if the read has not returned.
    qelp::test::Watchdog watchdog("the read of " + path.string() + " to return", [&] { nudge(); });
    EXPECT_FALSE(readWholeFile(path, bytes, error)) << path;
    EXPECT_EQ(error, text) << path;
  }
  // No refusal appends anything to bytes.
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
