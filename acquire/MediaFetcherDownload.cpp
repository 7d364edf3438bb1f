#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "acquire/HelperProcess.h"
#include "acquire/MediaCacheFiles.h"
#include "acquire/MediaCacheNames.h"
#include "acquire/MediaFetcher.h"
#include "platform/StopRequest.h"
#include "services/PathWalk.h"
#include "services/TemporaryFile.h"
#include "services/TextEscape.h"

namespace fs = std::filesystem;

namespace {

constexpr auto pollInterval = std::chrono::milliseconds(30);
constexpr int stopGraceMs = 500;

// The first `count` bytes of an open file, fewer when it is shorter.
std::vector<u8> prefixOf(qelp::platform::FileHandle& file, std::size_t count) {
  std::vector<u8> bytes(count);
  std::error_code ec;
  bytes.resize(file.readUpToAt(0, bytes.data(), bytes.size(), ec));
  return bytes;
}

// The open file has grown larger than any disk.
bool tooLarge(const qelp::platform::FileHandle& file) {
  std::error_code ec;
  const std::optional<qelp::platform::FileStatus> status = file.status(ec);
  return status && status->size > maxMediaBytes;
}

// Ends the download: curl is stopped first, so it writes nothing more.
bool fail(HelperProcess& curl, std::string& error, std::string text) {
  curl.stop(stopGraceMs);
  error = std::move(text);
  return false;
}

// Where curl writes a file of ours: the descriptor it was given, never a
// name, so it reaches that very file whatever the folder's names hold.
std::string childPathOf(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

// Whether curl, in this mount namespace, could reach `file` through
// /proc/self/fd: not where /proc is an empty tmpfs (some containers), nor
// where it is not this process's own. Then `error` says /proc is why,
// rather than whatever curl would make of it.
bool procReaches(const qelp::platform::FileHandle& file, std::string& error) {
  std::error_code ec;
  if (file.reopenForReading(ec).isOpen()) return true;
  error = "curl is handed the download's file through /proc/self/fd, which cannot be used here (" +
          systemErrorText(ec) + "): a download needs /proc mounted";
  return false;
}

// The server's last status line in curl's dump of the answer headers (the
// one after any redirects), without its protocol: "404 Not Found". Empty
// when there is none.
std::string lastHttpStatus(qelp::platform::FileHandle& headers) {
  constexpr std::size_t headerBytesRead = 1 << 20;
  const std::vector<u8> bytes = prefixOf(headers, headerBytesRead);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string_view status;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/") && line.find(' ') != std::string_view::npos)
      status = line.substr(line.find(' ') + 1);
    start = end + 1;
  }
  return std::string(status);
}

// Why curl failed, in words a user can act on: its exit code, and for an
// HTTP error the server's answer. Empty for a code without such words.
std::string curlFailure(int exitCode, const std::string& httpStatus) {
  switch (exitCode) {
    case 1:
      return "the server sent it on to an address that is not http or https";
    case 3:
      return "the URL is malformed";
    case 5:
      return "the proxy's host was not found";
    case 6:
      return "the host was not found";
    case 7:
      return "the connection was refused (or the host cannot be reached)";
    case 18:
      return "the answer ended before the whole file arrived";
    case 22:
      return httpStatus.empty() ? "the server answered with an HTTP error"
                                : "the server answered " + escapeOutsideText(httpStatus);
    case 28:
      return "it timed out";
    case 35:
      return "the TLS (https) handshake failed";
    case 47:
      return "the server redirected too many times";
    case 52:
      return "the server closed the connection without an answer";
    case 56:
      return "the connection broke off";
    case 60:
      return "the server's TLS certificate was not accepted";
    case 63:
      return "the server announced a file larger than any Apple II disk";
    default:
      break;
  }
  // HelperProcess gives 128 + the signal for a child ended by one.
  if (exitCode > 128) return "curl was ended by signal " + std::to_string(exitCode - 128);
  return {};
}

}  // namespace

std::string MediaFetcher::downloadWaitText() {
  return "waiting for the server (curl gives up a try after " + std::to_string(connectSeconds) +
         " s without a connection, " + std::to_string(silenceSeconds) + " s without data or " +
         std::to_string(transferSeconds / 60) + " minutes in all, and tries " + std::to_string(retries) +
         " more times)";
}

bool MediaFetcher::downloadWithCurl(const std::string& url, const fs::path& destination, std::string& error,
                                    const std::atomic<bool>* cancel, fs::path& finalPath) {
  return downloadWithCurl(url, destination, error, cancel, finalPath, ExecutableSearch::system());
}

bool MediaFetcher::downloadWithCurl(const std::string& url, const fs::path& destination, std::string& error,
                                    const std::atomic<bool>* cancel, fs::path& finalPath,
                                    const ExecutableSearch& curlSearch, const DownloadNotice& notice) {
  // curl is given its arguments as UTF-8 text only.
  if (!isValidUtf8(url)) {
    error = "the URL holds bytes that are not UTF-8 text (write such bytes as %XX)";
    return false;
  }
  if (!isValidUtf8(pathText(destination))) {
    error = "the media cache's path is not UTF-8 text, which curl cannot be given: " +
            escapeOutsideText(pathText(destination.parent_path()));
    return false;
  }
  const std::string curlPath = findExecutable("curl", curlSearch);
  if (curlPath.empty()) {
    error = "curl was not found on PATH — install it to open disks by URL";
    return false;
  }
  std::error_code ec;
  const std::optional<qelp::WalkedPath> walked =
      qelp::walkPath(destination, ec, qelp::FinalLink::follow, qelp::MissingFolders::make);
  if (!walked) {
    error = pathText(destination) + ": " + systemErrorText(ec);
    return false;
  }
  std::string finalName;
  if (!downloadWithCurl(url, walked->folder, destination.parent_path(), walked->name, error, cancel,
                        finalName, curlSearch, notice))
    return false;
  finalPath = destination;
  finalPath += finalName.substr(walked->name.size());  // the kind's suffix, when one was added
  return true;
}

