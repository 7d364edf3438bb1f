// The failures of an image write name the image, never the temporary file
// beside it, and give the system's reason.

#include "media/ImageFileWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/FileContents.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

TEST(ImageFileWriter, ATemporaryFileThatCannotBeMadeIsReportedForTheImage) {
  struct Case {
    const char* name;
    std::string target;  // below the scratch folder
    std::string reason;
  };
  const Case cases[] = {
      {"the image's folder is gone", "gone/d.dsk", "No such file or directory"},
      {"a file stands for the folder", "file/d.dsk", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qelp::test::TempDir dir;
    qelp::test::writeFileText(dir / "file", "x");
    const std::string target = (dir / c.target).string();
    std::string error;
    const u8 bytes[] = {1, 2, 3};
    EXPECT_FALSE(writeFileAtomically(target, error, {{bytes, sizeof bytes}}));
    EXPECT_EQ(error, "Cannot open " + target + " for write: " + c.reason);
  }
}

}  // namespace
