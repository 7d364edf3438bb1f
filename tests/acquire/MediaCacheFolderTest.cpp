#include "acquire/MediaCacheFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ArchiveFixtures.h"
#include "NufxTestArchives.h"
#include "acquire/MediaCacheNames.h"
#include "acquire/MediaFetcher.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace qelp::test;

namespace {

constexpr unsigned nobody = 65534;

std::vector<u8> diskBytes(u8 seed) {
  std::vector<u8> bytes(143'360);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i / 256 + seed);
  return bytes;
}

// One gzip member holding `data`, stored under `name`.
std::vector<u8> gzipOf(const std::vector<u8>& data, const std::string& name) {
  std::vector<u8> out = {0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3};
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  const std::vector<u8> body = deflateRaw(data);
  out.insert(out.end(), body.begin(), body.end());
  const uLong crc = ::crc32(0, data.data(), static_cast<uInt>(data.size()));
  for (const uLong value : {crc, static_cast<uLong>(data.size())})
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<u8>(value >> shift));
  return out;
}

// Swaps two entries in one step, as another program could.
bool exchange(const fs::path& a, const fs::path& b) {
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class SeamGuard {
 public:
  explicit SeamGuard(MediaCacheFolder::Seam seam) { MediaCacheFolder::setSeamForTests(std::move(seam)); }
  ~SeamGuard() { MediaCacheFolder::setSeamForTests({}); }
  SeamGuard(const SeamGuard&) = delete;
  SeamGuard& operator=(const SeamGuard&) = delete;
};

// Root's data home sits in a folder anyone may change; another user
// exchanges it, or one copy in the cache, with their own, holding their
// disk at the name of the copy the run mounts, at each step between the
// cache's judgement and the open of the copy. For each kind of copy the
// cache makes, what the run mounts is its own disk, or the run refuses;
// never their disk, and nothing of theirs is written.
TEST(MediaCacheFolder, AnExchangeAfterTheJudgementNeverMountsTheOtherFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  enum class Kind { zipUnpacked, zipCached, gzip, converted, download };
  enum class Moment { beforeTheHold, afterTheFolder, afterTheCopy };
  struct KindCase {
    const char* name;
    Kind kind;
  };
  const KindCase kinds[] = {{"a zip's disk unpacked now", Kind::zipUnpacked},
                            {"a zip's disk cached before", Kind::zipCached},
                            {"a gzip stream's disk", Kind::gzip},
                            {"a converted ShrinkIt disk", Kind::converted},
                            {"a cached download", Kind::download}};
  const std::pair<const char*, Moment> moments[] = {
      {"the data home exchanged before the cache is held", Moment::beforeTheHold},
      {"the data home exchanged once the cache is judged", Moment::afterTheFolder},
      {"the copy exchanged once it is judged", Moment::afterTheCopy}};

  TempDir dir;
  const std::vector<u8> shrinkItDisk = nufx_test::patternBytes(280 * 512, 5);
  nufx_test::Record record{.extraType = 280, .storageType = 1, .name = "SIDE"};
  record.threads = {nufx_test::storedThread(shrinkItDisk, 1)};
  record.threads[0].eof = 0;
  writeFileBytes(dir / "game.zip", makeZip({{.name = "GAME.DSK", .data = diskBytes(1)}}));
  writeFileBytes(dir / "game.dsk.gz", gzipOf(diskBytes(1), "GAME.DSK"));
  writeFileBytes(dir / "game.shk", nufx_test::archive({record}));
  const std::string url = "http://127.0.0.1:9/pack.dsk";
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  writeFileText(bin / "curl", "#!/bin/sh\nexit 22\n");
  fs::permissions(bin / "curl", fs::perms::owner_all);
  const ExecutableSearch fakeCurl{{bin}, ""};

  int n = 0;
  for (const KindCase& k : kinds) {
    for (const auto& [momentName, momentListed] : moments) {
      SCOPED_TRACE(std::string(k.name) + ", " + momentName);
      const Moment moment = momentListed;  // a lambda below captures it
      // w/ is root's and open to all (0777, not sticky); w/<n>/QELP is the data home.
      const fs::path w = dir / ("w" + std::to_string(++n));
      fs::create_directories(w);
      fs::permissions(w, fs::perms::all);
      const fs::path home = w / "home";
      const fs::path cache = home / "QELP" / "media_cache";
      std::string argument;
      std::vector<u8> ours;
      switch (k.kind) {
        case Kind::zipUnpacked:
        case Kind::zipCached:
          argument = (dir / "game.zip").string();
          ours = diskBytes(1);
          break;
        case Kind::gzip:
          argument = (dir / "game.dsk.gz").string();
          ours = diskBytes(1);
          break;
        case Kind::converted:
          argument = (dir / "game.shk").string();
          ours = shrinkItDisk;
          break;
        case Kind::download:
          argument = url;
          ours = diskBytes(1);
          fs::create_directories(cache);
          writeFileBytes(urlCachePath(url, cache), ours);
          break;
      }
      // A first run makes the cache, so that the copies' names are known.
      MediaResolution first;
      MediaFetcher::resolve(first, argument, cache, nullptr, fakeCurl);
      EXPECT_TRUE(first.ok) << first.error;
      if (!first.ok) continue;
      const std::string mountedName = fs::path(first.path).filename().string();
      const std::vector<std::string> copies = namesIn(cache);
      if (k.kind == Kind::zipUnpacked || k.kind == Kind::gzip || k.kind == Kind::converted)
        fs::remove(cache / mountedName);  // made again by the run

      // Their home: every copy's name holds their disk; and one copy of theirs in ours.
      const fs::path theirs = w / "theirs";
      fs::create_directories(theirs / "QELP" / "media_cache");
      for (const std::string& name : copies)
        writeFileBytes(theirs / "QELP" / "media_cache" / name, diskBytes(9));
      writeFileBytes(cache / "theirs.dsk", diskBytes(9));
      EXPECT_EQ(::chown((cache / "theirs.dsk").c_str(), nobody, nobody), 0);
      for (const auto& entry : fs::recursive_directory_iterator(theirs))
        EXPECT_EQ(::chown(entry.path().c_str(), nobody, nobody), 0);
      EXPECT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
      const std::vector<std::string> theirCopies = namesIn(theirs / "QELP" / "media_cache");

      bool exchanged = false;
      const SeamGuard seam([&](MediaCacheFolder::Step step, const fs::path& copy) {
        if (exchanged) return;
        if (moment == Moment::afterTheFolder && step == MediaCacheFolder::Step::folderJudged) {
          exchanged = exchange(home, theirs);
        } else if (moment == Moment::afterTheCopy && step == MediaCacheFolder::Step::copyJudged &&
                   copy.filename() == mountedName) {
          exchanged = exchange(copy, cache / "theirs.dsk");
        }
      });
      if (moment == Moment::beforeTheHold) exchanged = exchange(home, theirs);

      MediaResolution result;
      MediaFetcher::resolve(result, argument, cache, nullptr, fakeCurl);
      EXPECT_TRUE(exchanged);
      // The run goes on with its own disk, or refuses; never with theirs.
      if (result.ok) {
        EXPECT_NE(moment, Moment::beforeTheHold) << "their home was taken for the cache";
        EXPECT_TRUE(result.file && result.file->isOpen());
        if (result.file && result.file->isOpen()) {
          EXPECT_EQ(result.file->path(), result.path);
          std::error_code ec;
          const u64 size = result.file->size(ec);
          EXPECT_TRUE(result.file->readStart(static_cast<size_t>(size), ec) == ours)
              << "the disk mounted is not the run's own";
        }
      } else {
        EXPECT_TRUE(result.foreignCache.has_value()) << result.error;
      }
      // Their files are as they were, and nothing was written among them.
      const fs::path theirCache = (moment == Moment::afterTheCopy ? theirs : home) / "QELP" / "media_cache";
      if (moment != Moment::afterTheCopy) {
        EXPECT_EQ(namesIn(theirCache), theirCopies);
        for (const std::string& name : theirCopies) EXPECT_EQ(readFileBytes(theirCache / name), diskBytes(9));
      } else {
        EXPECT_EQ(readFileBytes(cache / mountedName), diskBytes(9));
      }
    }
  }
}

// Only the folder held is used: a folder made where the cache folder was,
// after it was held, gets nothing.
TEST(MediaCacheFolder, WritesAndOpensGoToTheFolderHeld) {
  TempDir dir;
  std::optional<ForeignDataFile> foreign;
  std::error_code ec;
  const MediaCacheFolder cache = MediaCacheFolder::hold(dir / "QELP" / "media_cache", foreign, ec);
  ASSERT_TRUE(cache.isHeld()) << ec.message();
  EXPECT_FALSE(foreign.has_value());
  fs::rename(dir / "QELP", dir / "moved");
  fs::create_directories(dir / "QELP" / "media_cache");
  std::string error;
  ASSERT_TRUE(cache.write("a.dsk", diskBytes(3), error)) << error;
  EXPECT_TRUE(fs::is_empty(dir / "QELP" / "media_cache"));
  EXPECT_EQ(readFileBytes(dir / "moved" / "media_cache" / "a.dsk"), diskBytes(3));
  DataFileWalk opened = cache.open("a.dsk");
  ASSERT_TRUE(opened.file.isOpen());
  EXPECT_EQ(opened.file.path(), (dir / "QELP" / "media_cache" / "a.dsk").string());
  const std::vector<u8> written = diskBytes(3);
  EXPECT_EQ(opened.file.readStart(10, ec), std::vector<u8>(written.begin(), written.begin() + 10));
  cache.moveIfAbsent("a.dsk", "b.dsk");
  EXPECT_TRUE(fs::exists(dir / "moved" / "media_cache" / "b.dsk"));
  cache.remove("b.dsk");
  EXPECT_TRUE(fs::is_empty(dir / "moved" / "media_cache"));
}

// The folders missing on the way are made as the walk judges and holds
// each folder, never below one that another user controls: nothing is made
// in their folder, and the cache is refused with that folder named.
TEST(MediaCacheFolder, MissingFoldersAreMadeOnlyBelowFoldersJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir dir;
  fs::create_directory(dir / "theirs");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), nobody, nobody), 0);
  std::optional<ForeignDataFile> foreign;
  std::error_code ec;
  const MediaCacheFolder refused =
      MediaCacheFolder::hold(dir / "theirs" / "QELP" / "media_cache", foreign, ec);
  EXPECT_FALSE(refused.isHeld());
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->owned, dir / "theirs");
  EXPECT_TRUE(fs::is_empty(dir / "theirs"));
}

}  // namespace
