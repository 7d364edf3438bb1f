// The writers' one temporary file: where it is made and what it passes
// over, that nobody else may read it, the bits it ends with, and what it
// does when it cannot take its name or another program takes the name.

#include "services/TemporaryFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FileTestHelpers.h"
#include "platform/DirectoryEntries.h"
#include "platform/FolderHandle.h"
#include "platform/PlatformInfo.h"
#include "services/OutputFile.h"
#include "services/OutputLog.h"
#include "services/OutputTarget.h"
#include "services/StaleTemporaries.h"
#include "support/FileModeText.h"
#include "support/ChildWithoutLocks.h"
#include "support/OtherUser.h"
#include "support/ScopedKeptCopyFolder.h"
#include "support/ScopedUmask.h"
#include "support/TempDir.h"
#include "support/TemporaryNames.h"

namespace fs = std::filesystem;
using qelp::TemporaryFile;
using qelp::platform::EntryStatus;
using qelp::platform::FolderHandle;
using qelp::test::ScopedUmask;
using qelp::test::TempDir;

namespace {

// The seam of every placing, for the length of a test.
class ScopedSeam {
 public:
  explicit ScopedSeam(TemporaryFile::Seam seam) { TemporaryFile::setSeamForTests(std::move(seam)); }
  ~ScopedSeam() { TemporaryFile::setSeamForTests({}); }
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;
};

// Makes the renames in the process go as on a file system without the
// rename flags, for a scope.
class ScopedNoRenameFlags {
 public:
  explicit ScopedNoRenameFlags(bool refuse) { qelp::platform::refuseRenameFlagsForTests(refuse); }
  ~ScopedNoRenameFlags() { qelp::platform::refuseRenameFlagsForTests(false); }
  ScopedNoRenameFlags(const ScopedNoRenameFlags&) = delete;
  ScopedNoRenameFlags& operator=(const ScopedNoRenameFlags&) = delete;
};

FolderHandle openFolder(const fs::path& path) {
  std::error_code ec;
  FolderHandle folder = FolderHandle::open(path, ec);
  EXPECT_TRUE(folder.isOpen()) << ec.message();
  return folder;
}

EntryStatus statusOf(const FolderHandle& folder, const std::string& name) {
  std::error_code ec;
  return folder.status(name, ec);
}

// The counter in a temporary name "<target>.<pid>-<n>.qelptmp".
unsigned long long counterOf(const std::string& temp) {
  const size_t dash = temp.rfind('-');
  return std::stoull(temp.substr(dash + 1, temp.size() - dash - 1 - std::string(".qelptmp").size()));
}

qelp::test::FileMode modeOf(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode;
}

TEST(TemporaryFile, NamesSitBesideTheTargetCountUpAndFitTheFolder) {
  TempDir dir;
  const FolderHandle folder = openFolder(dir.path());
  std::error_code ec;
  TemporaryFile first = TemporaryFile::create(folder, "disk.dsk", ec);
  TemporaryFile second = TemporaryFile::create(folder, "disk.dsk", ec);
  ASSERT_TRUE(first.isOpen() && second.isOpen()) << ec.message();
  const std::string prefix = "disk.dsk." + std::to_string(qelp::platform::processId()) + "-";
  for (const std::string& name : {first.name(), second.name()}) {
    EXPECT_TRUE(name.starts_with(prefix)) << name;
    EXPECT_TRUE(name.ends_with(".qelptmp")) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789", prefix.size()), name.size() - 8) << name;
    EXPECT_TRUE(fs::is_regular_file(dir / name));
  }
  EXPECT_EQ(counterOf(second.name()), counterOf(first.name()) + 1);

  // However long the target's name, cut between characters.
  for (const size_t length : {200u, 240u, 255u}) {
    TemporaryFile temp = TemporaryFile::create(folder, std::string(length, 'n'), ec);
    ASSERT_TRUE(temp.isOpen()) << ec.message();
    EXPECT_LE(temp.name().size(), 255u);
  }
  std::string accented;
  for (int i = 0; i < 127; ++i) accented += "\xC3\xA9";  // é, 254 bytes in all
  TemporaryFile temp = TemporaryFile::create(folder, accented, ec);
  ASSERT_TRUE(temp.isOpen()) << ec.message();
  const std::string base = temp.name().substr(0, temp.name().find(prefix.substr(8)));
  EXPECT_EQ(base.size() % 2, 0u) << "cut inside a character";
  EXPECT_TRUE(accented.starts_with(base));
}

// Whatever holds a temporary name, and whoever's it is, stays exactly as it
// is: the next name is taken. With every name taken, "file exists".
TEST(TemporaryFile, AnythingAtATemporaryNameIsLeftAloneForTheNext) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& victim)> occupy;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& at, const fs::path&) { writeFileText(at, "planted"); }},
      {"a link", [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); }},
      {"a dangling link", [](const fs::path& at, const fs::path&) { fs::create_symlink("nowhere", at); }},
      {"a hard link", [](const fs::path& at, const fs::path& victim) { fs::create_hard_link(victim, at); }},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFileText(dir / "victim", "precious");
    const fs::path planted = qelp::test::nextTempPathFor(dir / "out.bin");
    c.occupy(planted, dir / "victim");
    const fs::file_status before = fs::symlink_status(planted);
    std::error_code ec;
    TemporaryFile temp = TemporaryFile::create(openFolder(dir.path()), "out.bin", ec);
    ASSERT_TRUE(temp.isOpen()) << ec.message();
    EXPECT_NE(temp.name(), planted.filename().string());
    temp.discard();
    EXPECT_EQ(fs::symlink_status(planted).type(), before.type());
    EXPECT_EQ(readFileText(dir / "victim"), "precious");
  }

  TempDir dir;
  const std::string next = qelp::test::nextTempPathFor(dir / "out.bin").filename().string();
  const std::string stem = next.substr(0, next.rfind('-') + 1);
  for (unsigned long long n = counterOf(next); n < counterOf(next) + qelp::maxTempNameTries; ++n)
    fs::create_directory(dir / (stem + std::to_string(n) + ".qelptmp"));
  std::error_code ec;
  EXPECT_FALSE(TemporaryFile::create(openFolder(dir.path()), "out.bin", ec).isOpen());
  EXPECT_EQ(ec, qelp::temporaryNamesTakenError()) << ec.message();
  EXPECT_EQ(ec, std::errc::file_exists) << "callers that try another name still can";
}

