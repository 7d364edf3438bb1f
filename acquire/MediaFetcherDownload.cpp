#include <chrono>
#include <thread>
#include <vector>

#include "acquire/HelperProcess.h"
#include "acquire/MediaCacheFiles.h"
#include "acquire/MediaCacheNames.h"
#include "acquire/MediaFetcher.h"
#include "platform/DirectoryEntries.h"
#include "services/AtomicFileWriter.h"
#include "services/TextEscape.h"

namespace fs = std::filesystem;

namespace {

constexpr auto pollInterval = std::chrono::milliseconds(30);
constexpr int stopGraceMs = 500;

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  qelp::platform::removeEntry(path, ignored);
}

// Ends the download: curl is stopped first, so it cannot write the
// temporary file again once it is gone.
bool fail(HelperProcess& curl, const fs::path& temp, std::string& error, std::string text) {
  curl.stop(stopGraceMs);
  removeQuietly(temp);
  error = std::move(text);
  return false;
}

}  // namespace

bool MediaFetcher::downloadWithCurl(const std::string& url, const fs::path& destination, std::string& error,
                                    const std::atomic<bool>* cancel, fs::path& finalPath) {
  return downloadWithCurl(url, destination, error, cancel, finalPath, ExecutableSearch::system());
}

bool MediaFetcher::downloadWithCurl(const std::string& url, const fs::path& destination, std::string& error,
                                    const std::atomic<bool>* cancel, fs::path& finalPath,
                                    const ExecutableSearch& curlSearch) {
  const std::string curlPath = findExecutable("curl", curlSearch);
  if (curlPath.empty()) {
    error = "curl was not found on PATH — install it to open disks by URL";
    return false;
  }
  std::error_code ec;
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
  // curl opens its output following links and truncating, so it gets a file
  // of our own, created fresh and exclusively, and writes into that.
  TempSibling created = createTempSibling(destination, ec);
  const fs::path temp = created.path;
  if (!created.file.isOpen()) {  // nothing of ours to remove
    error = pathText(temp) + ": " + systemErrorText(ec);
    return false;
  }
  if (!created.file.close(ec)) {
    error = pathText(temp) + ": " + systemErrorText(ec);
    removeQuietly(temp);
    return false;
  }

  const std::vector<std::string> arguments = {
      "-fsLg",   "--proto", "=http,https", "--proto-redir", "=http,https", "--max-filesize", "35651584",
      "--retry", "2",       "--max-time",  "120",           "-o",          pathText(temp),   url,
  };
  HelperProcess curl;
  if (!curl.start(curlPath, arguments, "", error)) {
    removeQuietly(temp);
    return false;
  }

  while (curl.isRunning()) {
    if (cancel && cancel->load()) return fail(curl, temp, error, "download cancelled");
    if (downloadTooLarge(temp)) break;
    std::this_thread::sleep_for(pollInterval);
  }
  if (downloadTooLarge(temp))
    return fail(curl, temp, error, "the download is larger than any Apple II disk: " + escapeOutsideText(url));
  if (curl.exitCode() != 0)
    return fail(curl, temp, error,
                "download failed (curl exit " + std::to_string(curl.exitCode()) + "): " + escapeOutsideText(url));

  const std::vector<u8> head = readFilePrefix(temp, kindSniffBytes);
  if (looksLikeWebPage(head))
    return fail(curl, temp, error,
                "the server answered with a web page, not a disk image: " + escapeOutsideText(url));

  const fs::path finalFile = withKindSuffix(destination, contentKindSuffix(head));
  if (!replaceFile(temp, finalFile, ec))
    return fail(curl, temp, error, pathText(finalFile) + ": " + systemErrorText(ec));
  finalPath = finalFile;
  return true;
}
