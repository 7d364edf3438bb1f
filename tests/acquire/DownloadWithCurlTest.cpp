#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <tuple>

#include "acquire/DownloadServers.h"
#include "acquire/MediaCacheFiles.h"
#include "acquire/MediaCacheNames.h"
#include "acquire/MediaFetcher.h"
#include "platform/FolderHandle.h"
#include "services/AtomicFileWriter.h"
#include "services/TemporaryFile.h"
#include "support/FileContents.h"
#include "support/ProcessScan.h"
#include "support/TempDir.h"
#include "support/TemporaryNames.h"

namespace fs = std::filesystem;
using qelp::test::readFileBytes;
using qelp::test::TempDir;
using qelp::test::writeFileBytes;
using qelp::test::writeFileText;

namespace {

constexpr std::size_t diskBytes = 143'360;

// Disk-sized bytes that are no archive and no web page.
std::vector<u8> diskImage() {
  std::vector<u8> bytes(diskBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

std::vector<fs::path> temporaryFilesIn(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().ends_with(".qelptmp")) found.push_back(it->path());
  return found;
}

// Checks what every download, good or failed, must leave: no temporary file
// and no curl process.
void expectCleanAfterDownload(const fs::path& cache) {
  EXPECT_TRUE(temporaryFilesIn(cache).empty());
  EXPECT_TRUE(qelp::test::childrenNamed("curl").empty());
}

// ---- A stand-in curl that logs its arguments ----------------------------

// Logs its argv (each argument ended by a zero byte), copies $FAKE_CURL_BODY
// to its -o file and $FAKE_CURL_HEADERS to its -D file, then ends by
// $FAKE_CURL_SIGNAL or with $FAKE_CURL_EXIT.
constexpr const char* fakeCurlScript = R"(#!/bin/sh
for a in "$@"; do printf '%s\0' "$a"; done > "$(dirname "$0")/argv.log"
prev=
for a in "$@"; do [ "$prev" = -o ] && out=$a; [ "$prev" = -D ] && headers=$a; prev=$a; done
[ -n "$FAKE_CURL_BODY" ] && cp "$FAKE_CURL_BODY" "$out"
[ -n "$FAKE_CURL_HEADERS" ] && cp "$FAKE_CURL_HEADERS" "$headers"
[ -n "$FAKE_CURL_SIGNAL" ] && kill -"$FAKE_CURL_SIGNAL" $$
exit "${FAKE_CURL_EXIT:-0}"
)";

class FakeCurlDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    writeFileText(bin / "curl", fakeCurlScript);
    fs::permissions(bin / "curl", fs::perms::owner_all);
  }

  bool download(const std::string& url, const fs::path& destination, fs::path& finalPath,
                std::string& error) {
    return MediaFetcher::downloadWithCurl(url, destination, error, nullptr, finalPath, {{bin}, ""});
  }

  std::vector<std::string> loggedArguments() const {
    const std::string log = qelp::test::readFileText(bin / "argv.log");
    std::vector<std::string> arguments;
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = log.find('\0', at);
      arguments.push_back(log.substr(at, end - at));
      at = end + 1;
    }
    return arguments;
  }

  TempDir dir;
  fs::path bin = dir / "bin";
  fs::path cache = dir / "QELP" / "media_cache";
};

TEST_F(FakeCurlDownload, CurlGetsExactlyItsArgumentsAndTheUrlAsOneElement) {
  const fs::path pwned = dir / "pwned";
  const std::string url = "http://127.0.0.1:1/a b/\"q\" 'x';y$(touch " + pwned.string() + ")`touch " +
                          pwned.string() + "`&& $HOME %20 * ?.dsk";
  writeFileBytes(dir / "body", diskImage());
  ScopedEnv body("FAKE_CURL_BODY", (dir / "body").string());

  const fs::path destination = urlCachePath(url, cache);
  fs::path finalPath;
  std::string error;
  ASSERT_TRUE(download(url, destination, finalPath, error)) << error;
  EXPECT_EQ(finalPath, destination);
  EXPECT_EQ(readFileBytes(destination), diskImage());

  const std::vector<std::string> arguments = loggedArguments();
  ASSERT_EQ(arguments.size(), 22u);
  // A server that sends nothing for 15 s (or cannot be reached in 15 s)
  // ends a try; one that keeps sending, however slowly, has 2 minutes.
  const std::vector<std::string> fixed = {
      "-fsLg",    "--proto",       "=http,https", "--proto-redir", "=http,https", "--max-filesize",
      "35651584", "--retry",       "2",           "--max-time",    "120",         "--connect-timeout",
      "15",       "--speed-limit", "1",           "--speed-time",  "15",          "-o"};
  EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 18), fixed);
  // The download, and the answer's headers (for the server's status), go to
  // two files of our own, handed over by their descriptors.
  EXPECT_EQ(arguments[18], "/proc/self/fd/3");
  EXPECT_EQ(arguments[19], "-D");
  EXPECT_EQ(arguments[20], "/proc/self/fd/4");
  EXPECT_EQ(arguments[21], url);
  EXPECT_FALSE(fs::exists(pwned));
  expectCleanAfterDownload(cache);
}

