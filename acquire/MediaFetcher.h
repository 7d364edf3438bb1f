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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acquire/HelperProcess.h"
#include "platform/FolderHandle.h"
#include "services/ForeignDataFiles.h"

// What a disk argument resolved to.
struct MediaResolution {
  bool ok = false;   // resolved; when false only `error` counts
  std::string path;  // the local file to mount
  // That file, opened where the cache judged it (its name is `path`): the
  // file to mount, read in place of the path, so that what is mounted is
  // what was judged. Null for an argument used as it stands.
  std::shared_ptr<DataFile> file;
  bool fromCache = false;   // a download or unpacked image came from the media cache
  std::string description;  // one line for the user saying what was done (may be empty)
  std::string error;        // why it failed
  // What the user should be warned of besides, one line each, escaped as
  // the texts are: an archive's playlist entries that name no disk.
  std::vector<std::string> warnings;
  // Set when the resolve stopped at a media cache, or a copy in it, that
  // another user controls, which is never read or written: the caller may
  // resolve again into a cache of its own.
  std::optional<ForeignDataFile> foreignCache;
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

// How long the media cache a resolve works in is kept.
enum class MediaCacheLife {
  kept,         // the user's cache: copies stay for later runs
  thisRunOnly,  // a private folder removed when the run ends: only the
                // disk mounted is unpacked, and the note names the others
                // without pointing at copies that will be gone
};

// The argument a resolved path came from, as recorded by resolve.
std::optional<std::string> mediaSourceOf(const std::string& resolvedPath);

// Called once as curl starts a download (not for a URL found in the download
// cache, nor one refused before curl runs), with the URL: the run is about
// to wait for a server, and whoever waits with it should be told.
using DownloadNotice = std::function<void(const std::string& url)>;

class MediaFetcher {
 public:
  // How long curl waits: a server that sends nothing is given up far sooner
  // than a whole try lasts, and a slow one that keeps sending is not.
  static constexpr int connectSeconds = 15;    // to reach the server
  static constexpr int silenceSeconds = 15;    // below 1 byte a second (an answer awaited too)
  static constexpr int transferSeconds = 120;  // a whole try
  static constexpr int retries = 2;            // tries after a failed one
  // What a download waits for, in the limits above, for the line printed as
  // it begins: "waiting for the server (curl gives up a try after ...)".
  [[nodiscard]] static std::string downloadWaitText();

  // Fetches and unpacks the argument, then converts the result when it
  // needs that, and records where the resolved path came from. `cancel`
  // (may be null) stops a running download. Failure texts are those of the
  // download, the archive readers, the cache writer and the converter, and
  // "the archive holds no disk image QELP can mount".
  //
  // The cache is judged as the data-file search judges its files
  // (services/ForeignDataFiles.h): before anything is read or written there,
  // every folder from the root down to the cache folder, which is then held
  // as judged (acquire/MediaCacheFolder.h) and used only through that hold;
  // and each copy as it is opened from there. What is read, mounted
  // (`file`) or named as another disk is the copy opened and judged, never
  // its path read again. Either belonging to a user who is neither this
  // user nor root stops the resolve with `foreignCache` set and
  //   "<cache folder>: a media cache that another user controls is neither
  //     read nor written (<whose>)"
  //   "<copy>: a cached copy that another user controls is not taken (<whose>)"
  // with <whose> such as "the folder /x/QELP belongs to nobody, user 65534".
  static void resolve(MediaResolution& result, const std::string& argument,
                      const std::filesystem::path& cacheFolder, const std::atomic<bool>* cancel);
  // The same, with curl looked up along `curlSearch`, `notice` (may be
  // empty) told when a download begins, and the cache kept for `life`.
  static void resolve(MediaResolution& result, const std::string& argument,
                      const std::filesystem::path& cacheFolder, const std::atomic<bool>* cancel,
                      const ExecutableSearch& curlSearch, const DownloadNotice& notice = {},
                      MediaCacheLife life = MediaCacheLife::kept);

  // Downloads `url` into `destination` (normally urlCachePath(url, cache))
  // with Debian's curl, found by findExecutable("curl"), run with exactly:
  //   -fsLg --proto =http,https --proto-redir =http,https
  //   --max-filesize 35651584 --retry 2 --max-time 120
  //   --connect-timeout 15 --speed-limit 1 --speed-time 15
  //   -o <temp> -D <headers> <url>
  // where <temp> is a temporary sibling of the destination, created new and
  // empty before curl starts (so curl never writes through a link or into a
  // file planted there), and the URL is one argument, as given. Only http
  // and https URLs should get here; redirects are held to them too, and curl
  // checks TLS certificates. The calling thread polls curl every 30 ms and
  // sleeps in between; no thread is started, and the call blocks until curl
  // ends or the download is stopped. A server that never answers, or stops
  // sending, ends a try after 15 s (the low-speed limit, which counts the
  // wait for the first byte too; curl averages the speed over its last few
  // seconds, so a stall after some bytes ends a try after about 22 s); one
  // that cannot be reached, after 15 s; a slow download that keeps coming
  // runs its whole 120 s; and a failed try is tried twice more, 1 s and then
  // 2 s later, so a silent server is given up after about 48 s, a stalled
  // one after about 70 s.
  //
  // A nonzero `*cancel` (when given; may be set from another thread or a
  // signal handler) stops the download at the next poll, and so does a stop
  // request (platform/StopRequest.h). A file that grows past 35,651,584
  // bytes is stopped at the next poll too.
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
  //   "curl is handed the download's file through /proc/self/fd, which
  //     cannot be used here (<system text>): a download needs /proc
  //     mounted" (an empty /proc, or one not this process's own)
  //   the launcher's text, when curl cannot be started
  //   "download cancelled"
  //   "interrupted by a stop signal"            (a stop request)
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
  // The same, with curl looked up along `curlSearch`, and `notice` (may be
  // empty) told just before curl starts.
  [[nodiscard]] static bool downloadWithCurl(const std::string& url, const std::filesystem::path& destination,
                                             std::string& error, const std::atomic<bool>* cancel,
                                             std::filesystem::path& finalPath,
                                             const ExecutableSearch& curlSearch,
                                             const DownloadNotice& notice = {});
  // The same into the entry `name` of `folder`, a folder held already
  // (named `shownFolder` in the errors): `finalName` is the name the file
  // took there.
  [[nodiscard]] static bool downloadWithCurl(const std::string& url,
                                             const qelp::platform::FolderHandle& folder,
                                             const std::filesystem::path& shownFolder,
                                             const std::string& name, std::string& error,
                                             const std::atomic<bool>* cancel, std::string& finalName,
                                             const ExecutableSearch& curlSearch,
                                             const DownloadNotice& notice = {});
};
