// The file rules of the folder write-back, on volumes made with the volume
// editor from a served folder, as a folder-backed block device would run
// its passes: each pass gets the previous pass's sync time, the backing's
// fingerprint registry and the mount listing of what was served.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "acquire/ProdosVolume.h"
#include "media/FileIdentity.h"
#include "media/HostNames.h"
#include "media/ProdosFolderDecoder.h"
#include "platform/FileTimes.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace qelp;
using qelp::test::LogCapture;

namespace {

using Bytes = std::vector<u8>;

// Turns a string into its bytes, one char each with no terminator, so expected file contents
// compare as raw bytes.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Reads the host file's modification time in the same file-time units as mountTime and syncTime,
// so the values compare directly. A failed lookup yields 0, which no real stamp equals.
i64 writeTimeOf(const fs::path& path) {
  std::error_code ec;
  const auto time = platform::fileSizeAndTime(path, ec);
  return time ? platform::fileTimeFromUnix(time->modifiedSeconds, time->modifiedNanoseconds) : 0;
}

// True only when no write bit is set for owner, group or others. A file whose owner cannot write
// but whose group can still counts as writable.
bool isReadOnly(const fs::path& path) {
  const fs::perms mode = fs::status(path).permissions();
  return (mode & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) ==
         fs::perms::none;
}

// A served folder and the volume the guest was given of it.
class ServedFolder : public ::testing::Test {
 protected:
  static constexpr i64 mountTime = 132'000'000'000'000'000;  // 2019: every served file is older

  // Puts a host file into the folder (dated before the mount) and the same
  // bytes into the volume, recording what was served.
  void serve(const std::string& folder, const std::string& hostName, const std::string& prodosName,
             u8 fileType, u16 auxType, const Bytes& bytes) {
    // An empty folder name means the served root itself. Otherwise the file goes into that
    // subfolder, which is created on the host if needed.
    const fs::path hostFolder = folder.empty() ? root : root / folder;
    fs::create_directories(hostFolder);
    qelp::test::writeFileBytes(hostFolder / hostName, bytes);
    // Dating the host file before mountTime makes it look untouched since the last sync, so only a
    // later hostEdit marks it as changed on the host.
    setTime(hostFolder / hostName, mountTime - 10'000'000);
    MountRecord record;
    record.hostName = hostName;
    record.prodosName = prodosName;
    record.contentKnown = true;
    record.fileType = fileType;
    record.auxType = auxType;
    // The fingerprint of the served bytes is what the pass has to compare the guest's current data
    // against to decide whether the guest changed the file.
    record.fingerprint = fnv1a64(bytes.data(), bytes.size());
    // This is the same access value the lock tests restore with guestAccess, so a pass sees a lock
    // change only when a test sets another value.
    record.access = 0xE3;
    // Listings hold one list of records per host folder, keyed by that folder's path key.
    listings[hostPathKey(hostFolder)].push_back(record);
    // The subfolder gets its directory record in the root listing, and its volume directory, only
    // the first time. Serving a second file into GAMES therefore adds neither again.
    if (!folder.empty() && !listed(root, folder)) {
      MountRecord directory;
      directory.hostName = folder;
      directory.prodosName = folder;
      directory.isDirectory = true;
      listings[hostPathKey(root)].push_back(directory);
      ASSERT_TRUE(volume.makeDirectory("/SERVED/" + folder, error)) << error;
    }
    // The volume gets the same bytes under the ProDOS name, so right after serve the host, the
    // guest and the recorded fingerprint all agree.
    guestWrite((folder.empty() ? "" : folder + "/") + prodosName, fileType, auxType, bytes);
  }

  // Writes or replaces a file under /SERVED, the name the volume was formatted with. An ASSERT
  // inside a void helper ends only this helper, not the test.
  void guestWrite(const std::string& path, u8 fileType, u16 auxType, const Bytes& bytes) {
    ASSERT_TRUE(volume.writeFile("/SERVED/" + path, fileType, auxType, bytes, error)) << error;
  }