TEST_F(FakeCurlDownload, OutcomesByContentAndExitCode) {
  writeFileBytes(dir / "disk", diskImage());
  writeFileBytes(dir / "zip", {0x50, 0x4B, 0x03, 0x04, 0x14, 0x00});
  writeFileBytes(dir / "gzip", {0x1F, 0x8B, 0x08, 0x00});
  writeFileBytes(dir / "7z", {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04});
  writeFileText(dir / "page", "\xEF\xBB\xBF\n<!DOCTYPE html><title>Not found</title>");
  writeFileText(dir / "huge", "");
  fs::resize_file(dir / "huge", maxMediaBytes + 1);  // sparse

  const std::string url = "http://127.0.0.1:1/file";
  struct Case {
    std::string body, exitCode, signal, name;
    std::string error;      // empty: success
    std::string finalName;  // on success
  };
  const Case cases[] = {
      {"disk", "", "", "k-disk.dsk", "", "k-disk.dsk"},
      {"zip", "", "", "k-image", "", "k-image.zip"},
      {"zip", "", "", "k-game.ZIP", "", "k-game.ZIP"},
      {"gzip", "", "", "k-disk.dsk.gz", "", "k-disk.dsk.gz"},
      {"7z", "", "", "k-image", "", "k-image.7z"},
      {"page", "", "", "k-a", "the server answered with a web page, not a disk image: " + url, ""},
      {"disk", "22", "", "k-b",
       "download failed, the server answered with an HTTP error (curl exit 22): " + url, ""},
      {"disk", "", "KILL", "k-c", "download failed, curl was ended by signal 9 (curl exit 137): " + url, ""},
      {"huge", "", "", "k-d", "the download is larger than any Apple II disk: " + url, ""},
      {"", "", "", "k-e", "", "k-e"},  // curl wrote nothing: the empty file, as for an empty answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " " + c.name);
    ScopedEnv body("FAKE_CURL_BODY", c.body.empty() ? std::nullopt : std::optional((dir / c.body).string()));
    ScopedEnv exitCode("FAKE_CURL_EXIT", c.exitCode.empty() ? std::nullopt : std::optional(c.exitCode));
    ScopedEnv signal("FAKE_CURL_SIGNAL", c.signal.empty() ? std::nullopt : std::optional(c.signal));
    fs::path finalPath = "unchanged";
    std::string error;
    const bool ok = download(url, cache / c.name, finalPath, error);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(finalPath, cache / c.finalName);
      EXPECT_EQ(readFileBytes(finalPath), c.body.empty() ? std::vector<u8>{} : readFileBytes(dir / c.body));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(finalPath, "unchanged");
      EXPECT_FALSE(fs::exists(cache / c.name));
    }
    expectCleanAfterDownload(cache);
  }
}

