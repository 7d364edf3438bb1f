// The byte spool: bytes come back in order across the blocks that went to
// its file, in any number of passes, while it holds one block of memory; a
// spool that never fills a block needs no file; a folder that takes no file
// and a write the system refuses end the spooling with a reason, and
// readers then refuse.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <vector>

#include "services/ByteSpool.h"
#include "support/TempDir.h"

namespace {

using qelp::test::TempDir;

// The byte at position i of the test's stream: never periodic at a block's length.
u8 patternAt(u64 i) { return static_cast<u8>((i * 131) ^ (i >> 9)); }

// Appends `total` bytes of the pattern in pieces of the given sizes, in turn.
void appendPattern(ByteSpool& spool, u64 total, const std::vector<size_t>& pieces) {
  std::vector<u8> piece;
  u64 at = 0;
  for (size_t n = 0; at < total; ++n) {
    const size_t size = static_cast<size_t>(std::min<u64>(pieces[n % pieces.size()], total - at));
    piece.resize(size);
    for (size_t i = 0; i < size; ++i) piece[i] = patternAt(at + i);
    spool.append(piece.data(), size);
    at += size;
    ASSERT_LE(spool.memoryBytes(), ByteSpool::blockBytes);
  }
}

TEST(ByteSpool, BytesComeBackInOrderInEveryPassWhileOneBlockIsHeld) {
  TempDir dir;
  ByteSpool spool(dir.path());
  const u64 total = 5 * ByteSpool::blockBytes + 12345;
  appendPattern(spool, total, {1, 7, ByteSpool::blockBytes + 3, 13, 2 * ByteSpool::blockBytes});
  ASSERT_FALSE(spool.failed()) << spool.error();
  EXPECT_EQ(spool.size(), total);
  EXPECT_EQ(spool.memoryBytes(), ByteSpool::blockBytes);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ByteSpool::Reader reader = spool.read();
    u64 at = 0;
    u8 byte = 0;
    std::vector<u8> run(5000);
    bool matches = true;
    while (matches && at < total) {
      // Byte by byte and in runs, so both cross the blocks at every offset.
      if (at % 3 == 0) {
        const size_t got = reader.read(run.data(), run.size());
        for (size_t i = 0; i < got; ++i) matches = matches && run[i] == patternAt(at + i);
        at += got;
        if (got < run.size()) break;
      } else if (reader.next(byte)) {
        matches = byte == patternAt(at++);
      } else {
        break;
      }
    }
    EXPECT_TRUE(matches) << "at " << at;
    EXPECT_EQ(at, total);
    EXPECT_FALSE(reader.next(byte));
    EXPECT_FALSE(reader.failed()) << reader.error();
  }
}

TEST(ByteSpool, AFolderThatTakesNoFileEndsTheSpoolingOnlyOnceABlockFills) {
  TempDir dir;
  const std::filesystem::path missing = dir / "missing";
  const std::string reason =
      "cannot create a temporary file in " + missing.string() + ": No such file or directory";

  ByteSpool early(missing);
  EXPECT_FALSE(early.open());
  EXPECT_EQ(early.error(), reason);

  ByteSpool spool(missing);
  appendPattern(spool, ByteSpool::blockBytes, {1000});
  EXPECT_FALSE(spool.failed()) << "a block in memory needs no file";
  ByteSpool::Reader whole = spool.read();
  std::vector<u8> bytes(ByteSpool::blockBytes + 1);
  EXPECT_EQ(whole.read(bytes.data(), bytes.size()), ByteSpool::blockBytes);
  EXPECT_EQ(bytes[4321], patternAt(4321));

  appendPattern(spool, 10, {10});
  EXPECT_TRUE(spool.failed());
  EXPECT_EQ(spool.error(), reason);
  EXPECT_EQ(spool.memoryBytes(), 0u) << "a failed spool lets its memory go";
  appendPattern(spool, 3 * ByteSpool::blockBytes, {4096});
  EXPECT_EQ(spool.size(), 4 * ByteSpool::blockBytes + 10) << "dropped bytes still count";
  EXPECT_EQ(spool.memoryBytes(), 0u);
  ByteSpool::Reader refused = spool.read();
  u8 byte = 0;
  EXPECT_FALSE(refused.next(byte));
  EXPECT_TRUE(refused.failed());
  EXPECT_EQ(refused.error(), reason);
}

// The largest file this process may write, for as long as it lives; a
// write past it fails with "File too large" instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limited{bytes, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previousHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved{};
  sighandler_t previousHandler = SIG_DFL;
};

TEST(ByteSpool, AWriteTheSystemRefusesEndsTheSpooling) {
  TempDir dir;
  ByteSpool spool(dir.path());
  ASSERT_TRUE(spool.open()) << spool.error();
  {
    const FileSizeLimit limit(ByteSpool::blockBytes + ByteSpool::blockBytes / 2);
    appendPattern(spool, 3 * ByteSpool::blockBytes, {ByteSpool::blockBytes / 4});
  }
  ASSERT_TRUE(spool.failed());
  EXPECT_EQ(spool.error(), "cannot write the temporary file in " + dir.path().string() + ": File too large");
  EXPECT_EQ(spool.memoryBytes(), 0u);
  EXPECT_TRUE(spool.read().failed());
}

}  // namespace