// A temporary file is its owner's alone from the moment it is made until it
// takes its final bits, whatever the umask: another user cannot read what
// replaces a private file while it is written, nor just before it is put in
// place.
TEST(TemporaryFile, NobodyElseReadsATemporaryFile) {
  const ScopedUmask umask(0);
  TempDir dir;
  std::error_code ec;
  TemporaryFile temp = TemporaryFile::create(openFolder(dir.path()), "new.bin", ec);
  ASSERT_TRUE(temp.isOpen()) << ec.message();
  EXPECT_EQ(modeOf(dir / temp.name()), qelp::test::FileMode(fs::perms::owner_read | fs::perms::owner_write));
  temp.discard();

  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const fs::path target = dir / "secret.wav";
  writeFileText(target, "old secret");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);

  qelp::OutputError error;
  qelp::OutputFile output = qelp::OutputFile::open(target, {}, error);
  ASSERT_TRUE(output.isOpen()) << error.code.message();
  ASSERT_TRUE(output.write("RIFF new secret", 15, error));
  const std::vector<std::string> temps = leftoverTemps(dir.path());
  ASSERT_EQ(temps.size(), 1u);
  const auto readAsOther = [&](const fs::path& path) {
    return qelp::test::runAsOtherUser({"cat", path.string()});
  };
  EXPECT_NE(readAsOther(dir / temps.front()).exitCode, 0) << "read while it is written";

  std::vector<int> readsAtTheName;
  const ScopedSeam seam(
      [&](TemporaryFile::Stage stage, const FolderHandle&, const std::string& tempName, const std::string&) {
        if (stage == TemporaryFile::Stage::beforeRename)
          readsAtTheName.push_back(readAsOther(dir / tempName).exitCode);
      });
  ASSERT_TRUE(output.commit(error)) << error.code.message();
  ASSERT_EQ(readsAtTheName.size(), 1u);
  EXPECT_NE(readsAtTheName.front(), 0) << "read just before it took the name";
  EXPECT_EQ(readFileText(target), "RIFF new secret");
  EXPECT_EQ(modeOf(target), qelp::test::FileMode(fs::perms::owner_read | fs::perms::owner_write));
}

