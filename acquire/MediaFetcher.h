#pragma once
// Turns a disk argument into a local file the Disk II card can mount. This
// header holds the download step: an http or https URL fetched through curl
// into the media cache.

#include <atomic>
#include <filesystem>
#include <string>

#include "acquire/HelperProcess.h"

class MediaFetcher {
 public:
  // Downloads `url` into `destination` (normally urlCachePath(url, cache))
  // with Debian's curl, found by findExecutable("curl"), run with exactly:
  //   -fsLg --proto =http,https --proto-redir =http,https
  //   --max-filesize 35651584 --retry 2 --max-time 120 -o <temp> <url>
  // where <temp> is a temporary sibling of the destination and the URL is one
  // argument, as given. Only http and https URLs should get here; redirects
  // are held to them too, and curl checks TLS certificates. The calling
  // thread polls curl every 30 ms and sleeps in between; no thread is
  // started, and the call blocks until curl ends (at most about 120 s, the
  // limit curl is given) or the download is stopped.
  //
  // A nonzero `*cancel` (when given; may be set from another thread or a
  // signal handler) stops the download at the next poll. A file that grows
  // past 35,651,584 bytes is stopped at the next poll too.
  //
  // On success the file is in place and `finalPath` is the destination, with
  // ".zip", ".gz" or ".7z" appended when its first bytes show that kind and
  // the destination's extension does not already end with it. On failure
  // `error` is one of
  //   "curl was not found on PATH — install it to open disks by URL"
  //   the launcher's text, when curl cannot be started
  //   "download cancelled"
  //   "the download is larger than any Apple II disk: <url>"
  //   "download failed (curl exit <code>): <url>"  (128 + signal if killed)
  //   "the server answered with a web page, not a disk image: <url>"
  //   "<final path>: <system text>"                (the final rename failed)
  // and no temporary file and no child process remain; an older file at the
  // final path is untouched. Nothing is logged.
  [[nodiscard]] static bool downloadWithCurl(const std::string& url, const std::filesystem::path& destination,
                                             std::string& error, const std::atomic<bool>* cancel,
                                             std::filesystem::path& finalPath);
  // The same, with curl looked up along `curlSearch`.
  [[nodiscard]] static bool downloadWithCurl(const std::string& url, const std::filesystem::path& destination,
                                             std::string& error, const std::atomic<bool>* cancel,
                                             std::filesystem::path& finalPath,
                                             const ExecutableSearch& curlSearch);
};
