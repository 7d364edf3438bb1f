#pragma once
// Turns a disk argument into a local file the Disk II card can mount: an
// http or https URL is downloaded through curl, a zip, 7z or gzip archive
// unpacked, a foreign image converted, each into the media cache (see
// MediaCacheNames.h) so that an unchanged source is not fetched or unpacked
// again. Runs once on the main thread before the machine is built; a
// download blocks until curl ends. Failures are texts in the result;
// nothing is logged.
//
// The front end resolves a non-empty argument when isMediaUrl,
// isArchiveName or needsConversion accepts it (tested in that order), and
// uses it as it stands otherwise.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "acquire/HelperProcess.h"

// What a disk argument resolved to.
struct MediaResolution {
  bool ok = false;          // resolved; when false only `error` counts
  std::string path;         // the local file to mount
  bool fromCache = false;   // a download or unpacked image came from the media cache
  std::string description;  // one line for the user saying what was done (may be empty)
  std::string error;        // why it failed
};

// Begins, in lower case, with "http://" or "https://". Only such texts are
// ever handed to curl, so an argument beginning with '-' never reaches it.
bool isMediaUrl(const std::string& text);
// Ends, in lower case, with ".gz", ".zip" or ".7z"; a URL's query or
// fragment (from its first '?' or '#') is left out first.
bool isArchiveName(const std::string& text);
// Not a URL, and a convertible name (ShrinkIt, DiskCopy 4.2, A2R), or an
// ".image" file whose first 512 bytes hold a DiskCopy 4.2 header.
bool needsConversion(const std::string& text);

// The argument a resolved path came from, as recorded by resolve.
std::optional<std::string> mediaSourceOf(const std::string& resolvedPath);

class MediaFetcher {
 public:
  // Fetches and unpacks the argument, then converts the result when it
  // needs that, and records where the resolved path came from. `cancel`
  // (may be null) stops a running download. Failure texts are those of the
  // download, the archive readers, the cache writer and the converter, and
  // "the archive holds no disk image QELP can mount".
  static void resolve(MediaResolution& result, const std::string& argument,
                      const std::filesystem::path& cacheFolder, const std::atomic<bool>* cancel);
  // The same, with curl looked up along `curlSearch`.
  static void resolve(MediaResolution& result, const std::string& argument,
                      const std::filesystem::path& cacheFolder, const std::atomic<bool>* cancel,
                      const ExecutableSearch& curlSearch);

  // Step 1 of resolve: a URL is taken from the cache or downloaded, then an
  // archive (given or downloaded) is unpacked into the cache; anything else
  // is used as it is. Starts from an empty result.
  static void fetchAndUnpack(MediaResolution& result, const std::string& argument,
                             const std::filesystem::path& cacheFolder, const std::atomic<bool>* cancel,
                             const ExecutableSearch& curlSearch);

  // Step 2 of resolve: converts the file at result.path into the cache and
  // mounts the first image made.
  static void convertForeign(MediaResolution& result, const std::filesystem::path& cacheFolder);

  // Downloads `url` into `destination` (normally urlCachePath(url, cache))
  // with Debian's curl, found by findExecutable("curl"), run with exactly:
  //   -fsLg --proto =http,https --proto-redir =http,https
  //   --max-filesize 35651584 --retry 2 --max-time 120 -o <temp> <url>
  // where <temp> is a temporary sibling of the destination, created new and
  // empty before curl starts (so curl never writes through a link or into a
  // file planted there), and the URL is one argument, as given. Only http
  // and https URLs should get here; redirects are held to them too, and curl
  // checks TLS certificates. The calling thread polls curl every 30 ms and
  // sleeps in between; no thread is started, and the call blocks until curl
  // ends (at most about 120 s, the limit curl is given) or the download is
  // stopped.
  //
  // A nonzero `*cancel` (when given; may be set from another thread or a
  // signal handler) stops the download at the next poll. A file that grows
  // past 35,651,584 bytes is stopped at the next poll too.
  //
  // On success the file is in place and `finalPath` is the destination, with
  // ".zip", ".gz" or ".7z" appended when its first bytes show that kind and
  // the destination's extension does not already end with it. On failure
  // `error` is one of
  //   "the URL holds bytes that are not UTF-8 text (write such bytes as
  //     %XX)" (the caller names the URL)
  //   "the media cache's path is not UTF-8 text, which curl cannot be
  //     given: <folder>"
  //   "curl was not found on PATH — install it to open disks by URL"
  //   the launcher's text, when curl cannot be started
  //   "download cancelled"
  //   "the download is larger than any Apple II disk: <url>"
  //   "download failed, <why> (curl exit <code>): <url>", <why> in plain
  //     words for the common codes ("the server answered 404 Not Found",
  //     "the host was not found", "the connection was refused ...", "it timed
  //     out", "the TLS (https) handshake failed", ...; the status line comes
  //     from curl's dump of the answer headers, a second temporary file);
  //     "download failed (curl exit <code>): <url>" for the others
  //     (128 + signal if killed)
  //   "the server answered with a web page, not a disk image: <url>"
  //   "<temporary file>: <system text>"            (it could not be created)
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