  // Sets the access byte of a volume directory entry.
  void guestAccess(const std::string& name, u8 access) {
    // Patches the access byte directly in the image. The image is taken out of the volume, changed
    // at the entry's slot offset, and opened again so that later volume calls and passes see the
    // new value.
    std::optional<ProdosVolume::EntryLocation> found;
    ASSERT_TRUE(volume.findEntry(ProdosVolume::DirectoryRef{}, name, found, error) && found) << error;
    std::vector<u8> image = volume.takeImage();
    image[prodos::slotOffset(found->block, found->slot) + prodos::entry::access] = access;
    ASSERT_TRUE(volume.open(std::move(image), error)) << error;
  }

  // Looks for a host name in a folder's listing. operator[] creates an empty list for a folder it
  // has not seen, so the lookup also adds that key.
  bool listed(const fs::path& folder, const std::string& name) {
    for (const MountRecord& record : listings[hostPathKey(folder)]) {
      if (record.hostName == name) return true;
    }
    return false;
  }

  // Converts the file time back to Unix seconds and nanoseconds and sets only the modification
  // time. UTIME_OMIT leaves the access time alone, AT_SYMLINK_NOFOLLOW stamps a link itself rather
  // than its target, and the call's result is ignored.
  static void setTime(const fs::path& path, i64 fileTime) {
    i64 seconds = 0, nanos = 0;
    platform::unixFromFileTime(fileTime, seconds, nanos);
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(seconds), static_cast<long>(nanos)}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  // A host edit made now, after the last pass.
  void hostEdit(const fs::path& path, const Bytes& bytes) { qelp::test::writeFileBytes(path, bytes); }

  // Runs one write-back pass over the current image with the shared registry, listings and lock
  // bits, and carries the sync time forward as the device would. A pass that returns no sync time
  // keeps the previous one.
  FolderDecodeResult pass(bool convertText = false) {
    const FolderDecodeResult result = decodeVolumeToFolder(volume.imageBytes(), root.string(), lastSync,
                                                           &registry, convertText, &listings, &lockBits);
    if (result.hasSyncTime) lastSync = result.syncTime;
    return result;
  }

  // The temporary path is normalized before use so that root, and every listing key built from it,
  // is one absolute spelling. The fresh 1600-block volume named SERVED is why guest paths start
  // with /SERVED/.
  void SetUp() override {
    root = fs::weakly_canonical(dir / "served");
    fs::create_directories(root);
    ASSERT_TRUE(volume.open(ProdosVolume::format(1600, "SERVED", error), error)) << error;
  }

  qelp::test::TempDir dir;
  fs::path root;
  ProdosVolume volume;
  std::string error;
  MountListings listings;
  FingerprintRegistry registry;
  HostLockBits lockBits;  // the served folder's
  // Starts at mountTime, as if the mount itself were the last pass. A test can reset it to run a
  // pass with no sync time at all.
  std::optional<i64> lastSync = mountTime;
};

// The host file is newer than the sync, but the volume still holds the served bytes. The pass
// therefore writes nothing, and the host edit stays.
TEST_F(ServedFolder, AHostEditStaysWhenTheGuestLeftTheFileAlone) {
  serve("", "HELLO.txt", "HELLO", 0x04, 0, text("guest\n"));
  hostEdit(root / "HELLO.txt", text("edited on the host\n"));
  const FolderDecodeResult result = pass();
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.written, 0u);
  EXPECT_EQ(qelp::test::readFileText(root / "HELLO.txt"), "edited on the host\n");
}

// The guest's bytes no longer match the fingerprint and the host file is older than the sync, so
// the pass replaces it. The file's new stamp equals the returned sync time, which is why the
// second pass sees nothing newer and writes nothing.
TEST_F(ServedFolder, AGuestChangeReplacesTheFileStampedWithThePassStart) {
  serve("", "HELLO.txt", "HELLO", 0x04, 0, text("guest\n"));
  guestWrite("HELLO", 0x04, 0, text("changed by the guest\n"));
  const i64 before = platform::currentFileTime();
  const FolderDecodeResult result = pass();
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.written, 1u);
  EXPECT_EQ(qelp::test::readFileText(root / "HELLO.txt"), "changed by the guest\n");
  const i64 written = writeTimeOf(root / "HELLO.txt");
  EXPECT_GE(written, before);
  EXPECT_EQ(result.syncTime, written) << "the sync time is the pass start the file was stamped with";

  // The next pass finds nothing new.
  const FolderDecodeResult again = pass();
  EXPECT_EQ(again.written, 0u);
  EXPECT_EQ(writeTimeOf(root / "HELLO.txt"), written);
}

