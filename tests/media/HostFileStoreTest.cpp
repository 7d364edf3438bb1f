// The host file store: replace and exclusive writes, links never followed,
// the read-only bit from the access byte, stamping, and the fingerprint
// registry's entries.

#include "media/HostFileStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "media/FileIdentity.h"
#include "platform/FileTimes.h"
#include "services/TemporaryFile.h"
#include "support/FileContents.h"
#include "support/FileModeText.h"
#include "support/LogCapture.h"
#include "support/ScopedUmask.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace qelp;
using qelp::platform::FolderHandle;

namespace {

using qelp::test::ScopedUmask;

using Bytes = std::vector<u8>;

// A fixture over a scratch folder opened as a FolderHandle, with the error string and the lock-bit
// registry shared by the helpers and the tests.
class HostFileStore : public ::testing::Test {
 protected:
  HostFileStore() {
    std::error_code ec;
    folder = FolderHandle::open(dir.path(), ec);
  }

  WriteOutcome write(const std::string& name, const Bytes& bytes, bool exclusive) {
    // Cleared before each write so that a message left by an earlier call cannot pass for this
    // call's message.
    error.clear();
    return writeHostFileAtomically(folder, dir / name, bytes, exclusive, error);
  }

  // Any name left ending in .qelptmp means that a write left its temporary file behind.
  bool noTemporaryFiles() const {
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().string().ends_with(".qelptmp")) return false;
    }
    return true;
  }

  static bool readOnly(const fs::path& path) {
    // symlink_status reads a link itself, never its target; read-only here means no write bit for
    // the owner, the group or others.
    const fs::perms mode = fs::symlink_status(path).permissions();
    return (mode & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) ==
           fs::perms::none;
  }

  qelp::test::TempDir dir;
  FolderHandle folder;
  HostLockBits lockBits;  // the served folder's
  std::string error;
};

