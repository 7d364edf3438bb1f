// Disk arguments resolved through the media cache by qelp_headless: local
// zip, 7z and gzip archives with their playlists, URLs served by a local
// server, and the refusals of damaged or unusable archives, which must
// leave the user's files as they were.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HeadlessRunFixture.h"
#include "acquire/DownloadServers.h"
#include "acquire/HelperProcess.h"
#include "platform/PrivateTempFolder.h"
#include "support/Eventually.h"
#include "support/FailureExcerpt.h"
#include "support/HeldLock.h"
#include "support/ProcessScan.h"
#include "support/TestPaths.h"
#include "support/Watchdog.h"

namespace {

namespace fs = std::filesystem;
using namespace qelp::test;

const std::string emDash = "\xE2\x80\x94";
const std::string unsupported7z =
    "a member is packed with a method QELP cannot unpack (such as Deflate64, or 7-Zip's ARM64 or RISC-V "
    "filter): repack it with LZMA2, 7-Zip's default, or unpack it and give the disk image to --disk";
const std::string encrypted7z =
    "the archive is encrypted (it needs a password), which QELP cannot unpack: unpack it and give the disk "
    "image to --disk";

// How often `what` occurs in `text`.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The entries of a folder with their times, by name.
std::vector<std::pair<fs::path, fs::file_time_type>> entriesOf(const fs::path& folder) {
  std::vector<std::pair<fs::path, fs::file_time_type>> entries;
  for (const auto& entry : fs::directory_iterator(folder))
    entries.emplace_back(entry.path(), entry.last_write_time());
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string diskImage(char fill) {
  std::string image(143'360, fill);
  for (size_t i = 0; i < image.size(); i += 97) image[i] = static_cast<char>(i / 256);
  return image;
}

// A disk whose boot sector exits 42 through the test port in slot 7.
std::string bootingDisk() {
  std::string disk(143'360, '\0');
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<char>((i % 256) ^ 0xA5);
  const std::string bootSector = readFileText(QELP_E2E_BOOT_SECTOR);
  EXPECT_EQ(bootSector.size(), 256u);
  disk.replace(0, bootSector.size(), bootSector);
  return disk;
}

// The line, anywhere in `err`, that says what became of the argument `disk`:
// its description and the path mounted (empty when there is none).
std::pair<std::string, fs::path> resolvedLineIn(const std::string& err, const std::string& disk) {
  const std::string head = "[QELP headless] " + disk + ": ";
  const size_t at = err.find(head);
  const std::string line = at == std::string::npos ? "" : err.substr(at, err.find('\n', at) - at);
  const size_t arrow = line.rfind(" -> ");
  if (arrow == std::string::npos) return {};
  return {line.substr(head.size(), arrow - head.size()), fs::path(line.substr(arrow + 4))};
}

class DiskArgumentTest : public HeadlessRunFixture {
 protected:
  fs::path cache() const { return dir / "appdata" / "QELP" / "media_cache"; }

  // Runs an archiver in the scratch folder; false when it failed.
  bool tool(const std::vector<std::string>& argv, const fs::path& folder = {}) {
    RunOptions run;
    run.workDir = folder.empty() ? dir.path() : folder;
    const ProgramResult result =
        runProgram(findExecutable(argv.front()), {argv.begin() + 1, argv.end()}, run);
    EXPECT_EQ(result.exitCode, 0) << argv.front() << ": " << result.err;
    return result.exitCode == 0;
  }

  std::string copySample(const std::string& name) {
    const fs::path target = dir / name;
    fs::copy_file(testdataDir() / "archives" / "zip-gzip" / name, target);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    return name;
  }
};

TEST_F(DiskArgumentTest, ZipFromTheSamplesBootsAndIsCached) {
  QELP_REQUIRE_TESTDATA("archives/zip-gzip/new-init-po.zip");
  if (findExecutable("unzip").empty()) GTEST_SKIP() << "unzip is not installed";
  const std::string zip = copySample("new-init-po.zip");
  const std::vector<std::string> args = {"--rom", fixtureRom, "--disk", zip, "--until", "$801"};

  ProgramResult first = headless(args);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  auto [description, path] = resolvedLine(first, zip);
  EXPECT_EQ(description, "new-init-po.dsk from the zip");
  EXPECT_EQ(fs::path(path).parent_path(), cache());
  EXPECT_TRUE(fs::path(path).filename().string().ends_with("-new-init-po.dsk")) << path;
  EXPECT_NE(first.err.find(progress("(QELP boot PROM)", path)), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("[QELP headless] reached $0801 after "), std::string::npos) << first.err;
  RunOptions unzipRun;
  unzipRun.workDir = dir.path();
  const ProgramResult unzipped =
      runProgram(findExecutable("unzip"), {"-p", zip, "new-init-po.dsk"}, unzipRun);
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(path), unzipped.out);
  EXPECT_EQ(unzipped.out.size(), 143'360u);

  ProgramResult again = headless(args);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(resolvedLine(again, zip),
            std::make_pair(std::string("new-init-po.dsk from the zip (cached copy)"), path));

  fs::last_write_time(dir / zip, fs::last_write_time(dir / zip) + std::chrono::seconds(2));
  ProgramResult touched = headless(args);
  EXPECT_EQ(touched.exitCode, 0) << touched.err;
  auto [touchedDescription, touchedPath] = resolvedLine(touched, zip);
  EXPECT_EQ(touchedDescription, "new-init-po.dsk from the zip");
  EXPECT_NE(touchedPath, path);
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(touchedPath), unzipped.out);
}

TEST_F(DiskArgumentTest, PlaylistsInZipAnd7z) {
  for (const char* name : {"zip", "7zz"})
    if (findExecutable(name).empty()) GTEST_SKIP() << name << " is not installed";
  const fs::path games = dir / "games";
  fs::create_directories(games);
  writeFile("games/DISK1.DSK", diskImage('1'));
  writeFile("games/DISK2.DSK", diskImage('2'));
  writeFile("games/DISK3.DSK", diskImage('3'));
  writeFile("games/GAMES.M3U", "#EXTM3U\nDISK3.DSK\nDISK1.DSK\n");
  struct Case {
    std::string archive;
    std::vector<std::string> command;
  };
  const std::vector<std::string> members = {"DISK1.DSK", "DISK2.DSK", "DISK3.DSK", "GAMES.M3U"};
  std::vector<Case> cases = {{"games.zip", {"zip", "-q", "../games.zip"}}};
  const std::vector<std::vector<std::string>> methods = {
      {"-ms=on"},
      {"-m0=PPMd"},
      {"-m0=BCJ2", "-m1=LZMA", "-m2=LZMA", "-m3=LZMA", "-mb0:1", "-mb0s1:2", "-mb0s2:3"},
      {"-m0=Delta:4", "-m1=LZMA2"},
      {"-m0=Copy"},
      {"-ms=off"}};
  for (size_t i = 0; i < methods.size(); ++i) {
    Case c{"games" + std::to_string(i) + ".7z", {"7zz", "a", "-bso0", "-bsp0"}};
    c.command.insert(c.command.end(), methods[i].begin(), methods[i].end());
    c.command.push_back("../" + c.archive);
    cases.push_back(c);
  }
  for (Case& c : cases) {
    c.command.insert(c.command.end(), members.begin(), members.end());
    ASSERT_TRUE(tool(c.command, games));
    const std::string kind = c.archive.ends_with(".zip") ? "zip" : "7z";
    const ProgramResult result = headless({"--rom", fixtureRom, "--disk", c.archive, "--frames", "1"});
    EXPECT_EQ(result.exitCode, 0) << c.archive << ": " << result.err;
    auto [description, path] = resolvedLine(result, c.archive);
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(path), diskImage('3')) << c.archive;
    const std::string key = fs::path(path).filename().string().substr(0, 32);
    // One drive and no menu: the line names the other disk's cached copy.
    EXPECT_EQ(description, "2 disks in the " + kind + "'s playlist GAMES.M3U (the other is cached as " +
                               (cache() / (key + "-DISK1.DSK")).string() +
                               ": give that path to --disk to run it), DISK3.DSK from the " + kind)
        << c.archive;
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(cache() / (key + ".m3u")),
                        "DISK3.DSK\nDISK1.DSK\n")
        << c.archive;
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(cache() / (key + "-DISK1.DSK")),
                        diskImage('1'))
        << c.archive;
  }

