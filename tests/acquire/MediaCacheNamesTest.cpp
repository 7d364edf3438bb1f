#include "acquire/MediaCacheNames.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "acquire/Sha256.h"
#include "services/TextEscape.h"
#include "support/FileContents.h"
#include "support/ScopedDataHome.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::test::TempDir;

namespace {

// FIPS 180-4 example digests.
TEST(Sha256, MatchesTheStandardsExamples) {
  EXPECT_EQ(sha256Hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256Hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(CacheKeys, UrlKeyIsTheFirstHalfOfTheDigestAndLegacyTagIsFnv1a) {
  EXPECT_EQ(cacheKey32("abc"), "ba7816bf8f01cfea414140de5dae2223");
  // The reference FNV-1a 32-bit values.
  EXPECT_EQ(legacyCacheTag(""), "811c9dc5");
  EXPECT_EQ(legacyCacheTag("a"), "e40c292c");
  EXPECT_EQ(legacyCacheTag("foobar"), "bf9cf968");
}

TEST(CacheKeys, SanitisedNames) {
  struct Case {
    std::string text;
    bool cutQuery;
    std::string name;
  };
  const Case cases[] = {
      {"http://example.com/dir/", true, "image"},
      {"a/b\\c%d:e", false, "c_d_e"},
      {"x/Disque \xC3\xA9t\xC3\xA9.dsk", false, "Disque \xC3\xA9t\xC3\xA9.dsk"},
      {"http://h/p/game.dsk?x=1#frag", true, "game.dsk"},
      {"http://h/p/game.dsk?from=/other/name", true, "game.dsk"},  // the query is cut before the last '/'
      {"http://h/p/game.dsk#a/b", true, "game.dsk"},
      {"name?x#y", false, "name_x#y"},
      {"<>:\"|?*", false, "_______"},
      {std::string("a\x01\x1F\x7F b\0c", 8), false, "a___ b_c"},
      // Each byte a line shows escaped becomes '_': not UTF-8, a C1 control
      // (both bytes), a sequence cut short; the rest of UTF-8 stays.
      {"D\xFFTWO.DSK", false, "D_TWO.DSK"},
      {"D\xC2\x9BTWO.DSK", false, "D__TWO.DSK"},
      {"D\xE2\x80.DSK", false, "D__.DSK"},
      {"\xF0\x9F\x8D\x8E \xC2\xA0\xC2\xA9.po", false, "\xF0\x9F\x8D\x8E \xC2\xA0\xC2\xA9.po"},
      {"", false, "image"},
      {"#only-fragment", true, "image"},
      {"..", false, ".."},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitiseFileName(c.text, c.cutQuery), c.name) << c.text;
}

// The cached name has '_' exactly where a line escapes a byte, so the
// path a line shows is the file's own: over every name of one or two
// bytes, and longer UTF-8 well-formed and not.
TEST(CacheKeys, SanitisedNamesAreWhatTheLinesShow) {
  // The escaped text with each escape written as '_'.
  const auto escapesAsUnderscores = [](const std::string& escaped) {
    std::string out;
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] != '\\') {
        out += escaped[i];
        continue;
      }
      out += '_';
      i += escaped[i + 1] == 'x' ? 3 : 1;
    }
    return out;
  };
  std::vector<std::string> middles;
  for (int first = 0; first < 256; ++first) {
    middles.push_back(std::string(1, static_cast<char>(first)));
    for (int second = 0; second < 256; ++second)
      middles.push_back({static_cast<char>(first), static_cast<char>(second)});
  }
  for (const char* longer : {"\xE2\x80\x94", "\xED\xA0\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80",
                             "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xE0\x80\xAF", "\xF0\x9F\x8D"})
    middles.push_back(longer);
  const std::string_view leftAlone = "/\\%<>:\"|?*";  // cut there, or '_' though a line shows them
  std::vector<std::string> disagreeing;               // as the line shows them
  for (const std::string& middle : middles) {
    if (middle.find_first_of(leftAlone) != std::string::npos) continue;
    const std::string name = "D" + middle + ".DSK";
    const std::string shown = escapeOutsideText(name);
    const std::string sanitised = sanitiseFileName(name, false);
    if (sanitised != escapesAsUnderscores(shown) || escapeOutsideText(sanitised) != sanitised)
      disagreeing.push_back(shown + " cached as " + escapeOutsideText(sanitised));
  }
  disagreeing.resize(std::min<size_t>(disagreeing.size(), 8));
  EXPECT_EQ(disagreeing, std::vector<std::string>{});
}

