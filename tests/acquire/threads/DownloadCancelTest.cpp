#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "acquire/DownloadServers.h"
#include "acquire/MediaCacheNames.h"
#include "acquire/MediaFetcher.h"
#include "support/ProcessScan.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A server that sends ten bytes of an announced 100,000 and then pauses for
// a minute: only the cancel flag can end this download early (without it,
// curl would end with exit 18 after that minute).
TEST(DownloadCancel, FlagFromAnotherThreadStopsCurl) {
  if (const std::string missing = qelp::test::missingDownloadTools(); !missing.empty())
    GTEST_SKIP() << missing;
  std::string error;
  const auto server = qelp::test::startSpecialAnswers(error);
  ASSERT_TRUE(server) << error;
  qelp::test::TempDir dir;
  qelp::test::CurlTestEnvironment environment(dir.path());
  const fs::path cache = dir / "media_cache";
  const std::string url = server->url("/slow");

  for (const auto delay : {0ms, 300ms}) {
    SCOPED_TRACE(delay.count());
    std::atomic<bool> cancel{delay.count() == 0};  // also: already set when the download starts
    std::thread canceller([&] {
      std::this_thread::sleep_for(delay);
      cancel = true;
    });
    fs::path finalPath;
    const bool ok = MediaFetcher::downloadWithCurl(url, urlCachePath(url, cache), error, &cancel, finalPath);
    canceller.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "download cancelled");
    EXPECT_TRUE(fs::is_empty(cache));
    EXPECT_TRUE(qelp::test::childrenNamed("curl").empty());
  }
}

}  // namespace