// The bits a file ends with: the replaced file's as the writer asks, a new
// file's (0666 less the umask), or a copy's (the file's it stands for, less
// the umask, no set-ID bit).
TEST(TemporaryFile, BitsFollowTheReplacedFileAsTheWriterAsks) {
  using fs::perms;
  const ScopedUmask umask(022);
  TempDir dir;
  const FolderHandle folder = openFolder(dir.path());
  writeFileText(dir / "read-only", "old");
  fs::permissions(dir / "read-only", perms::owner_read | perms::group_read);
  struct Case {
    const char* name;
    std::function<void(TemporaryFile&)> give;
    perms result;
  };
  const EntryStatus readOnly = statusOf(folder, "read-only");
  const Case cases[] = {
      {"exactly",
       [&](TemporaryFile& t) {
         t.takeFinalAttributes(readOnly, qelp::platform::ReplacedBits::exactly,
                               qelp::platform::SetIdBits::withOwnerOrGroup);
       },
       perms::owner_read | perms::group_read},
      {"writable by the owner",
       [&](TemporaryFile& t) {
         t.takeFinalAttributes(readOnly, qelp::platform::ReplacedBits::writableByOwner,
                               qelp::platform::SetIdBits::withOwnerOrGroup);
       },
       perms::owner_read | perms::owner_write | perms::group_read},
      {"a new file",
       [&](TemporaryFile& t) {
         t.takeFinalAttributes(EntryStatus{}, qelp::platform::ReplacedBits::exactly,
                               qelp::platform::SetIdBits::withOwnerOrGroup);
       },
       static_cast<perms>(0644)},
      {"a copy of a set-ID file open to all",
       [](TemporaryFile& t) { t.takeCopyAttributes(static_cast<perms>(06777)); }, static_cast<perms>(0755)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    TemporaryFile temp = TemporaryFile::create(folder, "out", ec);
    ASSERT_TRUE(temp.isOpen()) << ec.message();
    c.give(temp);
    fs::remove(dir / "out");
    ASSERT_TRUE(temp.place(folder, "out", ec)) << ec.message();
    ASSERT_TRUE(temp.finish(ec)) << ec.message();
    EXPECT_EQ(modeOf(dir / "out"), qelp::test::FileMode(c.result));
  }
}

// A rename the system refuses leaves the file at its temporary name as a
// plain copy of this user's: the owner and set-ID bits it was given for
// another user's file are taken back through its descriptor.
TEST(TemporaryFile, ARefusedRenameGivesTheFileBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  const ScopedUmask umask(022);
  TempDir dir;
  const FolderHandle folder = openFolder(dir.path());
  writeFileText(dir / "theirs", "");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), qelp::test::otherUserId, qelp::test::otherUserId), 0);
  fs::permissions(dir / "theirs", static_cast<fs::perms>(06755));
  fs::create_directory(dir / "folder");

  std::error_code ec;
  TemporaryFile temp = TemporaryFile::create(folder, "folder", ec);
  ASSERT_TRUE(temp.isOpen()) << ec.message();
  temp.takeFinalAttributes(statusOf(folder, "theirs"), qelp::platform::ReplacedBits::exactly,
                           qelp::platform::SetIdBits::withOwnerOrGroup);
  EXPECT_EQ(statusOf(folder, temp.name()).ownerId, qelp::test::otherUserId);
  EXPECT_FALSE(temp.place(folder, "folder", ec));
  EXPECT_EQ(ec, std::errc::file_exists);
  const EntryStatus left = statusOf(folder, temp.name());
  EXPECT_EQ(left.ownerId, 0u);
  EXPECT_EQ(left.groupId, static_cast<unsigned>(::getegid()));
  EXPECT_EQ(left.permissions, static_cast<fs::perms>(0755));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