TEST(CacheKeys, CachePathsOfAUrlAndAPlaylist) {
  const std::string url = "http://example.com/disks/Game.DSK?rev=2#top";
  // The key as python3's hashlib gives it.
  EXPECT_EQ(urlCachePath(url, "/cache"), fs::path("/cache/c609bf34a42bf370bfabecf94869c9f1-Game.DSK"));
  EXPECT_EQ(playlistCachePath("/cache", "0123abcd"), fs::path("/cache/0123abcd.m3u"));
}

// The names the cache gives what it makes, and only those: a private
// folder's end removes them, and nothing else.
TEST(CacheKeys, TheCachesOwnNames) {
  const std::string key = "c609bf34a42bf370bfabecf94869c9f1";
  const std::pair<std::string, bool> cases[] = {
      {key + "-Game.DSK", true},
      {key + "-Game.DSK.4242-1.qelptmp", true},  // a temporary file of a copy or a download
      {key + "-Game.guest-20250101-120000.DSK", true},
      {key + "-Game.DSK.recovered.woz", true},
      {key + ".m3u", true},
      {key + ".m3u.4242-7.qelptmp", true},
      {key + ".m3u.bak", false},
      {key + ".txt", false},
      {key, false},
      {"C609BF34A42BF370BFABECF94869C9F1-Game.DSK", false},  // keys are lower case
      {key.substr(1) + "-Game.DSK", false},
      {"photo.jpg", false},
      {".qelp-private-folder", false},
  };
  for (const auto& [name, own] : cases) EXPECT_EQ(isMediaCacheName(name), own) << name;
}

TEST(CacheKeys, CacheFolderIsInTheDataHomeAndMadeOnlyByAWrite) {
  TempDir dir;
  const qelp::test::ScopedDataHome home(dir / "QELP");
  EXPECT_EQ(mediaCacheDir(), dir / "QELP" / "media_cache");
  EXPECT_FALSE(fs::exists(mediaCacheDir()));
}

TEST(CacheKeys, EndsWithComparesBytes) {
  EXPECT_TRUE(endsWith("disk.zip", ".zip"));
  EXPECT_TRUE(endsWith(".zip", ".zip"));
  EXPECT_FALSE(endsWith("disk.ZIP", ".zip"));
  EXPECT_FALSE(endsWith("zip", ".zip"));
}

void setModifiedTime(const fs::path& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CacheKeys, LocalKeyTextHoldsCanonicalPathSizeAndFileTime) {
  TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  qelp::test::writeFileText(folder / "disk.dsk", "12345");

  // (seconds + 11,644,473,600) x 10,000,000 + nanoseconds / 100
  setModifiedTime(folder / "disk.dsk", 1'000'000'000, 123'456'789);
  EXPECT_EQ(localCacheKeyText((folder / "disk.dsk").string()),
            (folder / "disk.dsk").string() + "|5|126444736001234567");
  setModifiedTime(folder / "disk.dsk", -1, 500'000'000);
  EXPECT_EQ(localCacheKeyText((folder / "disk.dsk").string()),
            (folder / "disk.dsk").string() + "|5|116444735995000000");

  // A link is followed for the size and time and resolved in the path, and
  // a relative path is made absolute, so all three give one key text.
  fs::create_directory_symlink(folder, folder / "link");
  EXPECT_EQ(localCacheKeyText((folder / "link" / "disk.dsk").string()),
            localCacheKeyText((folder / "disk.dsk").string()));
  const fs::path previous = fs::current_path();
  fs::current_path(folder);
  const std::string relative = localCacheKeyText("link/./disk.dsk");
  fs::current_path(previous);
  EXPECT_EQ(relative, localCacheKeyText((folder / "disk.dsk").string()));

  EXPECT_EQ(localCacheKeyText((folder / "gone" / "disk.dsk").string()),
            (folder / "gone" / "disk.dsk").string() + "|18446744073709551615|-9223372036854775808");
}

}  // namespace