TEST_F(HostFileStore, ReplaceAndExclusiveWrites) {
  const Bytes one{1, 2, 3};
  const Bytes two{4, 5};
  EXPECT_EQ(write("new", one, false), WriteOutcome::written);
  EXPECT_EQ(qelp::test::readFileBytes(dir / "new"), one);

  const auto before = fs::last_write_time(dir / "new");
  // Writing the same bytes again reports unchanged and leaves the modification time alone.
  EXPECT_EQ(write("new", one, false), WriteOutcome::unchanged);
  EXPECT_EQ(fs::last_write_time(dir / "new"), before) << "identical bytes are not written again";

  // Mode 0440: the replacing write must still succeed and carry the read-only mode over to the new
  // file.
  fs::permissions(dir / "new", fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(write("new", two, false), WriteOutcome::written);
  EXPECT_EQ(qelp::test::readFileBytes(dir / "new"), two);
  EXPECT_TRUE(readOnly(dir / "new")) << "a read-only file stays read-only";

  // An exclusive write refuses a taken name that holds different bytes and leaves it intact, but
  // identical bytes count as unchanged rather than taken.
  EXPECT_EQ(write("new", one, true), WriteOutcome::nameTaken);
  EXPECT_EQ(qelp::test::readFileBytes(dir / "new"), two);
  EXPECT_EQ(write("new", two, true), WriteOutcome::unchanged);
  EXPECT_EQ(write("copy", one, true), WriteOutcome::written);
  // Empty content is still written, as a zero-length file.
  EXPECT_EQ(write("empty", {}, false), WriteOutcome::written);
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
  EXPECT_TRUE(noTemporaryFiles());
}

TEST_F(HostFileStore, LinksAtTheNameAreNeverFollowed) {
  qelp::test::TempDir outside;
  const Bytes secret{'s'};
  qelp::test::writeFileBytes(outside / "secret", secret);
  fs::create_symlink(outside / "secret", dir / "link");
  fs::create_symlink(outside / "nothing", dir / "dangling");

  // A link takes its name for exclusive writes even when it dangles, so the name is judged without
  // following it.
  EXPECT_EQ(write("link", {1}, true), WriteOutcome::nameTaken);
  EXPECT_EQ(write("dangling", {1}, true), WriteOutcome::nameTaken);
  // A replacing write at a link fails instead of writing through it: the target keeps its bytes
  // and the dangling target is never created.
  EXPECT_EQ(write("link", {1}, false), WriteOutcome::error);
  EXPECT_TRUE(error.starts_with("cannot inspect " + (dir / "link").string() + ": ")) << error;
  EXPECT_EQ(qelp::test::readFileBytes(outside / "secret"), secret);
  EXPECT_FALSE(fs::exists(outside / "nothing"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(noTemporaryFiles());

  // Path comparison follows links (it only reads); the folder one does not.
  EXPECT_TRUE(fileContentEquals(dir / "link", secret));
  EXPECT_FALSE(fileContentEquals(folder, "link", secret));
}

TEST_F(HostFileStore, AFailedWriteLeavesNoTemporaryFile) {
  fs::create_directory(dir / "sub");
  qelp::test::writeFileBytes(dir / "sub" / "kept", {9});
  // A folder that stands at the name is refused, not replaced.
  EXPECT_EQ(write("sub", {1}, false), WriteOutcome::error) << "a folder is not replaced";
  EXPECT_TRUE(error.starts_with("cannot replace " + (dir / "sub").string() + ": ")) << error;
  EXPECT_TRUE(fs::is_directory(dir / "sub"));

  // A folder removed while its handle is open takes no new file; the
  // message names the file and its folder, never the temporary name.
  fs::create_directory(dir / "gone");
  std::error_code ec;
  // The handle is opened before the folder is removed, so the write goes through a handle to a
  // folder that no longer exists.
  const FolderHandle gone = FolderHandle::open(dir / "gone", ec);
  fs::remove(dir / "gone");
  EXPECT_EQ(writeHostFileAtomically(gone, dir / "gone" / "f", Bytes{1}, false, error), WriteOutcome::error);
  EXPECT_EQ(error, "cannot write " + (dir / "gone" / "f").string() +
                       ": its folder does not take the new file (No such file or directory)");

  if (::geteuid() != 0) {  // permissions do not hold root back
    // With owner read and execute only, names still resolve, but no file can be created in the
    // folder.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(write("locked", {1}, false), WriteOutcome::error);
    // Write access comes back right after the attempt, so the rest of the test and the cleanup of
    // the folder run on a writable folder.
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_EQ(error, "cannot write " + (dir / "locked").string() +
                         ": its folder does not take the new file (Permission denied)");
  }
  EXPECT_TRUE(noTemporaryFiles());
}

TEST_F(HostFileStore, ReadOnlyFollowsTheGuestsLock) {
  struct Case {
    fs::perms before;
    u8 access;
    fs::perms after;
  };
  using P = fs::perms;
  // In these cases the result follows the 0x02 bit of the access byte. When it is set, the owner
  // alone gets write, so 0440 becomes 0640; when it is clear, every write bit goes, so 0604
  // becomes 0404. A file with no bits at all gains owner write and nothing else.
  const Case cases[] = {
      {P::owner_read | P::group_read, 0xE3, P::owner_read | P::owner_write | P::group_read},
      {P::owner_read | P::owner_write | P::others_read, 0xE1, P::owner_read | P::others_read},
      {P::owner_read | P::owner_write, 0xC3, P::owner_read | P::owner_write},
      {P::none, 0x03, P::owner_write},
  };
  for (const Case& c : cases) {
    qelp::test::writeFileBytes(dir / "f", {1});
    fs::permissions(dir / "f", c.before);
    setHostReadOnly(folder, dir / "f", c.access, &lockBits);
    EXPECT_EQ(qelp::test::FileMode(fs::status(dir / "f").permissions()), qelp::test::FileMode(c.after))
        << int{c.access};
    // The file is then removed, so each case begins with a newly written file.
    fs::permissions(dir / "f", P::owner_all);
    fs::remove(dir / "f");
  }
}

TEST_F(HostFileStore, AnUnlockGivesBackTheWriteBitsALockTookWithinTheUmask) {
  struct Case {
    fs::perms before;
    mode_t umask;
    bool lockFirst;
    fs::perms afterUnlock;
  };
  // An unlock gives back the write bits the earlier lock removed, masked by the umask: 0666 under
  // 022 comes back as 0644. With no lock on record only the owner's write bit is offered, and a
  // umask of 0222 withholds even that.
  const Case cases[] = {
      {fs::perms(0644), 022, true, fs::perms(0644)},   {fs::perms(0664), 002, true, fs::perms(0664)},
      {fs::perms(0666), 022, true, fs::perms(0644)},   // never more than the umask allows
      {fs::perms(0444), 022, false, fs::perms(0644)},  // locked before: the owner's bit only
      {fs::perms(0444), 0222, false, fs::perms(0444)},
  };
  for (const Case& c : cases) {
    // The umask holds for this iteration only and is restored when mask goes out of scope.
    const ScopedUmask mask(c.umask);
    qelp::test::writeFileBytes(dir / "f", {1});
    fs::permissions(dir / "f", c.before);
    if (c.lockFirst) {
      // Access 0xE1 locks, taking every write bit and leaving 0444.
      setHostReadOnly(folder, dir / "f", 0xE1, &lockBits);
      EXPECT_EQ(fs::status(dir / "f").permissions(), fs::perms(0444));
    }
    setHostReadOnly(folder, dir / "f", 0xE3, &lockBits);
    EXPECT_EQ(qelp::test::FileMode(fs::status(dir / "f").permissions()), qelp::test::FileMode(c.afterUnlock))
        << "before " << qelp::test::FileMode(c.before) << ", umask " << std::oct << c.umask;
    fs::remove(dir / "f");
  }
}

// The bits a lock took belong to the file, not to its name: they follow a
// rename, a new file at the old name gets none, and the entries of files
// that are gone are dropped.
TEST_F(HostFileStore, UnlockBitsFollowTheFileNotItsName) {
  // Umask 002 lets the group's write bit come back, so a restored 0664 can be told apart from the
  // owner-only 0644.
  const ScopedUmask mask(002);
  const auto lockedFile = [&](const std::string& name) {
    qelp::test::writeFileBytes(dir / name, {1});
    fs::permissions(dir / name, fs::perms(0664));
    setHostReadOnly(folder, dir / name, 0xE1, &lockBits);
    EXPECT_EQ(fs::status(dir / name).permissions(), fs::perms(0444));
  };

  lockedFile("f");
  fs::rename(dir / "f", dir / "g");
  setHostReadOnly(folder, dir / "g", 0xE3, &lockBits);
  EXPECT_EQ(fs::status(dir / "g").permissions(), fs::perms(0664)) << "renamed, the file keeps its bits";

  lockedFile("f");
  fs::remove(dir / "f");
  qelp::test::writeFileBytes(dir / "f", {2});
  // This new file is read-only without a recorded lock, so an unlock gives it only the owner's
  // write bit.
  fs::permissions(dir / "f", fs::perms(0444));
  setHostReadOnly(folder, dir / "f", 0xE3, &lockBits);
  EXPECT_EQ(fs::status(dir / "f").permissions(), fs::perms(0644))
      << "another file at the old name: the owner's bit";

  lockedFile("h");
  lockedFile("kept");
  fs::rename(dir / "kept", dir / "moved");
  fs::remove(dir / "h");
  EXPECT_EQ(lockBits.size(), 3u) << "the first f's, h's and kept's";
  // forgetGone drops the entries whose files are no longer in the folder; the entry of the renamed
  // file stays.
  lockBits.forgetGone();
  EXPECT_EQ(lockBits.size(), 1u) << "only the file still in the folder";
  setHostReadOnly(folder, dir / "moved", 0xE3, &lockBits);
  EXPECT_EQ(fs::status(dir / "moved").permissions(), fs::perms(0664));
}

// The time is the file's before it has its name: nothing is ever stamped
// through a name another program could have changed meanwhile.
TEST_F(HostFileStore, StampedTimesAreSetBeforeTheNameAndReadBackExactly) {
  // 1'600'000'000 s and 123'456'700 ns in 100-ns units are 1'600'000'000 × 10'000'000 + 1'234'567,
  // plus the epoch offset checked below.
  const i64 stamp = platform::fileTimeFromUnix(1'600'000'000, 123'456'700);
  i64 seenBeforeRename = 0;
  // The seam runs at each stage of the temporary file. At beforeRename it reads the write time
  // through the folder handle under the temporary name, which shows the stamp is already on the
  // file before the file takes its real name.
  TemporaryFile::setSeamForTests([&](TemporaryFile::Stage stage, const FolderHandle& in,
                                     const std::string& tempName, const std::string&) {
    if (stage == TemporaryFile::Stage::beforeRename) readWriteTime(in, tempName, seenBeforeRename);
  });
  // newest carries in the time to stamp and receives the time read back.
  i64 newest = stamp;
  const WriteOutcome outcome = writeHostFileAtomically(folder, dir / "f", Bytes{1}, false, error, &newest);
  // The seam is cleared before any assertion can end the test, so it never outlives this write.
  TemporaryFile::setSeamForTests({});
  ASSERT_EQ(outcome, WriteOutcome::written) << error;
  EXPECT_EQ(seenBeforeRename, stamp);
  EXPECT_EQ(newest, stamp) << "the time read back";
  i64 read = 0;
  ASSERT_TRUE(readWriteTime(folder, "f", read));
  EXPECT_EQ(read, stamp);
  std::error_code ec;
  const auto unixTime = platform::fileSizeAndTime(dir / "f", ec);
  ASSERT_TRUE(unixTime);
  // Seconds and nanoseconds come back exactly, because 123'456'700 ns is a whole number of 100-ns
  // units.
  EXPECT_EQ(unixTime->modifiedSeconds, 1'600'000'000);
  EXPECT_EQ(unixTime->modifiedNanoseconds, 123'456'700);
  EXPECT_EQ(stamp, 116'444'736'000'000'000 + 16'000'000'001'234'567) << "100-ns units since 1601";

  // Negative Unix seconds with a positive fraction, which must still round-trip.
  const i64 early = platform::fileTimeFromUnix(-2, 250'000'000);  // before 1970
  newest = early;
  ASSERT_EQ(writeHostFileAtomically(folder, dir / "g", Bytes{2}, true, error, &newest),
            WriteOutcome::written);
  EXPECT_EQ(newest, early);
  ASSERT_TRUE(readWriteTime(folder, "g", read));
  EXPECT_EQ(read, early);
}

TEST(HostFileStoreRegistry, EntriesAreFoundAndReplacedByTheirKey) {
  // Hashing no bytes yields the 64-bit FNV-1a offset basis.
  EXPECT_EQ(fnv1a64(nullptr, 0), 0xCBF29CE484222325ull);
  FingerprintRegistry registry;
  const std::string key = "/srv/served/HELLO";
  recordFingerprint(&registry, key, 1, true);
  ASSERT_EQ(registry.size(), 1u);
  // An entry is the key, a NUL, the fingerprint as 16 hex digits, then L or U for the lock flag.
  EXPECT_EQ(*registry.begin(), key + std::string(1, '\0') + "0000000000000001L");
  recordFingerprint(&registry, key + "X", 7, false);
  // Recording the same key again replaces its entry instead of adding a second one.
  recordFingerprint(&registry, key, 2, false);
  registry.insert("/srv/served/HELLO.txt");  // a conflict marker beside them
  EXPECT_EQ(registry.count(key + std::string(1, '\0') + "0000000000000002U"), 1u);
  // The key's entry, the entry for key X, and the marker.
  EXPECT_EQ(registry.size(), 3u);

  const FingerprintLookup found = lookupFingerprint(&registry, key);
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.fingerprint, 2u);
  EXPECT_FALSE(found.locked);
  const FingerprintLookup other = lookupFingerprint(&registry, key + "X");
  EXPECT_EQ(other.fingerprint, 7u);
  // A key must match in full up to the NUL, so a prefix of a stored key finds nothing.
  EXPECT_FALSE(lookupFingerprint(&registry, "/srv/served/HELL").found);
  // A null registry finds nothing, and a record into it does nothing.
  EXPECT_FALSE(lookupFingerprint(nullptr, key).found);
  recordFingerprint(nullptr, key, 3, false);

  // An entry of another length is ignored, and erased by the next record.
  registry.insert(key + "Y" + std::string(1, '\0') + "123");
  EXPECT_FALSE(lookupFingerprint(&registry, key + "Y").found);
  recordFingerprint(&registry, key + "Y", 0xABCDEF, true);
  EXPECT_EQ(lookupFingerprint(&registry, key + "Y").fingerprint, 0xABCDEFu);
  // The malformed entry was replaced rather than joined: the three earlier entries plus one for
  // key Y.
  EXPECT_EQ(registry.size(), 4u);
}

}  // namespace