// Both sides changed each file. The host file stays, and the guest's version goes into
// .qelp-conflicts under the same relative path, with the GAMES subfolder kept.
TEST_F(ServedFolder, BothChangedKeepsTheHostFileAndStoresTheGuestsCopies) {
  serve("", "HELLO.txt", "HELLO", 0x04, 0, text("served\n"));
  serve("GAMES", "HELLO.txt", "HELLO", 0x04, 0, text("served game\n"));
  hostEdit(root / "HELLO.txt", text("host\n"));
  hostEdit(root / "GAMES" / "HELLO.txt", text("host game\n"));
  guestWrite("HELLO", 0x04, 0, text("guest 1\n"));
  guestWrite("GAMES/HELLO", 0x04, 0, text("guest game\n"));

  LogCapture log;
  const FolderDecodeResult first = pass();
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(first.conflicts, 2u);
  EXPECT_EQ(first.conflictNames, (std::vector<std::string>{"HELLO", "HELLO"}));
  EXPECT_EQ(first.written, 0u);
  const fs::path copies = root / ".qelp-conflicts";
  EXPECT_EQ(qelp::test::readFileText(root / "HELLO.txt"), "host\n");
  EXPECT_EQ(qelp::test::readFileText(copies / "HELLO.txt"), "guest 1\n");
  EXPECT_EQ(qelp::test::readFileText(copies / "GAMES" / "HELLO.txt"), "guest game\n");
  EXPECT_TRUE(log.has("WARN ProDOSVol: host kept " + (root / "HELLO.txt").string() +
                      "; guest copy stored at " + (copies / "HELLO.txt").string()));

  // The host file stays in conflict: the guest's next change is stored
  // beside the first copy, even though the host did not touch it again.
  guestWrite("HELLO", 0x04, 0, text("guest 2\n"));
  // HELLO changed again while its host file is still newer than the sync, so it conflicts again.
  // The stored copy is kept and the new one gets a .1 suffix.
  const FolderDecodeResult second = pass();
  EXPECT_EQ(second.conflicts, 2u) << "the unchanged games copy counts again, found already stored";
  EXPECT_EQ(qelp::test::readFileText(copies / "HELLO.txt.1"), "guest 2\n");
  EXPECT_EQ(qelp::test::readFileText(root / "HELLO.txt"), "host\n");
  EXPECT_EQ(qelp::test::readFileText(copies / "HELLO.txt"), "guest 1\n");
}

TEST_F(ServedFolder, ATypeChangeRenamesTheHostFile) {
  serve("", "NAME.bin", "NAME", 0x06, 0, text("same bytes"));
  serve("", "OTHER.bin", "OTHER", 0x06, 0, text("other bytes"));
  guestWrite("NAME", 0x04, 0, text("same bytes"));
  guestWrite("OTHER", 0x04, 0, text("new bytes"));
  LogCapture log;
  const FolderDecodeResult result = pass();
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.written, 2u);
  EXPECT_FALSE(fs::exists(root / "NAME.bin") || fs::exists(root / "OTHER.bin"));
  EXPECT_EQ(qelp::test::readFileText(root / "NAME.txt"), "same bytes");
  EXPECT_EQ(writeTimeOf(root / "NAME.txt"), mountTime - 10'000'000) << "renamed, not rewritten";
  EXPECT_EQ(qelp::test::readFileText(root / "OTHER.txt"), "new bytes");
  EXPECT_FALSE(log.has("INFO ProDOSVol: decode: NAME.bin \u2192 NAME.txt (type/aux changed by the guest)"));
  EXPECT_TRUE(log.has("INFO ProDOSVol: decode: OTHER.bin \u2192 OTHER.txt (type/aux changed by the guest)"));
}