// What another program does between the steps is found, never claimed as
// written: the file moved from its temporary name is not renamed, a name
// taken at once after the rename is reported, and a file taken from its
// name while it is written on is not called written.
TEST(TemporaryFile, WhatAnotherProgramDoesBetweenTheStepsIsFound) {
  TempDir dir;
  const FolderHandle folder = openFolder(dir.path());
  writeFileText(dir / "out", "old");
  std::error_code ec;
  {
    TemporaryFile temp = TemporaryFile::create(folder, "out", ec);
    ASSERT_TRUE(temp.isOpen()) << ec.message();
    fs::rename(dir / temp.name(), dir / "moved");
    writeFileText(dir / temp.name(), "planted");
    EXPECT_FALSE(temp.place(folder, "new", ec));
    EXPECT_EQ(ec, qelp::temporaryMovedError());
    const fs::path planted = dir / temp.name();
    temp.discard();
    EXPECT_EQ(readFileText(planted), "planted") << "not ours to remove";
    EXPECT_EQ(readFileText(dir / "out"), "old");
    fs::remove(planted);
    fs::remove(dir / "moved");
  }
  {
    TemporaryFile temp = TemporaryFile::create(folder, "out", ec);
    ASSERT_TRUE(temp.isOpen()) << ec.message();
    const ScopedSeam seam(
        [&](TemporaryFile::Stage stage, const FolderHandle&, const std::string&, const std::string& to) {
          if (stage == TemporaryFile::Stage::afterRename) {
            writeFileText(dir / "decoy", "decoy");
            fs::rename(dir / "decoy", dir / to);
          }
        });
    EXPECT_FALSE(temp.place(folder, "new", ec));
    EXPECT_EQ(ec, qelp::targetTakenError());
    EXPECT_EQ(readFileText(dir / "new"), "decoy");
    fs::remove(dir / "new");
  }
  {
    TemporaryFile temp = TemporaryFile::create(folder, "out", ec);
    ASSERT_TRUE(temp.isOpen()) << ec.message();
    ASSERT_TRUE(temp.placeInsteadOfWhileWriting(folder, "out", statusOf(folder, "out"), {}, {}, ec))
        << ec.message();
    fs::remove(dir / "out");
    EXPECT_FALSE(temp.finish(ec));
    EXPECT_EQ(ec, qelp::placedFileGoneError());
  }
  EXPECT_TRUE(leftoverTemps(dir.path()).empty());
}

// An output whose folder is removed during the run is not called written,
// and no kept copy is named that does not exist: one put in place at the
// end is copied from the file it still holds open to the folder of kept
// copies, and a trace that grows under its name names none.
TEST(TemporaryFile, AnOutputWhoseFolderGoesIsNeitherWrittenNorKeptWhereItWas) {
  TempDir dir;
  const qelp::test::ScopedKeptCopyFolder elsewhere;
  const fs::path gone = dir / "gone";
  {
    fs::create_directory(gone);
    qelp::OutputError error;
    qelp::OutputFile output = qelp::OutputFile::open(gone / "o.wav", {}, error);
    ASSERT_TRUE(output.isOpen()) << error.code.message();
    ASSERT_TRUE(output.write("RIFF", 4, error));
    fs::remove_all(gone);
    const qelp::OutputOutcome outcome = output.commitOrKeep();
    EXPECT_FALSE(outcome.written());
    EXPECT_EQ(outcome.kept, elsewhere.path() / "o.kept.wav");
    EXPECT_EQ(readFileText(outcome.kept), "RIFF");
  }
  {
    fs::create_directory(gone);
    qelp::OutputError error;
    std::unique_ptr<qelp::OutputLog> trace = qelp::OutputLog::open(gone / "t.txt", error);
    ASSERT_TRUE(trace) << error.code.message();
    trace->print("line\n");
    fs::remove_all(gone);
    const qelp::OutputOutcome outcome = trace->close();
    EXPECT_FALSE(outcome.written());
    EXPECT_EQ(outcome.error.code, qelp::placedFileGoneError());
    EXPECT_EQ(outcome.kept, fs::path());
  }
}