// curl's exit code becomes plain words, and an HTTP error the server's own
// answer: the last status line of the dumped headers (after any redirect),
// escaped, as the server chose its words.
TEST_F(FakeCurlDownload, FailuresSayWhatHappened) {
  writeFileText(dir / "redirected",
                "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\n");
  writeFileText(dir / "gone", "HTTP/2 410 \x1B[2JGone\r\nServer: x\r\n\r\n");
  const std::string url = "http://127.0.0.1:1/x";
  struct Case {
    std::string exitCode, headers, why;
  };
  const Case cases[] = {
      {"22", "redirected", "the server answered 404 Not Found"},
      {"22", "gone", "the server answered 410 \\x1B[2JGone"},
      {"6", "", "the host was not found"},
      {"7", "", "the connection was refused (or the host cannot be reached)"},
      {"28", "", "it timed out"},
      {"35", "", "the TLS (https) handshake failed"},
      {"60", "", "the server's TLS certificate was not accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exitCode + " " + c.headers);
    ScopedEnv exitCode("FAKE_CURL_EXIT", c.exitCode);
    ScopedEnv headers("FAKE_CURL_HEADERS",
                      c.headers.empty() ? std::nullopt : std::optional((dir / c.headers).string()));
    fs::path finalPath;
    std::string error;
    EXPECT_FALSE(download(url, cache / "k-x", finalPath, error));
    EXPECT_EQ(error, "download failed, " + c.why + " (curl exit " + c.exitCode + "): " + url);
    expectCleanAfterDownload(cache);
  }
  // A code without words of its own keeps the number alone.
  ScopedEnv exitCode("FAKE_CURL_EXIT", "99");
  fs::path finalPath;
  std::string error;
  EXPECT_FALSE(download(url, cache / "k-x", finalPath, error));
  EXPECT_EQ(error, "download failed (curl exit 99): " + url);
}

TEST_F(FakeCurlDownload, AFailedReplaceKeepsWhatIsThere) {
  writeFileBytes(dir / "disk", diskImage());
  ScopedEnv body("FAKE_CURL_BODY", (dir / "disk").string());
  fs::create_directories(cache / "k-taken" / "inside");
  fs::path finalPath;
  std::string error;
  EXPECT_FALSE(download("http://127.0.0.1:1/x", cache / "k-taken", finalPath, error));
  EXPECT_EQ(error, (cache / "k-taken").string() + ": Is a directory");
  EXPECT_TRUE(fs::exists(cache / "k-taken" / "inside"));

  // A failed download leaves an earlier file of the same name alone.
  writeFileText(cache / "k-old", "earlier");
  ScopedEnv exitCode("FAKE_CURL_EXIT", "6");
  EXPECT_FALSE(download("http://127.0.0.1:1/x", cache / "k-old", finalPath, error));
  EXPECT_EQ(error, "download failed, the host was not found (curl exit 6): http://127.0.0.1:1/x");
  EXPECT_EQ(qelp::test::readFileText(cache / "k-old"), "earlier");
  // A URL that would clear the terminal is written out escaped.
  EXPECT_FALSE(download("http://127.0.0.1:1/\x1B[2J\xC2\x9B", cache / "k-old", finalPath, error));
  EXPECT_EQ(error,
            "download failed, the host was not found (curl exit 6): http://127.0.0.1:1/\\x1B[2J\\xC2\\x9B");
  expectCleanAfterDownload(cache);
}

// curl opens its output following links and truncating, so it is given
// no name at all: the descriptor of a file just made for it. A link planted
// under the next temporary name, or a second name of another file, is left
// as it is and never written through.
TEST_F(FakeCurlDownload, WhatIsPlantedUnderTheTemporaryNameIsNeverWritten) {
  writeFileBytes(dir / "disk", diskImage());
  ScopedEnv body("FAKE_CURL_BODY", (dir / "disk").string());
  const fs::path destination = cache / "k-planted";
  const fs::path victim = dir / "victim";
  fs::create_directories(cache);
  for (const bool symbolic : {true, false}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    writeFileText(victim, "keep me");
    const fs::path next = qelp::test::nextTempPathFor(destination);
    if (symbolic)
      fs::create_symlink(victim, next);
    else
      fs::create_hard_link(victim, next);

    fs::path finalPath;
    std::string error;
    ASSERT_TRUE(download("http://127.0.0.1:1/x", destination, finalPath, error)) << error;
    // The arguments after "-o" and "-D".
    const std::vector<std::string> arguments = loggedArguments();
    const auto output = std::find(arguments.begin(), arguments.end(), "-o");
    ASSERT_TRUE(output != arguments.end() && output + 1 != arguments.end());
    EXPECT_EQ(*(output + 1), "/proc/self/fd/3");
    const auto headers = std::find(arguments.begin(), arguments.end(), "-D");
    ASSERT_TRUE(headers != arguments.end() && headers + 1 != arguments.end());
    EXPECT_EQ(*(headers + 1), "/proc/self/fd/4");
    EXPECT_EQ(readFileBytes(finalPath), diskImage());
    EXPECT_TRUE(qelp::test::readFileText(victim) == "keep me")
        << "the file behind the planted name was written";
    EXPECT_TRUE(fs::exists(fs::symlink_status(next))) << "the planted name was taken away";
    fs::remove(next);
    expectCleanAfterDownload(cache);
  }
}

// Another user's hard link put at the download's temporary name, the
// download moved away and the cache entry's name made a folder so that the
// rename fails: the linked file keeps its owner, bits and bytes, and the
// download is not taken as done.
TEST_F(FakeCurlDownload, ALinkPutAtTheTemporaryNameIsNeverChanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may make another user's file to link in";
  writeFileBytes(dir / "disk", diskImage());
  ScopedEnv body("FAKE_CURL_BODY", (dir / "disk").string());
  fs::create_directories(cache);
  const fs::path third = dir / "third";
  writeFileText(third, "the third user's");
  ASSERT_EQ(::chown(third.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(third.c_str(), 0640), 0);
  int attacked = 0;
  qelp::TemporaryFile::setSeamForTests([&](qelp::TemporaryFile::Stage stage,
                                           const qelp::platform::FolderHandle&, const std::string& tempName,
                                           const std::string& to) {
    if (stage != qelp::TemporaryFile::Stage::beforeRename || attacked > 0) return;
    ++attacked;
    fs::rename(cache / tempName, dir / "moved-away");
    fs::create_hard_link(third, cache / tempName);
    fs::create_directory(cache / to);
  });
  fs::path finalPath;
  std::string error;
  const bool done = download("http://127.0.0.1:1/x", cache / "k-linked", finalPath, error);
  qelp::TemporaryFile::setSeamForTests({});
  EXPECT_EQ(attacked, 1);
  EXPECT_FALSE(done);
  EXPECT_TRUE(finalPath.empty());
  struct stat info {};
  ASSERT_EQ(::stat(third.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4242u);
  EXPECT_EQ(info.st_gid, 4242u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(qelp::test::readFileText(third), "the third user's");
}

// A temporary file that cannot be made ends the download before curl runs.
TEST_F(FakeCurlDownload, NoTemporaryFileNoCurl) {
  fs::create_directories(cache);
  writeFileText(cache / "file", "");
  fs::path finalPath;
  std::string error;
  EXPECT_FALSE(download("http://127.0.0.1:1/x", cache / "file" / "k-x", finalPath, error));
  EXPECT_EQ(error, (cache / "file" / "k-x").string() + ": Not a directory");
  EXPECT_FALSE(fs::exists(bin / "argv.log")) << "curl ran";
  expectCleanAfterDownload(cache);
}

// curl takes UTF-8 text only: a URL or a cache path with other bytes is
// refused in words the user can act on (the URL once: the caller names it),
// before anything is made or run.
TEST_F(FakeCurlDownload, TextCurlCannotBeGivenIsRefusedInWords) {
  const fs::path oddCache = dir / "QELP\xFF" / "media_cache";
  const std::tuple<std::string, fs::path, std::string> cases[] = {
      {"http://127.0.0.1:1/\xFF.dsk", cache / "k-x",
       "the URL holds bytes that are not UTF-8 text (write such bytes as %XX)"},
      {"http://127.0.0.1:1/\xC3\x28", cache / "k-x",
       "the URL holds bytes that are not UTF-8 text (write such bytes as %XX)"},
      {"http://127.0.0.1:1/x", oddCache / "k-x",
       "the media cache's path is not UTF-8 text, which curl cannot be given: " + dir.path().string() +
           "/QELP\\xFF/media_cache"},
  };
  for (const auto& [url, destination, text] : cases) {
    fs::path finalPath;
    std::string error;
    EXPECT_FALSE(download(url, destination, finalPath, error)) << url;
    EXPECT_EQ(error, text) << url;
    EXPECT_FALSE(fs::exists(bin / "argv.log")) << "curl ran";
    EXPECT_FALSE(fs::exists(destination.parent_path()));
  }
}

TEST_F(FakeCurlDownload, NoCurlOnTheSearchPath) {
  // Only relative PATH entries lead to a curl, and those are never searched.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  fs::path finalPath;
  std::string error;
  const bool ok = MediaFetcher::downloadWithCurl("http://127.0.0.1:1/x", cache / "k-x", error, nullptr,
                                                 finalPath, {{dir / "empty"}, "bin:./bin:"});
  fs::current_path(previous);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "curl was not found on PATH \u2014 install it to open disks by URL");
  EXPECT_FALSE(fs::exists(cache));  // nothing created
}

// ---- Real curl against local servers ------------------------------------

class CurlDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skipReason = qelp::test::missingDownloadTools();
    if (!skipReason.empty()) return;
    served = new TempDir;
    writeFileBytes(*served / "disk.dsk", diskImage());
    writeFileText(*served / "page.html", "<!DOCTYPE html>\n<html><body>Moved</body></html>\n");
    std::string error;
    files = qelp::test::startFileServer(served->path(), error);
    if (files) special = qelp::test::startSpecialAnswers(error);
    if (!files || !special) skipReason = "local server did not start: " + error;
  }
  static void TearDownTestSuite() {
    special.reset();
    files.reset();
    delete served;
    served = nullptr;
  }
  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  }

  TempDir dir;
  qelp::test::CurlTestEnvironment environment{dir.path()};
  fs::path cache = dir / "QELP" / "media_cache";

  static inline std::string skipReason;
  static inline TempDir* served = nullptr;
  static inline std::unique_ptr<qelp::test::LocalServer> files;
  static inline std::unique_ptr<qelp::test::LocalServer> special;
};