TEST_F(ServedFolder, TheGuestsLockMakesTheFileReadOnly) {
  serve("", "HELLO.txt", "HELLO", 0x04, 0, text("guest\n"));
  // 0xE1 is 0xE3 with the 0x02 bit cleared. The pass turns that into a host file with no write
  // bits and unchanged bytes, and setting 0xE3 again gives the write bits back.
  guestAccess("HELLO", 0xE1);
  ASSERT_TRUE(pass().ok);
  EXPECT_TRUE(isReadOnly(root / "HELLO.txt"));
  EXPECT_EQ(qelp::test::readFileText(root / "HELLO.txt"), "guest\n");
  guestAccess("HELLO", 0xE3);
  ASSERT_TRUE(pass().ok);
  EXPECT_FALSE(isReadOnly(root / "HELLO.txt")) << "unlocking clears it again";
}

// A locked file renamed for a new type keeps the write bits the lock took,
// and gets them back when the guest unlocks it.
TEST_F(ServedFolder, AnUnlockGivesBackTheBitsTheLockTookThroughARename) {
  // The umask is pinned so the restored mode can be checked exactly whatever the process had. It
  // is put back before the assertions, so a failing check cannot leave it changed.
  const mode_t umaskBefore = ::umask(002);
  serve("", "NAME.bin", "NAME", 0x06, 0, text("same bytes"));
  fs::permissions(root / "NAME.bin", fs::perms(0664));
  guestAccess("NAME", 0xE1);
  ASSERT_TRUE(pass().ok);
  EXPECT_EQ(fs::status(root / "NAME.bin").permissions(), fs::perms(0444));

  guestAccess("NAME", 0xE3);
  // The unlock and the type change land in the same pass, so the rename and the return of the
  // write bits happen together: 0664 becomes 0444 when locked and 0664 again on NAME.txt.
  guestWrite("NAME", 0x04, 0, text("same bytes"));
  const FolderDecodeResult unlocked = pass();
  ::umask(umaskBefore);
  ASSERT_TRUE(unlocked.ok) << unlocked.message;
  EXPECT_FALSE(fs::exists(root / "NAME.bin"));
  EXPECT_EQ(fs::status(root / "NAME.txt").permissions(), fs::perms(0664));
}

// With conversion on, a guest text file takes the line ends its host file already had, so CRLF
// stays CRLF and CR stays CR. A new text file with no host copy gets LF, and a binary file keeps
// its CRs.
TEST_F(ServedFolder, TextKeepsTheHostsLineEnds) {
  serve("", "DOS.txt", "DOS", 0x04, 0, text("one\r\ntwo\r\n"));
  serve("", "MAC.txt", "MAC", 0x04, 0, text("one\rtwo\r"));
  guestWrite("DOS", 0x04, 0, text("one\rtwo\rthree\r"));
  guestWrite("MAC", 0x04, 0, text("one\rtwo\rthree\r"));
  guestWrite("NEW", 0x04, 0, text("a\rb\r"));
  guestWrite("DATA", 0x06, 0, text("a\rb\r"));
  ASSERT_TRUE(pass(true).ok);
  EXPECT_EQ(qelp::test::readFileText(root / "DOS.txt"), "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(qelp::test::readFileText(root / "MAC.txt"), "one\rtwo\rthree\r");
  EXPECT_EQ(qelp::test::readFileText(root / "NEW.txt"), "a\nb\n");
  EXPECT_EQ(qelp::test::readFileText(root / "DATA.bin"), "a\rb\r") << "only text files";
}

// A file the host deleted stays deleted while the guest still holds the served bytes. A guest
// change to a deleted file brings it back with the new bytes.
TEST_F(ServedFolder, DeletionsByTheHostStandUnlessTheGuestChangesTheFile) {
  serve("", "KEEP.txt", "KEEP", 0x04, 0, text("k"));
  serve("", "BACK.txt", "BACK", 0x04, 0, text("b"));
  fs::remove(root / "KEEP.txt");
  fs::remove(root / "BACK.txt");
  guestWrite("BACK", 0x04, 0, text("changed"));
  ASSERT_TRUE(pass().ok);
  EXPECT_FALSE(fs::exists(root / "KEEP.txt"));
  EXPECT_EQ(qelp::test::readFileText(root / "BACK.txt"), "changed");
}

TEST_F(ServedFolder, AGuestDeletionLeavesTheHostFile) {
  serve("", "HELLO.txt", "HELLO", 0x04, 0, text("x"));
  // Opening a freshly formatted image removes every guest file at once. The pass writes nothing
  // but still reports a sync time, and the host file keeps its bytes.
  ASSERT_TRUE(volume.open(ProdosVolume::format(1600, "SERVED", error), error));  // the guest deleted it
  const FolderDecodeResult result = pass();
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.written, 0u);
  EXPECT_TRUE(result.hasSyncTime);
  EXPECT_EQ(qelp::test::readFileText(root / "HELLO.txt"), "x");
}