// The guarded swap replaces only the file it was meant to replace, with the
// exchange or (on a file system without it) a check and a plain rename.
// A new temporary file is marked in use before any sweep can see it: a
// sweep of another run that comes at the very moment the file is made
// takes nothing, and says nothing of a run that ended during a save.
TEST(TemporaryFile, NoSweepTakesAFileAsItIsMade) {
  TempDir dir;
  const FolderHandle folder = openFolder(dir.path());
  std::vector<std::string> swept;
  int made = 0;
  const ScopedSeam seam(
      [&](TemporaryFile::Stage stage, const FolderHandle&, const std::string&, const std::string&) {
        if (stage != TemporaryFile::Stage::made) return;
        ++made;
        for (const std::string& name : qelp::removeStaleTemporariesOf(folder, "image")) swept.push_back(name);
      });
  std::error_code ec;
  TemporaryFile temp = TemporaryFile::create(folder, "image", ec);
  ASSERT_TRUE(temp.isOpen()) << ec.message();
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(swept.empty()) << swept.front();
  EXPECT_TRUE(temp.isAt(folder, temp.name()));
}

// Where neither the folder nor the file at the name lends a lock, a writer
// can take no turn with other runs, and exchanges nothing: the file it
// would replace stays, its own stays at its temporary name, and the reason
// says why. A free name is still taken, by a rename that never replaces.
TEST(TemporaryFile, NothingIsExchangedWhereNoLockCanBeHad) {
  TempDir dir;
  writeFileText(dir / "image", "mounted");
  const int outcome = qelp::test::exitCodeWithoutLocks([&] {
    std::error_code ec;
    const FolderHandle folder = FolderHandle::open(dir.path(), ec);
    if (!folder.isOpen()) return 10;
    const EntryStatus judged = folder.status("image", ec);
    TemporaryFile swapped = TemporaryFile::create(folder, "image", ec);
    if (!swapped.isOpen()) return 11;
    if (swapped.swapInFor("image", judged.identity, ec) != TemporaryFile::Swap::failed) return 1;
    if (ec != qelp::noLocksHereError() || !swapped.isAt(folder, swapped.name())) return 2;
    TemporaryFile placed = TemporaryFile::create(folder, "image", ec);
    if (!placed.isOpen()) return 12;
    if (placed.placeInsteadOf(folder, "image", judged, {}, {}, ec)) return 3;
    if (ec != qelp::noLocksHereError() || !placed.isAt(folder, placed.name())) return 4;
    TemporaryFile fresh = TemporaryFile::create(folder, "new", ec);
    if (!fresh.isOpen()) return 13;
    if (!fresh.placeInsteadOf(folder, "new", folder.status("new", ec), {}, {}, ec)) return 5;
    return 0;
  });
  EXPECT_EQ(outcome, 0) << "1-2: a swap, 3-4: a placing went ahead or failed otherwise; 5: a free name "
                           "was not taken";
  EXPECT_EQ(readFileText(dir / "image"), "mounted");
  EXPECT_TRUE(fs::exists(dir / "new"));
  EXPECT_TRUE(leftoverTemps(dir.path()).empty());
}

TEST(TemporaryFile, ASwapReplacesOnlyTheFileExpected) {
  for (const bool withoutFlags : {false, true}) {
    SCOPED_TRACE(withoutFlags ? "without the rename flags" : "with the exchange");
    const ScopedNoRenameFlags noFlags(withoutFlags);
    TempDir dir;
    const FolderHandle folder = openFolder(dir.path());
    writeFileText(dir / "image", "mounted");
    const qelp::platform::FileIdentity mounted = statusOf(folder, "image").identity;
    std::error_code ec;
    {
      writeFileText(dir / "other", "another file");
      fs::rename(dir / "other", dir / "image");
      TemporaryFile temp = TemporaryFile::create(folder, "image", ec);
      ASSERT_TRUE(temp.isOpen()) << ec.message();
      EXPECT_EQ(temp.swapInFor("image", mounted, ec), TemporaryFile::Swap::notTheFile);
      EXPECT_EQ(readFileText(dir / "image"), "another file");
    }
    const qelp::platform::FileIdentity now = statusOf(folder, "image").identity;
    TemporaryFile temp = TemporaryFile::create(folder, "image", ec);
    ASSERT_TRUE(temp.isOpen()) << ec.message();
    ASSERT_TRUE(temp.file().writeAll("saved", 5, ec));
    ASSERT_EQ(temp.swapInFor("image", now, ec), TemporaryFile::Swap::done) << ec.message();
    ASSERT_TRUE(temp.finish(ec));
    EXPECT_EQ(readFileText(dir / "image"), "saved");
    EXPECT_TRUE(leftoverTemps(dir.path()).empty()) << "the replaced file went with the temporary name";
  }
}