bool MediaFetcher::downloadWithCurl(const std::string& url, const qelp::platform::FolderHandle& folder,
                                    const fs::path& shownFolder, const std::string& name, std::string& error,
                                    const std::atomic<bool>* cancel, std::string& finalName,
                                    const ExecutableSearch& curlSearch, const DownloadNotice& notice) {
  if (!isValidUtf8(url)) {
    error = "the URL holds bytes that are not UTF-8 text (write such bytes as %XX)";
    return false;
  }
  const std::string curlPath = findExecutable("curl", curlSearch);
  if (curlPath.empty()) {
    error = "curl was not found on PATH — install it to open disks by URL";
    return false;
  }
  const fs::path destination = shownFolder / name;
  std::error_code ec;
  // What the download replaces: the entry the name holds as it begins.
  const qelp::platform::EntryStatus judged = folder.status(name, ec);
  if (ec) {
    error = pathText(destination) + ": " + systemErrorText(ec);
    return false;
  }
  // curl writes the download itself, so these bytes cannot go through the
  // writers' own writes; they go their way all the same: curl is handed a
  // new temporary file of the writers' (services/TemporaryFile.h), made
  // exclusively and private, by its descriptor, and that file is then put
  // in place. No name of it is ever opened again.
  qelp::TemporaryFile temp = qelp::TemporaryFile::create(folder, name, ec);
  if (!temp.isOpen()) {  // nothing of ours to remove
    error = pathText(destination) + ": " + systemErrorText(ec);
    return false;
  }
  // The answer's headers go to a file made the same way, for the server's
  // status when curl fails on an HTTP error; it goes whatever happens.
  qelp::TemporaryFile headers = qelp::TemporaryFile::create(folder, name, ec);
  if (!headers.isOpen()) {
    error = pathText(destination) + ": " + systemErrorText(ec);
    return false;
  }
  constexpr int downloadDescriptor = 3;  // as the child sees them
  constexpr int headersDescriptor = 4;

  const std::vector<std::string> arguments = {
      "-fsLg",
      "--proto",
      "=http,https",
      "--proto-redir",
      "=http,https",
      "--max-filesize",
      "35651584",
      "--retry",
      std::to_string(retries),
      "--max-time",
      std::to_string(transferSeconds),
      "--connect-timeout",
      std::to_string(connectSeconds),
      "--speed-limit",
      "1",
      "--speed-time",
      std::to_string(silenceSeconds),
      "-o",
      childPathOf(downloadDescriptor),
      "-D",
      childPathOf(headersDescriptor),
      url,
  };
  if (!procReaches(temp.file(), error)) return false;
  if (notice) notice(url);
  HelperProcess curl;
  if (!curl.start(curlPath, arguments, "", error, {&temp.file(), &headers.file()})) return false;

  while (curl.isRunning()) {
    if (cancel && cancel->load()) return fail(curl, error, "download cancelled");
    // A stop signal ends the run, and a download that may take minutes must
    // not hold it: curl goes, and the temporary files with it.
    if (qelp::platform::stopRequested() != 0)
      return fail(curl, error, qelp::platform::stopRequestedError().message());
    if (tooLarge(temp.file())) break;
    std::this_thread::sleep_for(pollInterval);
  }
  if (tooLarge(temp.file()))
    return fail(curl, error, "the download is larger than any Apple II disk: " + escapeOutsideText(url));
  if (const int exitCode = curl.exitCode(); exitCode != 0) {
    const std::string reason = curlFailure(exitCode, lastHttpStatus(headers.file()));
    return fail(curl, error,
                "download failed" + (reason.empty() ? std::string() : ", " + reason) + " (curl exit " +
                    std::to_string(exitCode) + "): " + escapeOutsideText(url));
  }

  const std::vector<u8> head = prefixOf(temp.file(), kindSniffBytes);
  if (looksLikeWebPage(head))
    return fail(curl, error,
                "the server answered with a web page, not a disk image: " + escapeOutsideText(url));

  const fs::path finalFile = withKindSuffix(destination, contentKindSuffix(head));
  const std::string placedName = withKindSuffix(fs::path(name), contentKindSuffix(head)).string();
  // What the download replaces: the entry judged when it began, or, when
  // its kind gave it another name, the entry of that name now.
  std::error_code statusError;
  const qelp::platform::EntryStatus replaced =
      placedName == name ? judged : folder.status(placedName, statusError);
  if (statusError) return fail(curl, error, pathText(finalFile) + ": " + systemErrorText(statusError));
  if (!temp.sync(ec)) return fail(curl, error, pathText(finalFile) + ": " + systemErrorText(ec));
  if (!temp.placeInsteadOf(folder, placedName, replaced, cacheEntryAttributes, judgeChangedCacheEntry(folder),
                           ec) ||
      !temp.finish(ec))
    return fail(curl, error, pathText(finalFile) + ": " + systemErrorText(ec));
  finalName = placedName;
  return true;
}
