// The lines about output files, all built in one place: the option, the
// name escaped as every name from outside is, and the system's reason; and
// the one reason every writer gives when all its temporary names are taken.

#include "frontend/OutputMessages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "media/ImageFileWriter.h"
#include "platform/StopRequest.h"
#include "services/OutputFile.h"
#include "services/TemporaryFile.h"
#include "support/TempDir.h"
#include "support/TemporaryNames.h"

namespace {

using qelp::OutputError;
using qelp::OutputOutcome;

// ESC, CR, LF, DEL and the C1 control NEL (two bytes in UTF-8).
const std::string oddName = "a\x1b[2J\r\n\x7f\xc2\x85.out";
const std::string oddShown = "a\\x1B[2J\\r\\n\\x7F\\xC2\\x85.out";

TEST(OutputMessages, EveryShapeEscapesTheNamesAndGivesTheReason) {
  OutputError full{std::make_error_code(std::errc::no_space_on_device), {}, {}};
  OutputError spool{std::make_error_code(std::errc::no_such_file_or_directory), "the temporary folder",
                    "/tmp/\x1b"
                    "x"};
  OutputOutcome kept;
  kept.error = {qelp::platform::stopRequestedError(), {}, {}};
  kept.kept = "a.kept\x7f";
  OutputOutcome refused;
  refused.error = {std::make_error_code(std::errc::operation_not_permitted), {}, {}};

  const std::pair<std::string, std::string> cases[] = {
      {qelp::cannotWriteText("--profile", oddName, full),
       "--profile: cannot write " + oddShown + ": No space left on device"},
      {qelp::cannotWriteText("--wav", oddName, spool),
       "--wav: cannot write " + oddShown + ": the temporary folder /tmp/\\x1Bx: No such file or directory"},
      {qelp::cannotWriteText("--ym", oddName, "--vgm writes it too"),
       "--ym: cannot write " + oddShown + ": --vgm writes it too"},
      {qelp::outputFailedLine("--screenshot", oddName, refused, "the screenshot"),
       "ERROR: --screenshot: cannot write " + oddShown + ": Operation not permitted\n"},
      {qelp::outputFailedLine("--trace-file", oddName, kept, "the rest of the trace"),
       "ERROR: --trace-file: cannot write " + oddShown +
           ": interrupted by a stop signal; the rest of the trace is kept as a.kept\\x7F\n"},
      {qelp::outputWrittenLine(oddName, "184 addresses"),
       "[QELP headless] wrote " + oddShown + " (184 addresses)\n"},
      {qelp::outputWrittenLine(oddName), "[QELP headless] wrote " + oddShown + "\n"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

// Fills every temporary name a new file beside `target` could take in this
// process, as stale files or another program's entries would.
void takeEveryTemporaryName(const std::filesystem::path& target) {
  const std::string next = qelp::test::nextTempPathFor(target).filename().string();
  ASSERT_FALSE(next.empty());
  const size_t dash = next.rfind('-');
  const unsigned long long first = std::stoull(next.substr(dash + 1));
  for (unsigned long long n = first; n < first + qelp::maxTempNameTries; ++n)
    std::filesystem::create_directory(target.parent_path() /
                                      (next.substr(0, dash + 1) + std::to_string(n) + ".qelptmp"));
}

// An output and a save that find every temporary name beside them taken say
// so in the same words, neither "File exists" of a name that does not exist.
TEST(OutputMessages, AllTemporaryNamesTakenIsSaidAlikeByOutputsAndSaves) {
  const std::string inTheWay =
      "something in its folder is in the way of the new file: each of the 100 temporary names it may take "
      "there is in use";
  qelp::test::TempDir dir;
  const std::filesystem::path wav = dir / "o.wav";
  takeEveryTemporaryName(wav);
  OutputError error;
  EXPECT_FALSE(qelp::OutputFile::open(wav, {}, error).isOpen());
  EXPECT_EQ(qelp::cannotWriteText("--wav", wav.string(), error),
            "--wav: cannot write " + wav.string() + ": " + inTheWay);

  const std::filesystem::path disk = dir / "x.dsk";
  takeEveryTemporaryName(disk);
  std::string saveError;
  const u8 bytes[] = {1, 2, 3};
  EXPECT_FALSE(writeFileAtomically(disk.string(), saveError, {{bytes, sizeof bytes}}));
  EXPECT_EQ(saveError, "Cannot save " + disk.string() + ": " + inTheWay);
  EXPECT_FALSE(std::filesystem::exists(wav));
  EXPECT_FALSE(std::filesystem::exists(disk));
}

}  // namespace