// The entry a new file replaces is the one judged, checked at the rename
// itself: a free name only while free, a file judged only while the name
// holds it. Anything else found there is judged again by the writer's rule
// (here the outputs'): accepted, it is the entry replaced, and the new file
// still takes its bits only from what was judged (a new file's for a free
// name), never from the entry put there since; refused, it is left as it is, and the new file stays at
// its temporary name, this user's, with the bits it would have had. The
// same on a file system without the exchange and the exclusive rename.
TEST(TemporaryFile, TheEntryReplacedIsTheEntryJudged) {
  const ScopedUmask umask(022);
  struct Case {
    const char* name;
    bool judgedAFile;                                // else a free name
    std::function<void(const fs::path& at)> change;  // after the judgement, just before the rename
    bool replaced;                                   // else refused and left as it is
    fs::perms bits;                                  // the new file's, or (refused) its copy's
  };
  const auto nothing = [](const fs::path&) {};
  const auto fileWith = [](fs::perms bits) {
    return [bits](const fs::path& at) {
      fs::remove(at);
      writeFileText(at.parent_path() / "other", "another file");
      fs::permissions(at.parent_path() / "other", bits);
      fs::rename(at.parent_path() / "other", at);
    };
  };
  const Case cases[] = {
      {"a free name, still free", false, nothing, true, static_cast<fs::perms>(0644)},
      {"a file judged, still there", true, nothing, true, static_cast<fs::perms>(0604)},
      {"a file at a name judged free", false, fileWith(static_cast<fs::perms>(0640)), true,
       static_cast<fs::perms>(0644)},
      {"another file in place of the one judged", true, fileWith(static_cast<fs::perms>(0660)), true,
       static_cast<fs::perms>(0604)},
      {"the file judged removed", true, [](const fs::path& at) { fs::remove(at); }, true,
       static_cast<fs::perms>(0604)},
      {"a folder at a name judged free", false, [](const fs::path& at) { fs::create_directory(at); }, false,
       static_cast<fs::perms>(0644)},
      {"a link in place of the file judged", true,
       [](const fs::path& at) {
         fs::remove(at);
         fs::create_symlink(at.parent_path() / "victim", at);
       },
       false, static_cast<fs::perms>(0604)},
  };
  for (const bool withoutFlags : {false, true}) {
    const ScopedNoRenameFlags noFlags(withoutFlags);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (withoutFlags ? ", without the rename flags" : ""));
      TempDir dir;
      const FolderHandle folder = openFolder(dir.path());
      writeFileText(dir / "victim", "precious");
      if (c.judgedAFile) {
        writeFileText(dir / "out", "judged");
        fs::permissions(dir / "out", static_cast<fs::perms>(0604));
      }
      const EntryStatus judged = statusOf(folder, "out");
      std::error_code ec;
      TemporaryFile temp = TemporaryFile::create(folder, "out", ec);
      ASSERT_TRUE(temp.isOpen()) << ec.message();
      ASSERT_TRUE(temp.file().writeAll("new", 3, ec));
      const std::string tempName = temp.name();
      const ScopedSeam seam(
          [&](TemporaryFile::Stage stage, const FolderHandle&, const std::string&, const std::string& to) {
            if (stage == TemporaryFile::Stage::beforeRename && to == "out") {
              c.change(dir / "out");
              TemporaryFile::setSeamForTests({});
            }
          });
      const bool placed = temp.placeInsteadOf(
          folder, "out", judged, {qelp::platform::ReplacedBits::exactly},
          [&](const EntryStatus& now, std::error_code& judgeError) {
            return qelp::mayReplaceChangedEntry(folder, now, judgeError);
          },
          ec);
      EXPECT_EQ(placed, c.replaced) << ec.message();
      const fs::path newFile = c.replaced ? dir / "out" : dir / tempName;
      EXPECT_EQ(readFileText(newFile), "new");
      const EntryStatus now = statusOf(folder, c.replaced ? "out" : tempName);
      EXPECT_EQ(static_cast<unsigned>(now.permissions), static_cast<unsigned>(c.bits))
          << std::oct << static_cast<unsigned>(now.permissions) << " where " << static_cast<unsigned>(c.bits)
          << " was due";
      if (!c.replaced) {
        EXPECT_TRUE(temp.refusedChange());
        const EntryStatus left = statusOf(folder, "out");
        EXPECT_NE(left.kind, EntryStatus::Kind::regular) << "the entry refused is still there";
        temp.discard();
      }
      EXPECT_EQ(readFileText(dir / "victim"), "precious");
      EXPECT_TRUE(leftoverTemps(dir.path()).empty()) << "the entry replaced went with the temporary name";
    }
  }
}

}  // namespace

