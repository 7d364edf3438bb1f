#include "acquire/MediaCacheFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

#include "support/FileContents.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::test::readFileText;
using qelp::test::TempDir;
using qelp::test::writeFileText;

namespace {

std::vector<u8> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(MediaCacheFiles, WebPageSniff) {
  struct Case {
    std::string head;
    bool webPage;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF  \r\n<!DOCTYPE html><html>", true},
      {"<HTML><body>", true},
      {"<html", true},
      {"\t\n<?XML version=\"1.0\"?>", true},
      {"<!doctype", true},
      {"<htm", false},      // fewer than 5 bytes left
      {"<!doctyp", false},  // neither nine bytes of a doctype nor "<html"
      {"  <body>", false},
      {"\xEF\xBB<html>", false},                  // not a whole byte order mark
      {"\xEF\xBB\xBF\xEF\xBB\xBF<html>", false},  // only one mark is skipped
      {"\v<html>", false},                        // only space, tab, CR and LF are blanks
      {"", false},
      {std::string("\0<html>", 7), false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikeWebPage(bytesOf(c.head)), c.webPage) << c.head;
}

TEST(MediaCacheFiles, KindByContentAndTheSuffixItAdds) {
  struct Case {
    std::vector<u8> head;
    std::string kind;
  };
  const Case kinds[] = {
      {{0x50, 0x4B, 0x03, 0x04, 0x14}, ".zip"},
      {{0x50, 0x4B, 0x03}, ""},
      {{0x50, 0x4B, 0x05, 0x06}, ""},  // an empty zip's end record is no zip download
      {{0x1F, 0x8B, 0x08}, ".gz"},
      {{0x1F, 0x8B, 0x09}, ""},
      {{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}, ".7z"},
      {{0x37, 0x7A, 0xBC, 0xAF, 0x27}, ""},
      {{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1D}, ""},
      {{}, ""},
  };
  for (const Case& c : kinds) EXPECT_EQ(contentKindSuffix(c.head), c.kind) << c.kind << " " << c.head.size();

  struct Naming {
    std::string destination;
    std::string kind;
    std::string final;
  };
  const Naming namings[] = {
      {"/c/k-image", ".zip", "/c/k-image.zip"},
      {"/c/k-game.ZIP", ".zip", "/c/k-game.ZIP"},
      {"/c/k-disk.dsk.gz", ".gz", "/c/k-disk.dsk.gz"},
      {"/c/k-disk.tgz", ".gz", "/c/k-disk.tgz.gz"},
      {"/c/k-pack.7Z", ".7z", "/c/k-pack.7Z"},
      {"/c/k-pack.zip", ".7z", "/c/k-pack.zip.7z"},
      {"/c/k-disk.dsk", "", "/c/k-disk.dsk"},
      {"/c.d/k-image", ".gz", "/c.d/k-image.gz"},  // a dot in a folder name is no extension
  };
  for (const Naming& n : namings)
    EXPECT_EQ(withKindSuffix(n.destination, n.kind), fs::path(n.final)) << n.destination;
}

TEST(MediaCacheFiles, PrefixReads) {
  TempDir dir;
  writeFileText(dir / "short", "abc");
  EXPECT_EQ(readFilePrefix(dir / "short", 512), bytesOf("abc"));
  EXPECT_EQ(readFilePrefix(dir / "short", 2), bytesOf("ab"));
  EXPECT_TRUE(readFilePrefix(dir / "missing", 512).empty());
  EXPECT_TRUE(readFilePrefix(dir.path(), 512).empty());
}

TEST(MediaCacheFiles, MoveIfTargetAbsentNeverReplaces) {
  TempDir dir;
  writeFileText(dir / "legacy", "old name");
  EXPECT_FALSE(moveIfTargetAbsent(dir / "legacy", dir / "current"));
  EXPECT_EQ(readFileText(dir / "current"), "old name");
  EXPECT_FALSE(fs::exists(dir / "legacy"));

  writeFileText(dir / "legacy", "another");
  EXPECT_FALSE(moveIfTargetAbsent(dir / "legacy", dir / "current"));  // present: nothing happens
  EXPECT_EQ(readFileText(dir / "current"), "old name");
  EXPECT_EQ(readFileText(dir / "legacy"), "another");

  fs::create_directory(dir / "folder");
  EXPECT_FALSE(moveIfTargetAbsent(dir / "folder", dir / "moved"));  // not a regular file
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_FALSE(fs::exists(dir / "moved"));

  writeFileText(dir / "blocked", "x");
  EXPECT_TRUE(
      moveIfTargetAbsent(dir / "legacy", dir / "blocked" / "below"));  // the target's state is unreadable
  EXPECT_EQ(readFileText(dir / "legacy"), "another");
}

TEST(MediaCacheFiles, CacheWriterCreatesFoldersAndReplacesWhole) {
  TempDir dir;
  const fs::path target = dir / "QELP" / "media_cache" / "k-disk.dsk";
  std::string error;
  ASSERT_TRUE(writeBufferAtomicallyCreatingFolders(target, bytesOf("first"), error)) << error;
  EXPECT_EQ(readFileText(target), "first");
  ASSERT_TRUE(writeBufferAtomicallyCreatingFolders(target, {}, error)) << error;
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(fs::directory_iterator(target.parent_path())->path(), target);  // no temporary file left
}

TEST(MediaCacheFiles, CacheWriterFailuresLeaveTheTargetAndNoTemporaryFile) {
  TempDir dir;
  std::string error;

  // The parent is a file: the path leads nowhere a file can be made.
  writeFileText(dir / "file", "x");
  EXPECT_FALSE(writeBufferAtomicallyCreatingFolders(dir / "file" / "disk.dsk", bytesOf("data"), error));
  EXPECT_EQ(error, (dir / "file" / "disk.dsk").string() + ": Not a directory");

  // The target is a folder: the final replace fails.
  fs::create_directories(dir / "cache" / "disk.dsk");
  EXPECT_FALSE(writeBufferAtomicallyCreatingFolders(dir / "cache" / "disk.dsk", bytesOf("data"), error));
  EXPECT_EQ(error, (dir / "cache" / "disk.dsk").string() + ": Is a directory");
  EXPECT_TRUE(fs::is_empty(dir / "cache" / "disk.dsk"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cache"), fs::directory_iterator()), 1);
}

// Whatever is swapped in on the way to a cache entry, or at its name,
// between the walk of its path and the write, the entry is written only
// where the walk went: a folder swapped for a link still gets it in the
// folder walked, and a link put at its name is neither followed nor
// replaced, but left as it is, and the write fails saying so.
TEST(MediaCacheFiles, TheCacheEntryWrittenIsTheOneJudged) {
  struct Case {
    const char* name;
    std::function<void(const TempDir& dir)> swap;  // between the walk and the write
    fs::path writtenAt;                            // empty: refused
  };
  const Case cases[] = {
      {"a folder on the way swapped for a link",
       [](const TempDir& dir) {
         fs::rename(dir / "cache", dir / "cache.judged");
         fs::create_directory_symlink(dir / "elsewhere", dir / "cache");
       },
       "cache.judged/k-disk.dsk"},
      {"a link put at the entry's name",
       [](const TempDir& dir) {
         fs::create_symlink(dir / "elsewhere" / "k-disk.dsk", dir / "cache" / "k-disk.dsk");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "elsewhere");
    writeFileText(dir / "elsewhere" / "k-disk.dsk", "precious");
    std::string error;
    const bool written = writeBufferAtomicallyCreatingFolders(
        dir / "cache" / "k-disk.dsk", bytesOf("the entry"), error, [&] { c.swap(dir); });
    if (c.writtenAt.empty()) {
      EXPECT_FALSE(written);
      EXPECT_EQ(error, (dir / "cache" / "k-disk.dsk").string() + ": " + qelp::entryChangedError().message());
      EXPECT_TRUE(fs::is_symlink(dir / "cache" / "k-disk.dsk"));
    } else {
      EXPECT_TRUE(written) << error;
      EXPECT_EQ(readFileText(dir / c.writtenAt), "the entry");
      EXPECT_FALSE(fs::is_symlink(dir / c.writtenAt));
    }
    EXPECT_EQ(readFileText(dir / "elsewhere" / "k-disk.dsk"), "precious");
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      EXPECT_NE(entry.path().extension(), ".qelptmp") << entry.path();
  }
}

TEST(MediaCacheFiles, SystemTextHasNoLineBreak) {
  EXPECT_EQ(systemErrorText(std::error_code(ENOENT, std::system_category())), "No such file or directory");
}

}  // namespace
