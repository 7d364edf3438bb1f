// Runs of the program that save one image at once take turns at its name:
// two processes whose exchanges of the name would cross each keep their
// writes in the file they name, and leave nothing at a temporary name.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/FileContents.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t trackBytes = 6656;  // one track of a .nib image
constexpr std::size_t imageBytes = 35 * trackBytes;

TEST(SavesInTurns, TwoRunsExchangingOneImagesNameAtOnceEachKeepTheirWrites) {
  qelp::test::TempDir dir;
  const fs::path image = dir / "t.nib";
  qelp::test::writeFileBytes(image, std::vector<u8>(imageBytes, 0xA5));
  const fs::path meeting = dir / "meeting";
  fs::create_directory(meeting);

  const int tracks[] = {3, 7};
  qelp::test::ProgramResult runs[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      runs[i] = qelp::test::runProgram(QELP_SAVE_IN_STEP,
                                       {image.string(), std::to_string(tracks[i]), meeting.string()});
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("the run that wrote track " + std::to_string(tracks[i]));
    const qelp::test::ProgramResult& run = runs[i];
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string said = "saved to ";
    ASSERT_EQ(run.out.rfind(said, 0), 0u) << run.out;
    const fs::path savedTo = run.out.substr(said.size(), run.out.find('\n') - said.size());
    const std::vector<u8> bytes = qelp::test::readFileBytes(savedTo);
    ASSERT_EQ(bytes.size(), imageBytes) << savedTo;
    EXPECT_EQ(bytes[static_cast<std::size_t>(tracks[i]) * trackBytes + 100], 0xD5)
        << "its write is not in " << savedTo << "\n"
        << run.err;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().extension() == ".qelptmp") << entry.path() << " left at a temporary name";
  }
}

}  // namespace