// Another program changes the name between the exchange and its check. The
// run finds its file by identity wherever that leaves it and says so: at
// the name (the undo could not move it back, or a second try took the name)
// it is written there, with the bits it was to have; at no name of this
// run's it is reported taken, the other program's entries left where that
// program put them, and its bytes still held open.
TEST(TemporaryFile, AfterAnExchangeTheFileIsFoundWhereItIs) {
  const ScopedUmask umask(022);
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const std::string& temp)> act;  // after the exchange
    bool placed;
    const char* atTheName;  // what the name holds at the end
    const char* theirs;     // where the other program's act left the file written, if anywhere
  };
  const auto newFileOfTheirs = [](const fs::path& dir) { writeFileText(dir / "theirs", "theirs"); };
  const Case cases[] = {
      {"a file renamed over the name",
       [&](const fs::path& dir, const std::string&) {
         newFileOfTheirs(dir);
         fs::rename(dir / "theirs", dir / "out");
       },
       false, "theirs", nullptr},
      {"the name exchanged with a name of theirs",
       [&](const fs::path& dir, const std::string&) {
         newFileOfTheirs(dir);
         std::error_code ec;
         ASSERT_TRUE(openFolder(dir).exchange("theirs", "out", ec)) << ec.message();
       },
       false, "theirs", "theirs"},
      {"the name exchanged back with the temporary name",
       [](const fs::path& dir, const std::string& temp) {
         std::error_code ec;
         ASSERT_TRUE(openFolder(dir).exchange(temp, "out", ec)) << ec.message();
       },
       true, "new", nullptr},
      {"what came out taken from the temporary name",
       [](const fs::path& dir, const std::string& temp) { fs::rename(dir / temp, dir / "elsewhere"); }, true,
       "new", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const FolderHandle folder = openFolder(dir.path());
    writeFileText(dir / "out", "judged");
    fs::permissions(dir / "out", static_cast<fs::perms>(0604));
    const EntryStatus judged = statusOf(folder, "out");
    std::error_code ec;
    TemporaryFile temp = TemporaryFile::create(folder, "out", ec);
    ASSERT_TRUE(temp.isOpen()) << ec.message();
    ASSERT_TRUE(temp.file().writeAll("new", 3, ec));
    bool acted = false;
    const ScopedSeam seam([&](TemporaryFile::Stage stage, const FolderHandle&, const std::string& tempName,
                              const std::string& to) {
      if (acted || stage != TemporaryFile::Stage::afterRename || to != "out") return;
      acted = true;
      c.act(dir.path(), tempName);
    });
    const bool placed = temp.placeInsteadOf(
        folder, "out", judged, {qelp::platform::ReplacedBits::exactly},
        [&](const EntryStatus& now, std::error_code& judgeError) {
          return qelp::mayReplaceChangedEntry(folder, now, judgeError);
        },
        ec);
    ASSERT_TRUE(acted);
    EXPECT_EQ(placed, c.placed) << ec.message();
    EXPECT_EQ(readFileText(dir / "out"), c.atTheName);
    if (c.placed) {
      EXPECT_EQ(modeOf(dir / "out"), qelp::test::FileMode(static_cast<fs::perms>(0604)))
          << "the bits of the file replaced, not those of a copy given back";
      ASSERT_TRUE(temp.finish(ec)) << ec.message();
      continue;
    }
    EXPECT_EQ(ec, qelp::targetTakenError()) << ec.message();
    EXPECT_FALSE(temp.isAt(folder, temp.name())) << "not at its temporary name";
    if (c.theirs) {
      EXPECT_EQ(readFileText(dir / c.theirs), "new");
    }
    char held[8] = {};
    EXPECT_EQ(temp.file().readUpToAt(0, held, sizeof held, ec), 3u);
    EXPECT_EQ(std::string(held), "new") << "the bytes are still held";
  }
}