TEST_F(CurlDownload, ImageArrivesByteIdentical) {
  const std::string url = files->url("/disk.dsk");
  fs::path finalPath;
  std::string error;
  ASSERT_TRUE(MediaFetcher::downloadWithCurl(url, urlCachePath(url, cache), error, nullptr, finalPath))
      << error;
  EXPECT_EQ(finalPath, urlCachePath(url, cache));
  EXPECT_EQ(readFileBytes(finalPath), diskImage());
  expectCleanAfterDownload(cache);
}

TEST_F(CurlDownload, ZipUnderAUrlEndingInASlashIsNamedAsOne) {
  const std::string url = special->url("/zip/");
  const fs::path destination = urlCachePath(url, cache);
  ASSERT_TRUE(destination.string().ends_with("-image"));
  fs::path finalPath;
  std::string error;
  ASSERT_TRUE(MediaFetcher::downloadWithCurl(url, destination, error, nullptr, finalPath)) << error;
  EXPECT_EQ(finalPath.string(), destination.string() + ".zip");
  const std::vector<u8> zip = readFileBytes(finalPath);
  ASSERT_GE(zip.size(), 4u);
  EXPECT_EQ(std::vector<u8>(zip.begin(), zip.begin() + 4), (std::vector<u8>{0x50, 0x4B, 0x03, 0x04}));
  expectCleanAfterDownload(cache);
}

