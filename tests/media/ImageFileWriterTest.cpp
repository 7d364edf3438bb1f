// The failures of an image write name the image, and the folder where the
// folder refused the new file, never the temporary file beside it, and give
// the system's reason. The guarded write replaces only the file it was
// given.

#include "media/ImageFileWriter.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/FileContents.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using Failure = TempWriteOutcome::Failure;

TEST(ImageFileWriter, ATemporaryFileThatCannotBeMadeIsReportedForTheImageAndItsFolder) {
  struct Case {
    const char* name;
    std::string target;  // below the scratch folder
    std::string folder;
    std::string reason;
  };
  const Case cases[] = {
      {"the image's folder is gone", "gone/d.dsk", "gone", "No such file or directory"},
      {"a file stands for the folder", "file/d.dsk", "file", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qelp::test::TempDir dir;
    qelp::test::writeFileText(dir / "file", "x");
    const std::string target = (dir / c.target).string();
    std::string error;
    const u8 bytes[] = {1, 2, 3};
    EXPECT_FALSE(writeFileAtomically(target, error, {{bytes, sizeof bytes}}));
    EXPECT_EQ(error, "Cannot save " + target + ": its folder " + (dir / c.folder).string() +
                         " does not take the new file that replaces it (" + c.reason + ")");
  }
}

TEST(ImageFileWriter, EachFailureSaysWhatFailedWithoutATemporaryName) {
  struct Case {
    Failure failure;
    std::error_code ec;
    std::string text;
  };
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  const Case cases[] = {
      {Failure::TempPathUnusable, std::make_error_code(std::errc::file_exists),
       "Cannot save /d/x.dsk: something in its folder /d is in the way of the new file (File exists)"},
      {Failure::CannotCreate, denied,
       "Cannot save /d/x.dsk: its folder /d does not take the new file that replaces it (Permission denied)"},
      {Failure::WriteFailed, full,
       "Cannot save /d/x.dsk: writing the new file failed (No space left on device)"},
      {Failure::CannotReplace, denied, "Cannot replace /d/x.dsk: Permission denied"},
      {Failure::NotTheFile,
       {},
       "Cannot save /d/x.dsk: it is no longer the file this save was to replace, and was left as it is"},
      {Failure::None, {}, ""},
  };
  for (const Case& c : cases) {
    TempWriteOutcome outcome;
    outcome.failure = c.failure;
    outcome.folder = "/d";
    outcome.ec = c.ec;
    EXPECT_EQ(describeTempWriteFailure(outcome, "/d/x.dsk"), c.text);
  }
}

// The guarded write swaps the new file in for the one it was given, keeps
// its permission bits and reports the new file; given any other file, it
// leaves the name alone.
TEST(ImageFileWriter, TheGuardedWriteReplacesOnlyTheFileItWasGiven) {
  qelp::test::TempDir dir;
  const std::string target = (dir / "d.dsk").string();
  qelp::test::writeFileBytes(target, {1, 2});
  fs::permissions(target, fs::perms(0640));
  const FileIdentity before = readFileIdentity(target, false);
  const u8 bytes[] = {3, 4, 5};
  const TempWriteOutcome outcome = writeInPlaceOf(target, before, {{bytes, 1}, {bytes + 1, 2}});
  ASSERT_EQ(outcome.failure, Failure::None) << describeTempWriteFailure(outcome, target);
  EXPECT_EQ(qelp::test::readFileBytes(target), (std::vector<u8>{3, 4, 5}));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  const FileIdentity after = readFileIdentity(target, true);
  EXPECT_TRUE(outcome.written.sameFileAs(after));
  EXPECT_EQ(outcome.written.size, 3);
  EXPECT_EQ(outcome.written.lastWriteTime, after.lastWriteTime);
  EXPECT_EQ(outcome.written.contentHash, after.contentHash);
  EXPECT_FALSE(after.sameFileAs(before));

  // The old identity no longer names what is there.
  const TempWriteOutcome stale = writeInPlaceOf(target, before, {{bytes, 1}});
  EXPECT_EQ(stale.failure, Failure::NotTheFile);
  EXPECT_EQ(qelp::test::readFileBytes(target), (std::vector<u8>{3, 4, 5}));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().string().ends_with(".qelptmp")) << entry.path();
}

// Whatever is swapped in at the image, or on the way to it, between the
// walk of its path and the making of the new file, the save writes only
// where it walked: a folder on the way swapped for a link still gets the
// image in the folder walked; another file put at a mounted image's name,
// or a link put at the name of an image new since the mount, is left as it
// is, never followed.
TEST(ImageFileWriter, TheImageSavedIsTheImageJudged) {
  struct Case {
    const char* name;
    bool mounted;                                   // the image existed when it was mounted
    std::function<void(const fs::path& dir)> swap;  // between the walk and the save
    Failure failure;                                // what the save says
    std::string savedAt;                            // where the new bytes land, when saved
  };
  const Case cases[] = {
      {"a folder on the way swapped for a link", true,
       [](const fs::path& dir) {
         fs::rename(dir / "sub", dir / "sub.judged");
         fs::create_directory_symlink(dir / "elsewhere", dir / "sub");
       },
       Failure::None, "sub.judged/d.dsk"},
      {"the image swapped for a link to another file", true,
       [](const fs::path& dir) {
         fs::remove(dir / "sub" / "d.dsk");
         fs::create_symlink(dir / "elsewhere" / "d.dsk", dir / "sub" / "d.dsk");
       },
       Failure::NotTheFile, ""},
      {"the image swapped for another file", true,
       [](const fs::path& dir) {
         fs::remove(dir / "sub" / "d.dsk");
         qelp::test::writeFileText(dir / "sub" / "d.dsk", "another");
       },
       Failure::NotTheFile, ""},
      {"a link put at the name of an image new since the mount", false,
       [](const fs::path& dir) {
         fs::remove(dir / "sub" / "d.dsk");
         fs::create_symlink(dir / "elsewhere" / "d.dsk", dir / "sub" / "d.dsk");
       },
       Failure::NotTheFile, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qelp::test::TempDir dir;
    fs::create_directory(dir / "sub");
    fs::create_directory(dir / "elsewhere");
    qelp::test::writeFileText(dir / "elsewhere" / "d.dsk", "precious");
    const std::string target = (dir / "sub" / "d.dsk").string();
    qelp::test::writeFileText(target, "old");
    const FileIdentity mounted = c.mounted ? readFileIdentity(target, false) : FileIdentity{};
    const u8 bytes[] = {'n', 'e', 'w'};
    const TempWriteOutcome outcome =
        writeImageFile(target, mounted, {{bytes, sizeof bytes}}, [&] { c.swap(dir.path()); });
    EXPECT_EQ(outcome.failure, c.failure) << describeTempWriteFailure(outcome, target);
    if (!c.savedAt.empty()) {
      EXPECT_EQ(qelp::test::readFileText(dir / c.savedAt), "new");
      EXPECT_FALSE(fs::is_symlink(dir / c.savedAt));
    }
    EXPECT_EQ(qelp::test::readFileText(dir / "elsewhere" / "d.dsk"), "precious");
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      EXPECT_FALSE(entry.path().string().ends_with(".qelptmp")) << entry.path();
  }
}

}  // namespace
