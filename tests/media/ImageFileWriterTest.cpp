// The failures of an image write name the image, and the folder where the
// folder refused the new file, never the temporary file beside it, and give
// the system's reason. The guarded write replaces only the file it was
// given.

#include "media/ImageFileWriter.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