TEST_F(CurlDownload, FailuresGiveTheirTextsAndLeaveNothing) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::string missing = files->url("/missing.dsk"), page = files->url("/page.html");
  const std::string truncated = special->url("/truncated"), announced = special->url("/announced-huge");
  const std::string chunked = special->url("/chunked-huge"), toFile = special->url("/to-file");
  const std::string movedAway = special->url("/moved-away");
  // A port that takes no connections, and TLS spoken to a plain HTTP server.
  const std::string closedPort = "http://127.0.0.1:1/disk.dsk";
  const std::string notTls = "https://" + files->url("/disk.dsk").substr(std::string("http://").size());
  const Case cases[] = {
      {missing, "download failed, the server answered 404 File not found (curl exit 22): " + missing},
      {movedAway, "download failed, the server answered 404 Not Found (curl exit 22): " + movedAway},
      {page, "the server answered with a web page, not a disk image: " + page},
      {truncated,
       "download failed, the answer ended before the whole file arrived (curl exit 18): " + truncated},
      {announced,
       "download failed, the server announced a file larger than any Apple II disk (curl exit 63): " +
           announced},
      {chunked, "the download is larger than any Apple II disk: " + chunked},
      {toFile,
       "download failed, the server sent it on to an address that is not http or https (curl exit 1): " +
           toFile},
      {closedPort,
       "download failed, the connection was refused (or the host cannot be reached) (curl exit 7): " +
           closedPort},
      {notTls, "download failed, the TLS (https) handshake failed (curl exit 35): " + notTls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const fs::path destination = urlCachePath(c.url, cache);
    fs::path finalPath;
    std::string error;
    EXPECT_FALSE(MediaFetcher::downloadWithCurl(c.url, destination, error, nullptr, finalPath));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(finalPath.empty());
    for (const char* suffix : {"", ".zip", ".gz", ".7z"})
      EXPECT_FALSE(fs::exists(destination.string() + suffix));
    expectCleanAfterDownload(cache);
  }
}

}  // namespace