TEST_F(ServedFolder, NamesTheGuestDidNotSeeAreNeverOverwritten) {
  // A file skipped at mount whose name differs only in case, and, with no
  // last pass to compare with, a host file that was never served.
  serve("", "KEPT.txt", "KEPT", 0x04, 0, text("served"));
  // A record marked skippedAtMount names a host file the guest never saw. Its lower-case name
  // matches the guest's NAME only when case is ignored.
  MountRecord skipped;
  skipped.hostName = "name.txt";
  skipped.skippedAtMount = true;
  listings[hostPathKey(root)].push_back(skipped);
  qelp::test::writeFileBytes(root / "name.txt", text("too big at mount"));
  qelp::test::writeFileBytes(root / "NEW.txt", text("appeared on the host"));
  guestWrite("NAME", 0x04, 0, text("guest name"));
  guestWrite("NEW", 0x04, 0, text("guest new"));
  // With no last sync, NEW.txt cannot be told apart from a host edit, so the guest's NEW goes to
  // the conflicts folder instead of over it.
  lastSync.reset();

  const FolderDecodeResult result = pass();
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(qelp::test::readFileText(root / "name.txt"), "too big at mount");
  EXPECT_EQ(qelp::test::readFileText(root / "name.txt.1"), "guest name") << "numbered on the host's spelling";
  EXPECT_EQ(qelp::test::readFileText(root / "NEW.txt"), "appeared on the host");
  EXPECT_EQ(qelp::test::readFileText(root / ".qelp-conflicts" / "NEW.txt"), "guest new");
  EXPECT_EQ(qelp::test::readFileText(root / "KEPT.txt"), "served");
  // Only NEW counts as a conflict. The guest's NAME went beside the skipped file as name.txt.1,
  // not into the conflicts folder.
  EXPECT_EQ(result.conflicts, 1u);
}

// Two host files differ only in case, and the volume holds names that could map onto both. With or
// without a sync time, and with no registry or listings, neither host file may disappear.
TEST(ProdosFolderEntry, BothSpellingsOfAHostNameSurvive) {
  qelp::test::TempDir dir;
  const fs::path root = dir / "served";
  fs::create_directories(root);
  qelp::test::writeFileText(root / "README.txt", "upper");
  qelp::test::writeFileText(root / "readme.txt", "lower");
  ProdosVolume volume;
  std::string error;
  ASSERT_TRUE(volume.open(ProdosVolume::format(280, "V", error), error));
  ASSERT_TRUE(volume.writeFile("README", 0x04, 0, text("guest"), error)) << error;
  ASSERT_TRUE(volume.writeFile("README.TXT", 0x04, 0, text("guest too"), error)) << error;
  for (const bool withSync : {false, true}) {
    const std::optional<i64> sync = withSync ? std::optional(platform::currentFileTime()) : std::nullopt;
    const FolderDecodeResult result =
        decodeVolumeToFolder(volume.imageBytes(), root.string(), sync, nullptr, false, nullptr);
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_TRUE(fs::exists(root / "README.txt"));
    EXPECT_TRUE(fs::exists(root / "readme.txt"));
  }
}

}  // namespace