  // What the line says to do: the other disk's cached copy, given to --disk, is mounted as it is.
  const ProgramResult first = headless({"--rom", fixtureRom, "--disk", "games.zip", "--frames", "1"});
  const std::string key = fs::path(resolvedLine(first, "games.zip").second).filename().string().substr(0, 32);
  const std::string other = (cache() / (key + "-DISK1.DSK")).string();
  const ProgramResult second = headless({"--rom", fixtureRom, "--disk", other, "--frames", "1"});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(second.err.starts_with(progress("(QELP boot PROM)", other))) << second.err;
}

// A member whose name the line escapes (a byte that is not UTF-8, the C1
// CSI as UTF-8, DEL) is cached with '_' in place of each escaped byte: the
// path the line names for the other disk is its copy, and --disk runs it.
TEST_F(DiskArgumentTest, TheOtherDisksPathOnTheLineRunsIt) {
  if (findExecutable("zip").empty()) GTEST_SKIP() << "zip is not installed";
  struct Case {
    std::string member;
    std::string cached;  // after the key
  };
  const Case cases[] = {
      {"D\xFFTWO.DSK", "D_TWO.DSK"}, {"D\xC2\x9BTWO.DSK", "D__TWO.DSK"}, {"D\x7FTWO.DSK", "D_TWO.DSK"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cached);
    const std::string zip = "set" + std::to_string(++n) + ".zip";
    const fs::path src = dir / ("src" + std::to_string(n));
    writeFile("src" + std::to_string(n) + "/ONE.DSK", diskImage('1'));
    writeFile("src" + std::to_string(n) + "/" + c.member, bootingDisk());
    ASSERT_TRUE(tool({"zip", "-q", "../" + zip, "ONE.DSK", c.member}, src));
    const ProgramResult first = headless({"--rom", fixtureRom, "--disk", zip, "--frames", "1"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    const std::string description = resolvedLine(first, zip).first;
    const std::string before = "2 disks in the zip (the other is cached as ";
    const std::string after = ": give that path to --disk to run it), ONE.DSK from the zip";
    ASSERT_TRUE(description.starts_with(before) && description.ends_with(after)) << description;
    const std::string other =
        description.substr(before.size(), description.size() - before.size() - after.size());
    EXPECT_EQ(fs::path(other).parent_path(), cache());
    EXPECT_TRUE(fs::path(other).filename().string().ends_with("-" + c.cached)) << other;

    const ProgramResult second =
        headless({"--rom", fixtureRom, "--disk", other, "--test-port", "7", "--frames", "600"});
    EXPECT_EQ(second.exitCode, 42) << second.err;
  }
}

// An entry of a playlist that names no disk of the archive is named in a
// warning, escaped as names are, and the disk the rest of it names first is
// mounted.
TEST_F(DiskArgumentTest, APlaylistEntryTheArchiveLacksIsWarnedOf) {
  if (findExecutable("zip").empty()) GTEST_SKIP() << "zip is not installed";
  writeFile("games/DISK1.DSK", diskImage('1'));
  writeFile("games/DISK2.DSK", diskImage('2'));
  writeFile("games/GAMES.M3U", "#EXTM3U\nDISK\x1B[2J9.DSK\nDISK2.DSK\n");
  ASSERT_TRUE(tool({"zip", "-q", "../games.zip", "DISK1.DSK", "DISK2.DSK", "GAMES.M3U"}, dir / "games"));
  const ProgramResult result = headless({"--rom", fixtureRom, "--disk", "games.zip", "--frames", "1"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const auto [description, path] = resolvedLine(result, "games.zip");
  EXPECT_EQ(description, "DISK2.DSK from the zip");
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(path), diskImage('2'));
  EXPECT_EQ(count(result.err,
                  "[WARN] --disk: games.zip: the zip's playlist GAMES.M3U names DISK\\x1B[2J9.DSK, "
                  "which is not a disk in the zip; the rest of the playlist sets the order\n"),
            1)
      << result.err;
}

TEST_F(DiskArgumentTest, GzipSample) {
  QELP_REQUIRE_TESTDATA("archives/zip-gzip/dm-140x1.po.gz");
  const std::string gz = copySample("dm-140x1.po.gz");
  const ProgramResult result = headless({"--rom", fixtureRom, "--disk", gz, "--frames", "1"});
  auto [description, path] = resolvedLine(result, gz);
  EXPECT_EQ(description, "ungzipped");
  EXPECT_TRUE(path.ends_with("-dm-140x1.po")) << path;
}

// What cat a.gz b.gz (or pigz, bgzip) makes: the disk is every member's bytes.
TEST_F(DiskArgumentTest, MultiMemberGzip) {
  if (findExecutable("gzip").empty()) GTEST_SKIP() << "gzip is not installed";
  const std::string disk = diskImage('m');
  writeFile("a", disk.substr(0, 100'000));
  writeFile("b", disk.substr(100'000));
  ASSERT_TRUE(tool({"gzip", "-n", "a", "b"}));
  writeFile("two.dsk.gz", readFileText(dir / "a.gz") + readFileText(dir / "b.gz"));
  const ProgramResult result = headless({"--rom", fixtureRom, "--disk", "two.dsk.gz", "--frames", "1"});
  auto [description, path] = resolvedLine(result, "two.dsk.gz");
  EXPECT_EQ(description, "ungzipped");
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(path), disk);
}

// Archives that cannot give a disk: each refusal is one line and exit 1, and
// the archive itself is left untouched.
TEST_F(DiskArgumentTest, BadArchivesAreRefusedAndLeftAsTheyWere) {
  for (const char* name : {"zip", "7zz"})
    if (findExecutable(name).empty()) GTEST_SKIP() << name << " is not installed";
  writeFile("src/GAME.DSK", diskImage('g'));
  const fs::path src = dir / "src";
  ASSERT_TRUE(tool({"zip", "-q", "-P", "secret", "../encrypted.zip", "GAME.DSK"}, src));
  ASSERT_TRUE(tool({"zip", "-q", "-Z", "bzip2", "../bzip2.zip", "GAME.DSK"}, src));
  ASSERT_TRUE(tool({"zip", "-q", "-0", "../stored.zip", "GAME.DSK"}, src));
  ASSERT_TRUE(tool({"7zz", "a", "-bso0", "-bsp0", "-psecret", "../encrypted.7z", "GAME.DSK"}, src));
  ASSERT_TRUE(tool({"7zz", "a", "-bso0", "-bsp0", "-psecret", "-mhe=on", "../hidden.7z", "GAME.DSK"}, src));
  ASSERT_TRUE(tool({"7zz", "a", "-bso0", "-bsp0", "-m0=Copy", "../copy.7z", "GAME.DSK"}, src));
  ASSERT_TRUE(tool({"7zz", "a", "-bso0", "-bsp0", "-m0=Deflate64", "../deflate64.7z", "GAME.DSK"}, src));
  // A gzip stream whose trailer declares more than any disk: refused before it is unpacked.
  // Header, an empty deflate block, CRC-32 and ISIZE ($02400001).
  writeFile("declared.dsk.gz", "\x1F\x8B\x08" + std::string(7, '\0') + std::string("\x03\x00", 2) +
                                   std::string(4, '\0') + std::string("\x01\x00\x40\x02", 4));

  const std::string stored = readFileText(dir / "stored.zip");
  const std::string copy = readFileText(dir / "copy.7z");
  const size_t storedDisk = stored.find(diskImage('g'));
  const size_t copiedDisk = copy.find(diskImage('g'));
  ASSERT_NE(storedDisk, std::string::npos);
  ASSERT_NE(copiedDisk, std::string::npos);
  std::string flipped = stored;
  flipped[storedDisk + 5000] ^= 1;
  writeFile("flipped.zip", flipped);
  // The same damage under a name that would forge a line and take over the
  // terminal (ESC, LF, the C1 CSI byte, BEL).
  for (size_t at = flipped.find("GAME.DSK"); at != std::string::npos; at = flipped.find("GAME.DSK", at))
    flipped.replace(at, 8, "\x1B\n\x9B\x07.DSK");
  writeFile("hostile.zip", flipped);
  writeFile("cut.zip", stored.substr(0, stored.size() - 30));
  // A playlist that fails its CRC-32: the disk it names cannot be known.
  writeFile("src/GAMES.M3U", "#EXTM3U\nGAME.DSK\n");
  ASSERT_TRUE(tool({"zip", "-q", "-0", "../badlist.zip", "GAME.DSK", "GAMES.M3U"}, src));
  ASSERT_TRUE(
      tool({"7zz", "a", "-bso0", "-bsp0", "-m0=Copy", "../badlist.7z", "GAME.DSK", "GAMES.M3U"}, src));
  for (const char* name : {"badlist.zip", "badlist.7z"}) {
    std::string archive = readFileText(dir / name);
    const size_t playlist = archive.find("#EXTM3U");
    ASSERT_NE(playlist, std::string::npos) << name;
    archive[playlist + 1] ^= 1;
    writeFile(name, archive);
  }
  flipped = copy;
  flipped[copiedDisk + 5000] ^= 1;
  writeFile("flipped.7z", flipped);
  writeFile("cut.7z", copy.substr(0, copy.size() / 2));
  writeFile("notes.7z", "These are my notes, not an archive.\n");
  fs::copy_file(sourceDir() / "tests/acquire/fixtures/sevenzip/members-65537.7z", dir / "many.7z");
  fs::copy_file(sourceDir() / "tests/acquire/fixtures/sevenzip/block-256mib-1.7z", dir / "big.7z");

  struct Case {
    std::string disk;
    std::string error;
  };
  std::vector<Case> cases = {
      {"encrypted.zip",
       "GAME.DSK: encrypted or compressed with method 8 " + emDash + " not readable in-process"},
      {"bzip2.zip",
       "GAME.DSK: encrypted or compressed with method 12 " + emDash + " not readable in-process"},
      {"flipped.zip", "GAME.DSK: CRC-32 mismatch " + emDash + " damaged archive"},
      {"hostile.zip", "\\x1B\\n\\x9B\\x07.DSK: CRC-32 mismatch " + emDash + " damaged archive"},
      {"badlist.zip", "GAMES.M3U: CRC-32 mismatch " + emDash + " damaged archive"},
      {"badlist.7z", "GAMES.M3U: a member fails its CRC (the archive is damaged)"},
      {"cut.zip", "no zip central directory (not an archive?)"},
      {"encrypted.7z", encrypted7z},
      {"hidden.7z", encrypted7z},
      {"deflate64.7z", unsupported7z},
      {"flipped.7z", "a member fails its CRC (the archive is damaged)"},
      {"cut.7z", "the archive is truncated"},
      {"notes.7z", "not a 7z archive"},
      {"many.7z", "the archive holds too many files"},
      {"big.7z", "the archive unpacks to more than QELP allows"},
      {"declared.dsk.gz", "gzip: declares 37,748,737 bytes unpacked, more than the 35,651,584 allowed"},
  };
  if (haveTestdata("archives/zip-gzip/zip4.zip")) {
    for (const char* sample : {"WrappedSDK.zip", "zip4.zip"}) copySample(sample);
    cases.push_back({"WrappedSDK.zip", "the archive holds no disk image QELP can mount"});
    cases.push_back({"zip4.zip", "the archive holds no disk image QELP can mount"});
  }
  for (const Case& c : cases) {
    const std::string before = readFileText(dir / c.disk);
    const auto time = fs::last_write_time(dir / c.disk);
    const ProgramResult result = headless({"--rom", fixtureRom, "--disk", c.disk, "--frames", "1"});
    EXPECT_EQ(result.exitCode, 1) << c.disk;
    EXPECT_EQ(result.err, "--disk " + c.disk + ": " + c.error + "\n");
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(dir / c.disk), before) << c.disk;
    EXPECT_EQ(fs::last_write_time(dir / c.disk), time) << c.disk;
  }
}

// Root's media cache where another user controls it (the data home is
// theirs, or the cached copy is), with their disk planted as the copy of an
// archive's disk: the planted copy is not booted, and nothing in the cache
// is read or written. One warning says why and where the run works instead:
// a private temporary folder, unpacked into afresh and gone when the run ends.
TEST_F(DiskArgumentTest, ACacheAnotherUserControlsIsNeitherReadNorWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the cache to another user";
  constexpr unsigned nobody = 65534;
  // The archive's disk boots and exits 42 through the test port; the planted one cannot.
  writeFile("src/GAME.DSK", bootingDisk());
  ASSERT_TRUE(tool({"zip", "-q", "../game.zip", "GAME.DSK"}, dir / "src"));
  const std::string zip = (dir / "game.zip").string();
  const std::vector<std::string> args = {"--rom",       fixtureRom, "--disk",   zip,
                                         "--test-port", "7",        "--frames", "600"};
  const std::string planted = diskImage('p');
  const fs::path temp = dir / "tmp";
  fs::create_directory(temp);
  options.setEnv["TMPDIR"] = temp.string();

  const auto resolved = [&](const ProgramResult& run) { return resolvedLineIn(run.err, zip); };

  for (const bool wholeHome : {true, false}) {
    SCOPED_TRACE(wholeHome ? "the data home is theirs" : "the cached copy is theirs");
    const fs::path appdata = dir / (wholeHome ? "appdata-home" : "appdata-copy");
    options.setEnv["LOCALAPPDATA"] = appdata.string();
    const ProgramResult first = headless(args);
    ASSERT_EQ(first.exitCode, 42) << first.err;
    const fs::path copy = resolved(first).second;
    ASSERT_EQ(copy.parent_path(), appdata / "QELP" / "media_cache") << first.err;
    writeFileText(copy, planted);
    std::string why;
    if (wholeHome) {
      ASSERT_EQ(runProgram("/bin/chown", {"-R", "65534:65534", (appdata / "QELP").string()}).exitCode, 0);
      why = copy.parent_path().string() +
            ": a media cache that another user controls is neither read nor written (the folder " +
            (appdata / "QELP").string() + " belongs to nobody, user 65534)";
    } else {
      ASSERT_EQ(::chown(copy.c_str(), nobody, nobody), 0);
      why = copy.string() + ": a cached copy that another user controls is not taken (" + copy.string() +
            " belongs to nobody, user 65534)";
    }
    const auto before = entriesOf(copy.parent_path());

    const ProgramResult run = headless(args);
    EXPECT_EQ(run.exitCode, 42) << "the archive's own disk boots\n" << run.err;
    const auto [description, mounted] = resolved(run);
    EXPECT_EQ(description, "GAME.DSK from the zip") << run.err;
    EXPECT_EQ(mounted.filename(), copy.filename());
    EXPECT_EQ(mounted.parent_path().parent_path(), temp) << run.err;
    EXPECT_TRUE(mounted.parent_path().filename().string().starts_with("qelp-media-")) << mounted;
    EXPECT_EQ(count(run.err, "[WARN] media cache: "), 1) << run.err;
    EXPECT_EQ(count(run.err, "[WARN] media cache: " + why + "; this run works from copies of its own in " +
                                 mounted.parent_path().string() +
                                 ", removed when it ends, the guest's writes to the disk with them\n"),
              1)
        << run.err;
    EXPECT_EQ(count(run.err, copy.string() + " \u2014"), 0) << "the planted copy is never loaded\n"
                                                            << run.err;

    EXPECT_EQ(entriesOf(copy.parent_path()), before) << "nothing written into the cache";
    EXPECT_EQ(readFileText(copy), planted);
    EXPECT_TRUE(fs::is_empty(temp)) << "the private folder is gone";
  }
}

// With TMPDIR in a folder another user controls, a private folder there is
// no way out of their media cache: the run ends at once and says why,
// promises no copies of its own, and touches nothing there, not even a
// folder a killed run of root's left, which that user could have put there.
TEST_F(DiskArgumentTest, APrivateFolderInAnotherUsersFolderIsNoWayOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  constexpr unsigned nobody = 65534;
  writeFile("src/GAME.DSK", diskImage('g'));
  ASSERT_TRUE(tool({"zip", "-q", "../game.zip", "GAME.DSK"}, dir / "src"));
  const std::string zip = (dir / "game.zip").string();
  const fs::path appdata = dir / "appdata";
  fs::create_directories(appdata / "QELP");
  ASSERT_EQ(::chown((appdata / "QELP").c_str(), nobody, nobody), 0);
  const fs::path theirs = dir / "theirs";
  const fs::path temp = theirs / "tmp";
  fs::create_directories(temp);
  ASSERT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
  options.setEnv["LOCALAPPDATA"] = appdata.string();
  options.setEnv["TMPDIR"] = temp.string();
  // As a killed run of root's leaves its folder: its mark, and a copy.
  const fs::path leftBehind = temp / "qelp-media-Kd93Ls";
  fs::create_directory(leftBehind);
  fs::permissions(leftBehind, fs::perms::owner_all);
  writeFileText(leftBehind / qelp::platform::PrivateTempFolder::markName, "");
  const fs::path copy = leftBehind / (std::string(32, 'a') + "-GAME.DSK");
  writeFileText(copy, "guest");

  const ProgramResult run = headless({"--rom", fixtureRom, "--disk", zip, "--frames", "1"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  const std::string why =
      (appdata / "QELP" / "media_cache").string() +
      ": a media cache that another user controls is neither read nor written (the folder " +
      (appdata / "QELP").string() + " belongs to nobody, user 65534)";
  EXPECT_EQ(run.err, "--disk " + zip + ": " + why + ", and no private temporary folder is made instead in " +
                         temp.string() + ", a folder another user controls too (the folder " +
                         theirs.string() +
                         " belongs to nobody, user 65534): set TMPDIR to a folder of your own\n");
  EXPECT_EQ(readFileText(copy), "guest") << "nothing in TMPDIR is touched";
  EXPECT_EQ(std::distance(fs::directory_iterator(temp), fs::directory_iterator()), 1) << "no folder is made";
}

// A run killed while it worked from a private folder leaves that folder; the
// next run that makes one removes it. One that the user has put something
// into since is not removed: the copies the cache made in it go, what the
// user put there stays, and one warning names the folder, once.
TEST_F(DiskArgumentTest, AFolderAKilledRunLeftGoesWithTheNextRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the cache to another user";
  writeFile("src/GAME.DSK", bootingDisk());
  ASSERT_TRUE(tool({"zip", "-q", "../game.zip", "GAME.DSK"}, dir / "src"));
  const std::string zip = (dir / "game.zip").string();
  fs::create_directories(cache());
  ASSERT_EQ(runProgram("/bin/chown", {"-R", "65534:65534", (dir / "appdata").string()}).exitCode, 0);
  const fs::path temp = dir / "tmp";
  fs::create_directory(temp);
  options.setEnv["TMPDIR"] = temp.string();

  // A run that works from its private folder until it is killed (its
  // standard error in `errFile`); the folder it leaves.
  const auto killedRun = [&](const fs::path& errFile) -> fs::path {
    ChildProcess run(headlessBinary(), {"--rom", fixtureRom, "--disk", zip, "--frames", "100000000"},
                     dir.path(), options.setEnv, dir / "killed-out.txt", errFile);
    fs::path mounted;
    EXPECT_TRUE(eventually([&] {
      mounted = resolvedLineIn(readFileText(errFile), zip).second;
      return !mounted.empty();
    })) << readFileText(errFile);
    run.kill();
    EXPECT_EQ(run.wait(), -SIGKILL);
    return mounted.parent_path();
  };
  const fs::path withNotes = killedRun(dir / "first-err.txt");
  ASSERT_TRUE(fs::is_directory(withNotes));
  writeFileText(withNotes / "notes.txt", "mine");
  const fs::path plain = killedRun(dir / "second-err.txt");
  ASSERT_TRUE(fs::is_directory(plain));
  ASSERT_NE(plain, withNotes);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(withNotes)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"}) << "the copies go, what the user put there stays";
  const std::string warning =
      "[WARN] media cache: " + withNotes.string() +
      " is not removed: it holds 1 entry that QELP did not put there (notes.txt); the "
      "copies QELP made in it are removed\n";
  EXPECT_EQ(count(readFileText(dir / "second-err.txt"), warning), 1) << readFileText(dir / "second-err.txt");

  const ProgramResult next =
      headless({"--rom", fixtureRom, "--disk", zip, "--test-port", "7", "--frames", "600"});
  EXPECT_EQ(next.exitCode, 42) << next.err;
  EXPECT_EQ(count(next.err, "is not removed"), 0) << next.err;
  EXPECT_FALSE(fs::exists(plain)) << "left by the killed run";
  EXPECT_EQ(readFileText(withNotes / "notes.txt"), "mine");
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(temp)) folders.push_back(entry.path());
  EXPECT_EQ(folders, std::vector<fs::path>{withNotes}) << "the next run's own folder goes as it ends";
}

// In a mount namespace whose /proc is an empty tmpfs (some containers), a
// zip is unpacked into the media cache and its disk boots: the cache folder
// held is opened as a folder again without /proc. A download, whose files
// curl is handed through /proc, is refused with a line that says so, before
// curl runs, and leaves nothing.
TEST_F(DiskArgumentTest, WhereProcIsEmptyAZipBootsAndADownloadSaysWhyNot) {
  if (builtWithSanitizers) GTEST_SKIP() << "the sanitizers' runtime needs /proc, which these runs have empty";
  const fs::path unshare = findExecutable("unshare");
  if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
  const std::vector<std::string> withEmptyProc = {
      "-m", "--propagation", "private", "/bin/sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
  std::vector<std::string> probe = withEmptyProc;
  probe.push_back("/bin/true");
  if (const ProgramResult tried = runProgram(unshare, probe); tried.exitCode != 0)
    GTEST_SKIP() << "no mount namespace with an empty /proc here: " << tried.err;
  writeFile("src/GAME.DSK", bootingDisk());
  ASSERT_TRUE(tool({"zip", "-q", "../game.zip", "GAME.DSK"}, dir / "src"));
  const std::string zip = (dir / "game.zip").string();

  std::vector<std::string> args = withEmptyProc;
  args.insert(args.end(), {headlessBinary().string(), "--rom", fixtureRom, "--disk", zip, "--test-port", "7",
                           "--frames", "600"});
  const ProgramResult run = runProgram(unshare, args, options);
  EXPECT_EQ(run.exitCode, 42) << run.err;
  const auto [description, mounted] = resolvedLine(run, zip);
  EXPECT_EQ(description, "GAME.DSK from the zip") << run.err;
  EXPECT_EQ(fs::path(mounted).parent_path(), cache()) << run.err;

  if (const std::string missing = missingDownloadTools(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string url = "http://127.0.0.1:9/game.dsk";
  args = withEmptyProc;
  args.insert(args.end(), {headlessBinary().string(), "--rom", fixtureRom, "--disk", url, "--frames", "1"});
  const ProgramResult download = runProgram(unshare, args, options);
  EXPECT_EQ(download.exitCode, 1) << download.err;
  EXPECT_EQ(download.err,
            "--disk " + url +
                ": curl is handed the download's file through /proc/self/fd, which cannot be used "
                "here (No such file or directory): a download needs /proc mounted\n");
  const std::vector<fs::path> unpacked = {mounted};
  std::vector<fs::path> inCache;
  for (const auto& entry : fs::directory_iterator(cache())) inCache.push_back(entry.path());
  EXPECT_EQ(inCache, unpacked) << "no temporary file is left";
}

// Input that cannot be an archive or a URL for curl: what is wrong is said
// in words, the argument named once (by "--disk <argument>:") and escaped,
// and nothing waits on a FIFO.
TEST_F(DiskArgumentTest, WhatIsWrongWithTheInputIsSaidInWords) {
  const std::string hostile = "\x1B[2J\r\n\x7F\xC2\x9B.zip";
  for (const std::string& fifo : {std::string("pipe.zip"), hostile})
    ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0600), 0);
  fs::create_directory(dir / "folder.7z");
  const std::string fifoText =
      "it is a named pipe (FIFO), not a file: an archive or image is read from a file";
  const std::pair<std::string, std::string> cases[] = {
      {"pipe.zip", "pipe.zip: " + fifoText},
      {hostile, "\\x1B[2J\\r\\n\\x7F\\xC2\\x9B.zip: " + fifoText},
      {"folder.7z", "folder.7z: it is a folder, not a file"},
      {"missing.gz", "missing.gz: No such file or directory"},
      {"http://127.0.0.1:9/\xFF.dsk",
       "http://127.0.0.1:9/\\xFF.dsk: the URL holds bytes that are not UTF-8 text (write such bytes as %XX)"},
  };
  for (const auto& [disk, text] : cases) {
    const ProgramResult result = headless({"--rom", fixtureRom, "--disk", disk, "--frames", "1"});
    EXPECT_EQ(result.exitCode, 1) << text;
    EXPECT_EQ(result.err, "--disk " + text + "\n");
  }
  // A disk image that is no file is refused in the same words, never opened
  // (a FIFO would wait for a writer). An ".image" name is sniffed for a
  // DiskCopy header first; a FIFO is not opened for that either.
  for (const char* fifo : {"pipe.image", "pipe.dsk"}) ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0600), 0);
  {  // a socket's entry stays after its descriptor is closed
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (dir / "socket.woz").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  const std::pair<std::string, std::string> images[] = {
      {"pipe.image", fifoText},
      {"pipe.dsk", fifoText},
      {"/dev/null", "it is a device, not a file: an archive or image is read from a file"},
      {"socket.woz", "it is a socket, not a file: an archive or image is read from a file"},
  };
  for (const auto& [disk, text] : images) {
    const ProgramResult image = headless({"--rom", fixtureRom, "--disk", disk, "--frames", "1"});
    EXPECT_EQ(image.exitCode, 1) << image.err;
    EXPECT_TRUE(
        image.err.ends_with("the Disk II cannot mount the disk: Cannot open " + disk + ": " + text + "\n"))
        << image.err;
  }
}

class DiskArgumentDownloadTest : public DiskArgumentTest {
 protected:
  void SetUp() override {
    DiskArgumentTest::SetUp();
    const std::string missing = missingDownloadTools();
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (findExecutable("zip").empty()) GTEST_SKIP() << "zip is not installed";
    writeFile("served/GAME.DSK", diskImage('w'));
    ASSERT_TRUE(tool({"zip", "-q", "pack.zip", "GAME.DSK"}, dir / "served"));
    std::string error;
    server = startFileServer(dir / "served", error);
    if (!server) GTEST_SKIP() << "local server did not start: " << error;
    // No proxy and no user curl configuration.
    for (const char* name : {"CURL_HOME", "XDG_CONFIG_HOME", "HOME"})
      options.setEnv[name] = dir.path().string();
    options.setEnv["no_proxy"] = "127.0.0.1";
    options.setEnv["NO_PROXY"] = "127.0.0.1";
  }

  std::unique_ptr<LocalServer> server;
};

// A run killed during a download leaves its two temporary files (the
// download and curl's dump of the answer headers) in the cache; the next
// run that uses the cache removes them, and only them: a temporary file
// that another run still writes (holds in use) stays, whatever its name.
TEST_F(DiskArgumentTest, TemporaryFilesOfAKilledDownloadAreSweptByTheNextRun) {
  if (const std::string missing = missingDownloadTools(); !missing.empty()) GTEST_SKIP() << missing;
  std::string error;
  const std::unique_ptr<LocalServer> answers = startSpecialAnswers(error);
  if (!answers) GTEST_SKIP() << "local server did not start: " << error;
  for (const char* name : {"CURL_HOME", "XDG_CONFIG_HOME", "HOME"})
    options.setEnv[name] = dir.path().string();
  options.setEnv["no_proxy"] = "127.0.0.1";
  options.setEnv["NO_PROXY"] = "127.0.0.1";

  const auto temporaries = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(cache(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().ends_with(".qelptmp"))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // The server sends 10 of 100,000 bytes, then waits a minute.
  ChildProcess killed(headlessBinary(),
                      {"--rom", fixtureRom, "--disk", answers->url("/slow"), "--frames", "1"}, dir.path(),
                      options.setEnv, dir / "killed-out.txt", dir / "killed-err.txt");
  ASSERT_TRUE(eventually([&] { return temporaries().size() == 2; })) << readFileText(dir / "killed-err.txt");
  killed.kill();
  ASSERT_EQ(killed.wait(), -SIGKILL);
  const std::vector<std::string> stale = temporaries();
  for (const std::string& name : stale)
    EXPECT_NE(name.find("." + std::to_string(killed.pid) + "-"), std::string::npos) << name;
  // Another run's download in progress, under the id of one that ended.
  const std::string inUse = "running.dsk." + std::to_string(killed.pid) + "-9.qelptmp";
  const qelp::test::HeldLock anotherRun(writeFile("appdata/QELP/media_cache/" + inUse, "in use"));
  ASSERT_TRUE(anotherRun.isHeld());

  const ProgramResult next =
      headless({"--rom", fixtureRom, "--disk", answers->url("/zip/"), "--frames", "1"});
  EXPECT_EQ(next.exitCode, 0) << next.err;
  EXPECT_EQ(temporaries(), std::vector<std::string>{inUse});
}

// A stop during a download that holds the run (a server that sends slowly)
// ends the download and the run as a stop ends any run: curl ends, nothing
// of the download is left (its temporary files, and the private folder of a
// run whose media cache another user controls), one line says the run was
// interrupted, and the exit code is 128 + the signal.
TEST_F(DiskArgumentTest, AStopDuringADownloadEndsItAndTheRun) {
  if (const std::string missing = missingDownloadTools(); !missing.empty()) GTEST_SKIP() << missing;
  std::string error;
  const std::unique_ptr<LocalServer> answers = startSpecialAnswers(error);
  if (!answers) GTEST_SKIP() << "local server did not start: " << error;
  for (const char* name : {"CURL_HOME", "XDG_CONFIG_HOME", "HOME"})
    options.setEnv[name] = dir.path().string();
  options.setEnv["no_proxy"] = "127.0.0.1";
  options.setEnv["NO_PROXY"] = "127.0.0.1";
  const fs::path temp = dir / "tmp";
  fs::create_directory(temp);
  options.setEnv["TMPDIR"] = temp.string();
  const std::string url = answers->url("/slow");

  // The temporary files below `folder`, however deep.
  const auto temporariesUnder = [](const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().ends_with(".qelptmp")) found.push_back(it->path());
    return found;
  };
  struct Case {
    int signal;
    const char* name;
    bool foreignCache;  // the run downloads into a private folder of its own
  };
  std::vector<Case> cases = {
      {SIGINT, "SIGINT", false}, {SIGTERM, "SIGTERM", false}, {SIGHUP, "SIGHUP", false}};
  // Each wait of a case: far longer than a stop takes, far shorter than the download it stops.
  constexpr std::chrono::seconds caseCap{25};
  if (::geteuid() == 0) cases.push_back({SIGINT, "SIGINT", true});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.foreignCache ? ", a cache another user controls" : ""));
    fs::remove_all(dir / "appdata");
    fs::create_directories(cache());
    if (c.foreignCache) {
      ASSERT_EQ(runProgram("/bin/chown", {"-R", "65534:65534", (dir / "appdata").string()}).exitCode, 0);
    }
    const fs::path downloads = c.foreignCache ? temp : cache();
    ChildProcess run(headlessBinary(), {"--rom", fixtureRom, "--disk", url, "--frames", "1"}, dir.path(),
                     options.setEnv, dir / "stop-out.txt", dir / "stop-err.txt");
    // curl runs, with the download and the answer's headers open.
    std::vector<int> curl;
    ASSERT_TRUE(eventually(
        [&] {
          curl = childrenOf(run.pid, "curl");
          return curl.size() == 1 && temporariesUnder(downloads).size() == 2;
        },
        caseCap))
        << readFileText(dir / "stop-err.txt");
    ::kill(run.pid, c.signal);
    // A download the stop did not end would hold the run for a minute or
    // more (the server's silence, then curl's tries): the first case that
    // fails ends the test, well within ctest's limit.
    ASSERT_EQ(run.wait(caseCap), 128 + c.signal) << readFileText(dir / "stop-err.txt");

    const std::string err = readFileText(dir / "stop-err.txt");
    EXPECT_TRUE(err.ends_with(std::string("[QELP headless] interrupted by ") + c.name +
                              " during the set-up, before the first frame\n"))
        << err;
    EXPECT_EQ(count(err, "--disk"), 0) << "no failure of the download is reported\n" << err;
    EXPECT_TRUE(livingProcessesInGroup(curl.front()).empty()) << "curl ended";
    EXPECT_TRUE(temporariesUnder(cache()).empty());
    EXPECT_TRUE(fs::is_empty(temp)) << "no private folder is left";
  }
}

// The line a download begins with: what the run now waits for, and how long.
std::string downloadWaitLine(const std::string& url) {
  return "[QELP headless] " + url +
         ": downloading, waiting for the server (curl gives up a try after 15 s without a connection, 15 s "
         "without data or 2 minutes in all, and tries 2 more times)\n";
}

TEST_F(DiskArgumentDownloadTest, UrlsAreDownloadedOnceAndUnpacked) {
  const std::string url = server->url("/pack.zip?x=1");
  const std::vector<std::string> args = {"--rom", fixtureRom, "--disk", url, "--frames", "1"};
  ProgramResult first = headless(args);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  ASSERT_TRUE(first.err.starts_with(downloadWaitLine(url))) << first.err;
  first.err.erase(0, downloadWaitLine(url).size());
  auto [description, path] = resolvedLine(first, url);
  EXPECT_EQ(description, "downloaded, GAME.DSK from the zip");
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(path), diskImage('w'));

  const ProgramResult again = headless(args);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(
      resolvedLine(again, url),
      std::make_pair(std::string("from the download cache, GAME.DSK from the zip (cached copy)"), path));

  const std::string missing = server->url("/missing.zip");
  const ProgramResult notFound = headless({"--rom", fixtureRom, "--disk", missing, "--frames", "1"});
  EXPECT_EQ(notFound.exitCode, 1);
  EXPECT_EQ(notFound.err, downloadWaitLine(missing) + "--disk " + missing +
                              ": download failed, the server answered 404 File not found (curl exit 22): " +
                              missing + "\n");
}

// A server that takes the connection and never answers holds the run with a
// line that says so, and is given up long before a whole try's 2 minutes
// (three tries of 15 silent seconds); the cap on the run is the test's own.
TEST_F(DiskArgumentDownloadTest, AServerThatNeverAnswersIsWaitedForWithALineAndGivenUp) {
  std::string error;
  const std::unique_ptr<LocalServer> answers = startSpecialAnswers(error);
  if (!answers) GTEST_SKIP() << "local server did not start: " << error;
  const std::string url = answers->url("/silent");
  RunOptions capped = options;
  capped.timeoutSeconds = 150;
  const ProgramResult silent =
      runProgram(headlessBinary(), {"--rom", fixtureRom, "--disk", url, "--frames", "1"}, capped);
  EXPECT_EQ(silent.signal, 0) << "the run had to be killed: " << silent.err;
  EXPECT_EQ(silent.exitCode, 1) << silent.err;
  EXPECT_EQ(silent.err, downloadWaitLine(url) + "--disk " + url +
                            ": download failed, it timed out (curl exit 28): " + url + "\n");
}

}  // namespace
