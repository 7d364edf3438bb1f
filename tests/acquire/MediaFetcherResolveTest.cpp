/*
 * Tests how MediaFetcher::resolve turns an argument (a local disk, an archive, a ShrinkIt file, a
 * gzip file or an http URL) into a mountable file in a media cache folder. Each test builds its
 * input in a TempDir, calls resolve and checks the returned MediaResolution: its ok flag and
 * error, the description line, the path and fromCache, and also the files left in the cache
 * folder. Cached copies are named with a 32-digit lower-case hex key, a '-' and the member's
 * sanitised name, which isKeyedName checks. ResolveDownloadTest adds one local file server per
 * suite for the download cases, and skips them when the download tools or the server are missing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "ArchiveFixtures.h"
#include "DownloadServers.h"
#include "NufxTestArchives.h"
#include "acquire/MediaCacheNames.h"
#include "acquire/MediaFetcher.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace qelp::test;

namespace {

// The expected error texts join their parts with this character, so the cases build them from this
// one constant.
const std::string emDash = "\xE2\x80\x94";

std::vector<u8> diskBytes(u8 seed) {
  // Byte i holds its 256-byte block number plus the seed, wrapping at 256. With seed 1, byte 300
  // is 300 / 256 + 1 = 2. Different seeds give different contents, so a test can tell which member
  // a cached copy came from.
  std::vector<u8> bytes(143'360);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i / 256 + seed);
  return bytes;
}

// The files in the cache folder, by name.
std::vector<std::string> cacheFiles(const fs::path& cache) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload yields an empty range for a folder that does not exist, instead of
  // throwing. This lets tests list a cache that resolve never created.
  for (const auto& entry : fs::directory_iterator(cache, ec))
    names.push_back(entry.path().filename().string());
  // The names are sorted so that equality checks, and before/after snapshots, do not depend on the
  // order the directory gives.
  std::sort(names.begin(), names.end());
  return names;
}

// A cache file name: 32 hexadecimal digits, '-', then `name`.
bool isKeyedName(const std::string& file, const std::string& name) {
  // 33 counts the 32 key digits plus '-'. find_first_not_of returning exactly 32 proves the first
  // 32 bytes are lower-case hex and that the '-' is the first other byte. An upper-case key fails.
  // Example: "c609bf34a42bf370bfabecf94869c9f1-GAME.DSK" with name "GAME.DSK" passes.
  return file.size() == 33 + name.size() && file[32] == '-' && file.ends_with(name) &&
         file.find_first_not_of("0123456789abcdef") == 32;
}

class ResolveTest : public ::testing::Test {
 protected:
  // Wraps the out-parameter form of resolve for the common case that uses only the argument and
  // the fixture's cache folder.
  MediaResolution resolve(const std::string& argument) {
    MediaResolution result;
    MediaFetcher::resolve(result, argument, cache, nullptr);
    return result;
  }

  TempDir dir;
  // It must be declared after dir, because members are initialised in declaration order and this
  // path is built from dir. The folder does not exist until resolve writes into it.
  fs::path cache = dir / "QELP" / "media_cache";
};

// Only the third flag looks at file contents. The last three cases differ only in what is on disk,
// so an existing file named .image counts as a conversion only when its header qualifies.
TEST(DiskArgumentTests, WhichArgumentsAreResolved) {
  TempDir dir;
  // A DiskCopy 4.2 header: data size 819,200 big-endian at 64, $01 $00 at 82.
  std::vector<u8> header(84, 0);
  // Bytes 64 to 67 read big-endian as 0x000C8000 = 786,432 + 32,768 = 819,200.
  header[65] = 0x0C;
  header[66] = 0x80;
  header[82] = 1;
  writeFileBytes(dir / "mac.image", header);
  // This copy drops only the final byte, and the case table expects it not to be converted. So the
  // header check needs all 84 bytes, even though the dropped byte is zero.
  writeFileBytes(dir / "short.image", std::vector<u8>(header.begin(), header.end() - 1));
  const std::string mac = (dir / "mac.image").string();
  const std::string shortImage = (dir / "short.image").string();
  struct Case {
    std::string text;
    bool url, archive, conversion;
  };
  // URLs are matched with any case of scheme, and an archive suffix is judged after the query and
  // fragment are cut. "get?file=a.dsk#pack.7z" is therefore no archive, while a local "pack.zip#1"
  // keeps its '#' and is not one either.
  const Case cases[] = {
      {"HTTP://example.com/a.dsk", true, false, false},
      {"https://example.com/pack.zip?x=1", true, true, false},
      {"https://example.com/get?file=a.dsk#pack.7z", true, false, false},
      {"https://example.com/game.shk", true, false, false},  // never converted by name before download
      {"http:/", false, false, false},
      {"pack.zip#1", false, false, false},
      {"DISK.DSK.GZ", false, true, false},
      {"set.7Z", false, true, false},
      {"disk.dsk", false, false, false},
      {"game.shk", false, false, true},
      {"flux.A2R", false, false, true},
      {"old.dc42", false, false, true},
      {mac, false, false, true},
      {shortImage, false, false, false},
      {"missing.image", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isMediaUrl(c.text), c.url) << c.text;
    EXPECT_EQ(isArchiveName(c.text), c.archive) << c.text;
    EXPECT_EQ(needsConversion(c.text), c.conversion) << c.text;
  }
}

// The key comes from the zip's local key text (canonical path, size and modified time). It stays
// the same across resolves until one of those changes.
TEST_F(ResolveTest, LocalZipIsUnpackedOnceUntilItChanges) {
  const fs::path zip = dir / "game.zip";
  writeFileBytes(zip, makeZip({{.name = "README.TXT", .data = bytesOf("hi")},
                               {.name = "GAMES/GAME.DSK", .data = diskBytes(1), .deflate = true}}));
  MediaResolution first = resolve(zip.string());
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.description, "GAME.DSK from the zip");
  EXPECT_FALSE(first.fromCache);
  EXPECT_EQ(fs::path(first.path).parent_path(), cache);
  EXPECT_TRUE(isKeyedName(fs::path(first.path).filename().string(), "GAME.DSK")) << first.path;
  EXPECT_EQ(readFileBytes(first.path), diskBytes(1));
  // The cached copy can be traced back to the archive it was unpacked from.
  EXPECT_EQ(mediaSourceOf(first.path), zip.string());

  MediaResolution again = resolve(zip.string());
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.description, "GAME.DSK from the zip (cached copy)");
  EXPECT_TRUE(again.fromCache);
  EXPECT_EQ(again.path, first.path);

  // Moving the modified time by 5 seconds changes the key text, and so the key. The next resolve
  // unpacks again under a new name.
  fs::last_write_time(zip, fs::last_write_time(zip) + std::chrono::seconds(5));
  MediaResolution changed = resolve(zip.string());
  ASSERT_TRUE(changed.ok) << changed.error;
  EXPECT_EQ(changed.description, "GAME.DSK from the zip");
  EXPECT_FALSE(changed.fromCache);
  EXPECT_NE(changed.path, first.path);
  EXPECT_EQ(cacheFiles(cache).size(), 2u);  // the old key's copy stays
}

TEST_F(ResolveTest, PlaylistFileFollowsThePlaylist) {
  const fs::path zip = dir / "set.zip";
  auto makeSet = [&](const std::string& playlist) {
    writeFileBytes(zip, makeZip({{.name = "DISK1.DSK", .data = diskBytes(1)},
                                 {.name = "DISK2.DSK", .data = diskBytes(2)},
                                 {.name = "DISK3.DSK", .data = diskBytes(3)},
                                 {.name = "GAMES.M3U", .data = bytesOf(playlist)}}));
  };
  // The playlist lists DISK3 first, so DISK3 is mounted and DISK1 is the one other disk. DISK2 is
  // not listed, so it is neither counted nor cached.
  makeSet("DISK3.DSK\nDISK1.DSK\n");
  const auto time = fs::last_write_time(zip);
  MediaResolution listed = resolve(zip.string());
  ASSERT_TRUE(listed.ok) << listed.error;
  // The first 32 characters of the mounted copy's name are the archive's key, which every other
  // cache file of this archive shares.
  const std::string key = fs::path(listed.path).filename().string().substr(0, 32);
  // There is one drive, so the line names the other disk's cached copy, which --disk runs.
  EXPECT_EQ(listed.description, "2 disks in the zip's playlist GAMES.M3U (the other is cached as " +
                                    (cache / (key + "-DISK1.DSK")).string() +
                                    ": give that path to --disk to run it), DISK3.DSK from the zip");
  // The playlist is saved as key + ".m3u", holding the playlist's text as the archive stores it.
  EXPECT_EQ(readFileText(cache / (key + ".m3u")), "DISK3.DSK\nDISK1.DSK\n");
  EXPECT_EQ(readFileBytes(cache / (key + "-DISK1.DSK")), diskBytes(1));  // the other disk of the playlist
  EXPECT_FALSE(fs::exists(cache / (key + "-DISK2.DSK")));

  // The same size and time give the same key; now the playlist names
  // nothing, so the archive order stands and the playlist file goes.
  makeSet("DISK9.DSK\nDISK8.DSK\n");
  // The new playlist text has the same length as the old one, so the zip's size is unchanged.
  // Restoring the time then gives the same key text, so DISK1's earlier copy is taken as a cached
  // copy.
  fs::last_write_time(zip, time);
  MediaResolution unlisted = resolve(zip.string());
  ASSERT_TRUE(unlisted.ok) << unlisted.error;
  EXPECT_EQ(unlisted.description, "3 disks in the zip (the others are cached as " +
                                      (cache / (key + "-DISK2.DSK")).string() + ", " +
                                      (cache / (key + "-DISK3.DSK")).string() +
                                      ": give one of those paths to --disk to run it), DISK1.DSK from the "
                                      "zip (cached copy)");
  EXPECT_TRUE(unlisted.fromCache);
  EXPECT_FALSE(fs::exists(cache / (key + ".m3u")));
  EXPECT_EQ(readFileBytes(cache / (key + "-DISK2.DSK")), diskBytes(2));
}

// The line names a member, and a playlist, as the archive does, with its
// control characters escaped (an ESC as \x1B) where the line is shown; the
// copy in the cache has a safe name.
TEST_F(ResolveTest, MembersAreNamedAsTheArchiveNamesThem) {
  const fs::path zip = dir / "odd.zip";
  // The member name holds an ESC and a CR. The description must show them as \x1B and \r, and the
  // cache name must replace each with '_'.
  const std::string member = "A\x1B[31mRED\rX.DSK";
  writeFileBytes(zip, makeZip({{.name = "GAMES/" + member, .data = diskBytes(1)}}));
  // The second pass finds the copy of the first, so the same checks are run against the unpack and
  // against the cache hit.
  for (const char* cached : {"", " (cached copy)"}) {
    const MediaResolution result = resolve(zip.string());
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.description, std::string("A\\x1B[31mRED\\rX.DSK from the zip") + cached);
    EXPECT_TRUE(isKeyedName(fs::path(result.path).filename().string(), "A_[31mRED_X.DSK")) << result.path;
  }

  const fs::path set = dir / "set.zip";
  writeFileBytes(set, makeZip({{.name = "DISK1.DSK", .data = diskBytes(1)},
                               {.name = "DISK2.DSK", .data = diskBytes(2)},
                               {.name = "LIST\x1B.M3U", .data = bytesOf("DISK2.DSK\nDISK1.DSK\n")}}));
  const MediaResolution listed = resolve(set.string());
  ASSERT_TRUE(listed.ok) << listed.error;
  // The playlist's name is escaped in the description like a member's name.
  EXPECT_TRUE(listed.description.starts_with("2 disks in the zip's playlist LIST\\x1B.M3U ("))
      << listed.description;
}

// A member whose name a line escapes (a byte that is not UTF-8, the C1
// CSI, DEL) is cached with '_' for each escaped byte, so that each path the
// line names is a copy in the cache, and the copies of safe names keep
// their names.
TEST_F(ResolveTest, ThePathsTheLineNamesAreTheCopies) {
  const fs::path zip = dir / "odd.zip";
  // ONE\xFF and D\xFFTWO each hold one byte that is not UTF-8, D\xC2\x9BTHREE holds a two-byte C1
  // control, and the last name holds a DEL before well-formed UTF-8. These become one, one, two
  // and one '_' respectively.
  writeFileBytes(zip, makeZip({{.name = "ONE\xFF.DSK", .data = diskBytes(1)},
                               {.name = "D\xFFTWO.DSK", .data = diskBytes(2)},
                               {.name = "D\xC2\x9BTHREE.DSK", .data = diskBytes(3)},
                               {.name = "D\x7F\xC3\xA9t\xC3\xA9.DSK", .data = diskBytes(4)}}));
  const MediaResolution result = resolve(zip.string());
  ASSERT_TRUE(result.ok) << result.error;
  const std::string key = fs::path(result.path).filename().string().substr(0, 32);
  const auto copy = [&](const std::string& name) { return (cache / (key + "-" + name)).string(); };
  // With no playlist the first member in archive order is mounted. Its copy drops the \xFF for
  // '_', while the description keeps it escaped.
  EXPECT_EQ(result.path, copy("ONE_.DSK"));
  EXPECT_EQ(result.description,
            "4 disks in the zip (the others are cached as " + copy("D_TWO.DSK") + ", " +
                copy("D__THREE.DSK") + ", " + copy("D_\xC3\xA9t\xC3\xA9.DSK") +
                ": give one of those paths to --disk to run it), ONE\\xFF.DSK from the zip");
  EXPECT_EQ(readFileBytes(copy("D_TWO.DSK")), diskBytes(2));
  EXPECT_EQ(readFileBytes(copy("D__THREE.DSK")), diskBytes(3));
  EXPECT_EQ(readFileBytes(copy("D_\xC3\xA9t\xC3\xA9.DSK")), diskBytes(4));
}

// Entries of a playlist that name no disk are warnings, escaped as names
// are; a playlist that cannot be unpacked ends the resolve before anything
// is unpacked, as a damaged disk would.
TEST_F(ResolveTest, APlaylistIsNeverPassedOverUnsaid) {
  const fs::path zip = dir / "set.zip";
  // The first entry names no member and holds an ESC. It becomes a warning, and the remaining
  // entries still decide the order, so DISK2 is mounted.
  ZipMember playlist = {.name = "LIST.M3U", .data = bytesOf("GONE\x1B.DSK\nDISK2.DSK\nDISK1.DSK\n")};
  const auto makeSet = [&] {
    writeFileBytes(zip, makeZip({{.name = "DISK1.DSK", .data = diskBytes(1)},
                                 {.name = "DISK2.DSK", .data = diskBytes(2)},
                                 playlist}));
  };
  makeSet();
  const MediaResolution listed = resolve(zip.string());
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_TRUE(listed.description.ends_with("DISK2.DSK from the zip")) << listed.description;
  EXPECT_EQ(listed.warnings,
            std::vector<std::string>{"the zip's playlist LIST.M3U names GONE\\x1B.DSK, which "
                                     "is not a disk in the zip; the rest of the playlist "
                                     "sets the order"});

  // The cache is cleared so the final check sees only what the damaged resolve writes.
  fs::remove_all(cache);
  // With the stored CRC-32 set to 0 the playlist fails its check. The expected error shows this
  // happens before either disk is unpacked.
  playlist.crc = 0;
  makeSet();
  const MediaResolution damaged = resolve(zip.string());
  EXPECT_FALSE(damaged.ok);
  EXPECT_EQ(damaged.error, "LIST.M3U: CRC-32 mismatch " + emDash + " damaged archive");
  EXPECT_EQ(cacheFiles(cache), std::vector<std::string>{});
}

// All three DISK.PO members sanitise to the same cache name. Only the first in archive order is
// written, and the other two are counted among those that could not be cached.
TEST_F(ResolveTest, DisksOfOneNameShareOneCacheFile) {
  const fs::path zip = dir / "sides.zip";
  writeFileBytes(zip, makeZip({{.name = "SIDE A/DISK.PO", .data = diskBytes(1)},
                               {.name = "SIDE B/DISK.PO", .data = diskBytes(2)},
                               {.name = "EXTRA/DISK.PO", .data = diskBytes(3)},
                               {.name = "SIDE C/OTHER.PO", .data = diskBytes(4)}}));
  MediaResolution result = resolve(zip.string());
  ASSERT_TRUE(result.ok) << result.error;
  const std::string key = fs::path(result.path).filename().string().substr(0, 32);
  EXPECT_EQ(result.description, "4 disks in the zip (1 other is cached as " +
                                    (cache / (key + "-OTHER.PO")).string() +
                                    ": give that path to --disk to run it; 2 could not be cached (damaged, "
                                    "too large, or named as another disk)), DISK.PO from the zip");
  EXPECT_EQ(readFileBytes(result.path), diskBytes(1));
  const std::vector<std::string> files = cacheFiles(cache);
  ASSERT_EQ(files.size(), 2u);
  // Either of the two sorted files may be the DISK.PO copy; the other is OTHER.PO.
  EXPECT_TRUE(isKeyedName(files[0], "DISK.PO") || isKeyedName(files[1], "DISK.PO"));
}

// Many other disks are named by their names after the key, the first
// twelve of them; a damaged one is counted, not named.
TEST_F(ResolveTest, ManyOtherDisksAreNamedAndTheDamagedCounted) {
  std::vector<ZipMember> members;
  for (int i = 1; i <= 16; ++i) {
    // Zero padding keeps every name three digits long, D01 to D16, so archive order and name order
    // agree.
    const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    members.push_back({.name = "D" + number + ".DSK", .data = diskBytes(static_cast<u8>(i))});
  }
  // Of the 16 members, D01 is mounted, D02 to D15 are the 14 others cached, and D16 is the one
  // counted as uncached. The description names only the first twelve of the 14 and adds "and 2
  // more".
  members[15].crc = 0;  // D16.DSK fails its CRC
  const fs::path zip = dir / "many.zip";
  writeFileBytes(zip, makeZip(members));
  MediaResolution result = resolve(zip.string());
  ASSERT_TRUE(result.ok) << result.error;
  const std::string key = fs::path(result.path).filename().string().substr(0, 32);
  EXPECT_EQ(result.description,
            "16 disks in the zip (14 others, D02.DSK, D03.DSK, D04.DSK, D05.DSK, D06.DSK, D07.DSK, D08.DSK, "
            "D09.DSK, D10.DSK, D11.DSK, D12.DSK, D13.DSK and 2 more, are cached beside the one mounted as " +
                key +
                "-<name>: give that path to --disk to run one; 1 could not be cached (damaged, too large, or "
                "named as another disk)), D01.DSK from the zip");
  EXPECT_EQ(readFileBytes(cache / (key + "-D15.DSK")), diskBytes(15));
  EXPECT_FALSE(fs::exists(cache / (key + "-D16.DSK")));
}

// A ShrinkIt archive of two disks: the first is mounted, and the line names
// the cached copy of the other.
TEST_F(ResolveTest, AConvertedArchiveNamesItsOtherDisk) {
  std::vector<nufx_test::Record> disks;
  for (u32 seed : {1u, 2u}) {
    // Each record's single stored thread holds 280 × 512 bytes patterned from its own seed, so the
    // two disks differ.
    nufx_test::Record disk{.extraType = 280, .storageType = 1, .name = "SIDE" + std::to_string(seed)};
    disk.threads = {nufx_test::storedThread(nufx_test::patternBytes(280 * 512, seed), 1)};
    disk.threads[0].eof = 0;
    disks.push_back(disk);
  }
  writeFileBytes(dir / "pair.shk", nufx_test::archive(disks));
  MediaResolution result = resolve((dir / "pair.shk").string());
  ASSERT_TRUE(result.ok) << result.error;
  std::vector<std::string> files = cacheFiles(cache);
  ASSERT_EQ(files.size(), 2u);
  // Removing the mounted copy's name leaves only the other disk's copy, whose path the description
  // must name.
  std::erase(files, fs::path(result.path).filename().string());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(result.description,
            "ShrinkIt archive: 2 disks; the first of 2 disks is mounted (the other is cached as " +
                (cache / files.front()).string() + ": give that path to --disk to run it)");
}

// A cache of this run's only (a private folder removed when the run ends)
// holds just the disk mounted; the note names the others by their names
// in the archive, never by a copy that would be gone.
TEST_F(ResolveTest, ACacheOfThisRunOnlyNamesTheOtherDisksWithoutPaths) {
  struct Case {
    std::vector<std::string> members;
    std::string note;
  };
  const Case cases[] = {
      {{"DISK1.DSK", "SIDE/DISK2.DSK"},
       "2 disks in the zip (the other, SIDE/DISK2.DSK, is not kept, as this run's copies go when it ends: to "
       "run it, give --disk a copy of your own), DISK1.DSK from the zip"},
      {{"DISK1.DSK", "DISK2.DSK", "DISK3.DSK"},
       "3 disks in the zip (the others, DISK2.DSK and DISK3.DSK, are not kept, as this run's copies go when "
       "it "
       "ends: to run one, give --disk a copy of your own), DISK1.DSK from the zip"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::vector<ZipMember> members;
    for (const std::string& name : c.members)
      members.push_back({.name = name, .data = diskBytes(static_cast<u8>(members.size() + 1))});
    // Each case gets its own zip and its own cache folder, numbered by n, so the copies of one
    // case cannot satisfy the next.
    const fs::path zip = dir / ("set" + std::to_string(++n) + ".zip");
    writeFileBytes(zip, makeZip(members));
    const fs::path folder = dir / ("private" + std::to_string(n));
    MediaResolution result;
    // MediaCacheLife::thisRunOnly is passed with this case's folder. The check below requires that
    // only the mounted disk is written there.
    MediaFetcher::resolve(result, zip.string(), folder, nullptr, ExecutableSearch::system(), {},
                          MediaCacheLife::thisRunOnly);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.description, c.note);
    EXPECT_EQ(cacheFiles(folder), std::vector<std::string>{fs::path(result.path).filename().string()});
  }
}

TEST_F(ResolveTest, LegacyCacheNamesAreMovedToTheirKeys) {
  const fs::path zip = dir / "old.zip";
  writeFileBytes(zip, makeZip({{.name = "GAME.DSK", .data = diskBytes(1)}}));
  // This is the same key text resolve computes, so the file planted below is named with the older
  // FNV-1a tag of exactly this archive.
  const std::string keyText = localCacheKeyText(zip.string());
  fs::create_directories(cache);
  writeFileText(cache / (legacyCacheTag(keyText) + "-GAME.DSK"), "unpacked by an older version");
  MediaResolution result = resolve(zip.string());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.description, "GAME.DSK from the zip (cached copy)");
  // The planted file is moved to the SHA-256-based name with its contents unchanged. Only one file
  // remains, so it is renamed, not copied.
  EXPECT_EQ(result.path, (cache / (cacheKey32(keyText) + "-GAME.DSK")).string());
  EXPECT_EQ(readFileText(result.path), "unpacked by an older version");
  EXPECT_EQ(cacheFiles(cache).size(), 1u);
}

TEST_F(ResolveTest, GzipNamesComeFromTheHeaderOrTheArchive) {
  QELP_REQUIRE_ARCHIVER("gzip");
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  writeFileBytes(dir / "a" / "disk.dsk", diskBytes(1));
  writeFileBytes(dir / "b" / "Other.DSK", diskBytes(2));
  // gzip -n stores no original name, so the cached copy is named after the archive with ".gz"
  // dropped.
  ASSERT_TRUE(runIn(dir / "a", {"gzip", "-n", "disk.dsk"}));  // no stored name
  ASSERT_TRUE(runIn(dir / "b", {"gzip", "-N", "Other.DSK"}));
  // The archive is renamed after compressing, yet its copy is named Other.DSK. A name stored in
  // the gzip header wins over the archive's own name.
  fs::rename(dir / "b" / "Other.DSK.gz", dir / "b" / "disk.dsk.gz");

  MediaResolution bare = resolve((dir / "a" / "disk.dsk.gz").string());
  ASSERT_TRUE(bare.ok) << bare.error;
  EXPECT_EQ(bare.description, "ungzipped");
  EXPECT_TRUE(isKeyedName(fs::path(bare.path).filename().string(), "disk.dsk")) << bare.path;
  EXPECT_EQ(readFileBytes(bare.path), diskBytes(1));
  MediaResolution named = resolve((dir / "b" / "disk.dsk.gz").string());
  ASSERT_TRUE(named.ok) << named.error;
  EXPECT_TRUE(isKeyedName(fs::path(named.path).filename().string(), "Other.DSK")) << named.path;
  EXPECT_EQ(readFileBytes(named.path), diskBytes(2));

  MediaResolution again = resolve((dir / "a" / "disk.dsk.gz").string());
  EXPECT_EQ(again.description, "ungzipped (cached copy)");
  EXPECT_TRUE(again.fromCache);
}

TEST_F(ResolveTest, ConversionsRefuseWhatTheyCannotRead) {
  // Both the bare .shk file and the .SHK member inside a zip hold only this short text. Each is
  // refused with the same error, so a member needing conversion is read as a ShrinkIt archive too.
  writeFileText(dir / "game.shk", "NuFile");
  writeFileBytes(dir / "inner.zip", makeZip({{.name = "DISKS/GAME.SHK", .data = bytesOf("NuFile")}}));
  for (const fs::path& path : {dir / "game.shk", dir / "inner.zip"}) {
    MediaResolution result = resolve(path.string());
    EXPECT_FALSE(result.ok) << path;
    EXPECT_EQ(result.error, "not a ShrinkIt archive") << path;
  }
  // The argument is not named again: the line that reports it names it.
  MediaResolution missing = resolve((dir / "none.shk").string());
  // This is the system's text for a missing file, with no path added.
  EXPECT_EQ(missing.error, "No such file or directory");
}

// The size limit of an unpacked disk: exactly 34 MiB is taken, a byte more
// refused, from each kind of archive.
TEST_F(ResolveTest, UnpackedSizeLimit) {
  for (const char* tool : {"zip", "gzip", "7zz"})
    if (archiver(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  // 34 × 1,048,576 = 35,651,584 bytes.
  constexpr u64 limit = 35'651'584;
  struct Case {
    u64 size;
    std::string tool;
    std::string error;
  };
  // Each tool reports the oversize differently. zip gives the expanded size, 7zz only that the
  // member is too large, and gzip the size its header declares against the limit.
  const Case cases[] = {
      {limit, "zip", ""},
      {limit + 1, "zip", "BIG.DSK expands to 35,651,585 bytes " + emDash + " refusing to unpack it"},
      {limit, "7zz", ""},
      {limit + 1, "7zz", "BIG.DSK is too large"},
      {limit, "gzip", ""},
      {limit + 1, "gzip", "gzip: declares 35,651,585 bytes unpacked, more than the 35,651,584 allowed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = dir / std::to_string(++n);
    fs::create_directories(folder);
    { std::ofstream(folder / "BIG.DSK").put('\x42'); }
    fs::resize_file(folder / "BIG.DSK", c.size);
    fs::path archive;
    if (c.tool == "zip") {
      archive = folder / "big.zip";
      ASSERT_TRUE(runIn(folder, {"zip", "-q", "big.zip", "BIG.DSK"}));
    } else if (c.tool == "7zz") {
      archive = folder / "big.7z";
      ASSERT_TRUE(runIn(folder, {"7zz", "a", "-bso0", "-bsp0", "-mx1", "big.7z", "BIG.DSK"}));
    } else {
      archive = folder / "BIG.DSK.gz";
      // gzip replaces BIG.DSK with BIG.DSK.gz in the same folder.
      ASSERT_TRUE(runIn(folder, {"gzip", "-1", "BIG.DSK"}));
    }
    MediaResolution result = resolve(archive.string());
    // Success is expected exactly when the case names no error.
    EXPECT_EQ(result.ok, c.error.empty()) << c.tool << " " << c.size;
    EXPECT_EQ(result.error, c.error) << c.tool << " " << c.size;
    if (result.ok) {
      EXPECT_EQ(fs::file_size(result.path), c.size);
    }
  }
}

// Only http and https URLs reach curl: a stand-in on the search path logs
// every start.
TEST_F(ResolveTest, NothingButAnHttpUrlReachesCurl) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // The script appends its arguments to started.log beside itself and exits 22. The log therefore
  // exists only if something started it.
  writeFileText(bin / "curl", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/started.log\"\nexit 22\n");
  fs::permissions(bin / "curl", fs::perms::owner_all);
  const ExecutableSearch fakeCurl{{bin}, ""};
  // None of these begins with an http or https scheme. Some look like curl options, two use other
  // schemes, and two have leading whitespace. Each must fail without the log appearing.
  for (const std::string argument :
       {"-o/tmp/x.zip", "--config=x.zip", "-K.gz", "ftp://host/a.zip", "file:///etc/passwd.gz",
        " http://a/b.zip", "\thttp://a/b.7z", "xhttp://a.zip", "-http://a.zip"}) {
    MediaResolution result;
    MediaFetcher::resolve(result, argument, cache, nullptr, fakeCurl);
    EXPECT_FALSE(result.ok) << argument;
    EXPECT_FALSE(fs::exists(bin / "started.log")) << argument;
  }
  MediaResolution url;
  // A mixed-case scheme still counts as http. The script's exit 22 is reported as an HTTP error
  // naming the URL as given.
  MediaFetcher::resolve(url, "hTTp://127.0.0.1:9/a.zip", cache, nullptr, fakeCurl);
  EXPECT_EQ(url.error,
            "download failed, the server answered with an HTTP error (curl exit 22): "
            "hTTp://127.0.0.1:9/a.zip");
  EXPECT_TRUE(fs::exists(bin / "started.log"));
}

// A cache another user controls is judged as the data-file search judges
// its files: a folder on the way to it, a copy in it, or what a link there
// leads to being theirs stops the resolve before anything there is read or
// written, and before curl starts, naming the entry for the caller.
TEST_F(ResolveTest, ACacheAnotherUserControlsIsNeitherReadNorWritten) {
  // Only root can chown files to another user, so otherwise the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  constexpr unsigned nobody = 65534;
  const fs::path zip = dir / "game.zip";
  writeFileBytes(zip, makeZip({{.name = "GAME.DSK", .data = diskBytes(1)}}));
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  writeFileText(bin / "curl", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/started.log\"\nexit 22\n");
  fs::permissions(bin / "curl", fs::perms::owner_all);
  const ExecutableSearch fakeCurl{{bin}, ""};
  const std::string url = "http://127.0.0.1:9/pack.dsk";
  const std::string theirs = " belongs to nobody, user 65534)";

  enum class Plant { homeFolder, copy, linkToTheirs, download };
  struct Case {
    const char* name;
    Plant plant;
  };
  const Case cases[] = {{"the data home is theirs", Plant::homeFolder},
                        {"the copy is theirs", Plant::copy},
                        {"the copy is a link to their file", Plant::linkToTheirs},
                        {"the cached download is theirs", Plant::download}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = dir / ("home" + std::to_string(++n)) / "QELP";
    const fs::path folder = home / "media_cache";
    MediaResolution first;
    // A normal first resolve fills this case's cache as the current user. Each case then hands one
    // part of it to nobody.
    MediaFetcher::resolve(first, zip.string(), folder, nullptr);
    EXPECT_TRUE(first.ok) << first.error;
    if (!first.ok) continue;
    const fs::path copy = first.path;
    std::string argument = zip.string();
    std::string expected;
    switch (c.plant) {
      case Plant::homeFolder:
        // The data home is the parent of the cache folder. The expected error names the cache
        // folder, and then the folder on the way to it that is theirs.
        EXPECT_EQ(::chown(home.c_str(), nobody, nobody), 0);
        expected = folder.string() +
                   ": a media cache that another user controls is neither read nor written (" +
                   "the folder " + home.string() + theirs;
        break;
      case Plant::copy:
        // The copy's contents are changed before the chown, so the byte check below would show if
        // resolve rewrote it.
        writeFileBytes(copy, diskBytes(9));
        EXPECT_EQ(::chown(copy.c_str(), nobody, nobody), 0);
        expected = copy.string() + ": a cached copy that another user controls is not taken (" +
                   copy.string() + theirs;
        break;
      case Plant::linkToTheirs:
        writeFileBytes(dir / "theirs.dsk", diskBytes(9));
        EXPECT_EQ(::chown((dir / "theirs.dsk").c_str(), nobody, nobody), 0);
        fs::remove(copy);
        // The copy is replaced by a link. The owner that counts is that of the file the link leads
        // to, as the expected text says.
        fs::create_symlink(dir / "theirs.dsk", copy);
        expected = copy.string() + ": a cached copy that another user controls is not taken (what the link " +
                   copy.string() + " leads to" + theirs;
        break;
      case Plant::download: {
        argument = url;
        // The planted download has the URL's cache path with no suffix added, and resolve must
        // refuse it before curl is started.
        const fs::path download = urlCachePath(url, folder);
        writeFileBytes(download, diskBytes(9));
        EXPECT_EQ(::chown(download.c_str(), nobody, nobody), 0);
        expected = download.string() + ": a cached copy that another user controls is not taken (" +
                   download.string() + theirs;
        break;
      }
    }
    // These snapshots prove the failed resolve changed no file name in the cache, and no byte of
    // the copy. For the link case the bytes are read through the link.
    const std::vector<std::string> before = cacheFiles(folder);
    const std::vector<u8> copyBefore = readFileBytes(copy);

    MediaResolution result;
    MediaFetcher::resolve(result, argument, folder, nullptr, fakeCurl);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, expected);
    // Besides the error text, the result reports the foreign owner's id for the caller.
    EXPECT_TRUE(result.foreignCache.has_value());
    if (result.foreignCache) {
      EXPECT_EQ(result.foreignCache->ownerId, nobody);
    }
    EXPECT_EQ(cacheFiles(folder), before);
    EXPECT_EQ(readFileBytes(copy), copyBefore);
    EXPECT_FALSE(fs::exists(bin / "started.log"));
  }
}

class ResolveDownloadTest : public ResolveTest {
 protected:
  // This runs once for the suite. A missing tool or a failed server start is recorded in
  // skipReason, which SetUp turns into a skip for every test.
  static void SetUpTestSuite() {
    skipReason = missingDownloadTools();
    if (!skipReason.empty()) return;
    served = new TempDir;
    writeFileBytes(*served / "pack.zip",
                   makeZip({{.name = "GAME.DSK", .data = diskBytes(7), .deflate = true}}));
    std::string error;
    server = startFileServer(served->path(), error);
    if (!server) skipReason = "local server did not start: " + error;
  }
  // The server is released before the folder it serves is deleted. served is nulled so nothing
  // points at the freed TempDir.
  static void TearDownTestSuite() {
    server.reset();
    delete served;
    served = nullptr;
  }
  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  }

  CurlTestEnvironment environment{dir.path()};
  static inline std::string skipReason;
  static inline TempDir* served = nullptr;
  static inline std::unique_ptr<LocalServer> server;
};

TEST_F(ResolveDownloadTest, DownloadedArchivesAndTheDownloadCache) {
  // The query is part of the URL that is fetched and keyed, and mediaSourceOf later returns it
  // whole.
  const std::string url = server->url("/pack.zip?x=1");
  MediaResolution downloaded = resolve(url);
  ASSERT_TRUE(downloaded.ok) << downloaded.error;
  EXPECT_EQ(downloaded.description, "downloaded, GAME.DSK from the zip");
  EXPECT_EQ(readFileBytes(downloaded.path), diskBytes(7));
  EXPECT_EQ(mediaSourceOf(downloaded.path), url);

  MediaResolution cached = resolve(url);
  ASSERT_TRUE(cached.ok) << cached.error;
  // The second resolve finds both the downloaded zip and its unpacked disk in the cache, so both
  // are reported as cached.
  EXPECT_EQ(cached.description, "from the download cache, GAME.DSK from the zip (cached copy)");
  EXPECT_TRUE(cached.fromCache);

  MediaResolution missing = resolve(server->url("/nothing.zip"));
  EXPECT_FALSE(missing.ok);
  // The server's own 404 reason appears in the error, together with curl's exit code and the URL.
  EXPECT_EQ(missing.error, "download failed, the server answered 404 File not found (curl exit 22): " +
                               server->url("/nothing.zip"));
}

TEST_F(ResolveDownloadTest, EmptyAndWebPageCacheEntriesAreNoHits) {
  // An empty earlier download is skipped and left; the download runs again.
  const std::string url = server->url("/pack.zip");
  const fs::path base = urlCachePath(url, cache);
  fs::create_directories(cache);
  // An empty file under the download path plus ".gz" is not a hit. It is left in place while the
  // download runs again.
  writeFileText(fs::path(base.string() + ".gz"), "");
  MediaResolution result = resolve(url);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.description, "downloaded, GAME.DSK from the zip");
  EXPECT_TRUE(fs::exists(base.string() + ".gz"));

  // A web page is deleted and the next suffix tried.
  const std::string other = server->url("/get");
  const fs::path otherBase = urlCachePath(other, cache);
  // The bare download path holds an HTML page and the ".zip" path a real zip. resolve deletes the
  // page and takes the zip as the cached download.
  writeFileText(otherBase, "<!DOCTYPE html><html>login</html>");
  fs::copy_file(served->path() / "pack.zip", otherBase.string() + ".zip");
  result = resolve(other);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.description, "from the download cache, GAME.DSK from the zip");
  EXPECT_FALSE(fs::exists(otherBase));
}

}  // namespace
