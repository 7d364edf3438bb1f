// A process killed at any moment of a replace must leave the target either
// old or new, never mixed, shortened or empty. A child replaces one file in
// a loop, alternating two contents and both replace paths, and is killed
// with SIGKILL at random moments, a few hundred times.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "FileTestHelpers.h"
#include "platform/FolderHandle.h"
#include "services/AtomicFileWriter.h"
#include "services/TemporaryFile.h"
#include "support/KilledChild.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t contentBytes = 192 * 1024;
constexpr int kills = 300;

// The child: replaces `target` forever, announcing its start on `readyFd`.
[[noreturn]] void replaceForever(const fs::path& target, int readyFd) {
  const std::string contents[2] = {std::string(contentBytes, 'A'), std::string(contentBytes, 'B')};
  const char ready = 1;
  if (::write(readyFd, &ready, 1) != 1) ::_exit(2);
  ::close(readyFd);
  for (unsigned round = 0;; ++round) {
    const std::string& content = contents[round % 2];
    std::error_code ec;
    if (round % 4 < 2) {
      if (!writeBufferAtomically(target, content.data(), content.size(), ec)) ::_exit(3);
    } else {
      // The path the image saves follow: a swap for the file at the name.
      const qelp::platform::FolderHandle folder =
          qelp::platform::FolderHandle::open(target.parent_path(), ec);
      qelp::TemporaryFile temp = qelp::TemporaryFile::create(folder, target.filename().string(), ec);
      if (!temp.isOpen() || !temp.file().writeAll(content.data(), content.size(), ec) || !temp.sync(ec))
        ::_exit(4);
      std::error_code statusError;
      const qelp::platform::EntryStatus replaced = folder.status(target.filename().string(), statusError);
      temp.takeFinalAttributes(replaced, qelp::platform::ReplacedBits::exactly,
                               qelp::platform::SetIdBits::never);
      if (temp.swapInFor(target.filename().string(), replaced.identity, ec) !=
              qelp::TemporaryFile::Swap::done ||
          !temp.finish(ec))
        ::_exit(5);
    }
  }
}

// One replace, timed, to spread the kills over a couple of rounds.
std::chrono::microseconds oneReplace(const fs::path& target) {
  const std::string content(contentBytes, 'A');
  const auto start = std::chrono::steady_clock::now();
  std::error_code ec;
  EXPECT_TRUE(writeBufferAtomically(target, content.data(), content.size(), ec)) << ec.message();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

TEST(AtomicFileWriterCrash, KilledReplaceLeavesOldOrNewContent) {
  qelp::test::TempDir dir;
  const fs::path target = dir / "image.dsk";
  std::chrono::microseconds round{0};
  for (int i = 0; i < 3; ++i) round = std::max(round, oneReplace(target));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay(0, 2 * round.count() + 100);
  int killedMidReplace = 0;

  for (int kill = 0; kill < kills; ++kill) {
    const pid_t child =
        qelp::test::startAnnouncedChild([&](int readyFd) { replaceForever(target, readyFd); });
    ASSERT_GT(child, 0) << "the child did not start";
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ASSERT_TRUE(qelp::test::killAndReap(child)) << "the child stopped on its own";

    const std::string content = readFileText(target);
    ASSERT_EQ(content.size(), contentBytes) << "after kill " << kill;
    ASSERT_TRUE(content == std::string(contentBytes, 'A') || content == std::string(contentBytes, 'B'))
        << "mixed content after kill " << kill;

    const auto temps = leftoverTemps(dir.path());
    if (!temps.empty()) ++killedMidReplace;
    for (const auto& name : temps) fs::remove(dir / name);
  }
  // Proof that the kills really landed inside replaces, not only between them.
  EXPECT_GT(killedMidReplace, 0);
}

}  // namespace
