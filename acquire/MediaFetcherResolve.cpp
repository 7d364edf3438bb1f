#include <algorithm>
#include <cassert>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "acquire/ArchiveDiskList.h"
#include "acquire/ForeignImageConverter.h"
#include "acquire/MediaCacheFiles.h"
#include "acquire/MediaCacheNames.h"
#include "acquire/MediaFetcher.h"
#include "acquire/ZipArchive.h"
#include "services/AtomicFileWriter.h"
#include "services/TextEscape.h"

namespace fs = std::filesystem;

namespace {

// The further disks of one archive are cached up to this many bytes in
// all (the most a 7z archive may unpack to), so that a small zip of highly
// compressed members cannot fill the disk.
constexpr u64 furtherDisksBudget = sevenZipUnpackCap;

// Where each resolved path came from; written by every resolve.
std::mutex& mediaSourceMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, std::string>& mediaSourceRegistry() {
  static std::map<std::string, std::string> registry;
  return registry;
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

void appendPiece(std::string& description, const std::string& piece) {
  if (!description.empty()) description += ", ";
  description += piece;
}

// Up to this many other disks are named by their cached paths, more by
// their names, of which the note shows this many.
constexpr size_t otherDisksShownByPath = 3;
constexpr size_t otherDisksShownByName = 12;

// There is one drive and no menu: another disk of the archive is run by
// giving its cached copy to --disk, so the note names those copies (by the
// name after "<key>-" when there are many), and says how many others could
// not be cached.
std::string otherDisksNote(const std::vector<fs::path>& cached, const std::string& key, size_t notCached) {
  const bool all = notCached == 0;
  const std::string count = std::to_string(cached.size());
  std::string note;
  if (cached.size() == 1) {
    note = (all ? "the other is" : "1 other is") + std::string(" cached as ") + pathText(cached.front()) +
           ": give that path to --disk to run it";
  } else if (!cached.empty() && cached.size() <= otherDisksShownByPath) {
    note = (all ? "the others" : count + " others") + std::string(" are cached as ");
    for (size_t i = 0; i < cached.size(); ++i) note += (i ? ", " : "") + pathText(cached[i]);
    note += ": give one of those paths to --disk to run it";
  } else if (!cached.empty()) {
    note = (all ? "the others, " : count + " others, ");
    const size_t shown = std::min(cached.size(), otherDisksShownByName);
    for (size_t i = 0; i < shown; ++i)
      note += (i ? ", " : "") + pathText(cached[i].filename()).substr(key.size() + 1);
    if (cached.size() > shown) note += " and " + std::to_string(cached.size() - shown) + " more";
    note += ", are cached beside the one mounted as " + key + "-<name>: give that path to --disk to run one";
  }
  if (!all) {
    if (!note.empty()) note += "; ";
    note += cached.empty() ? (notCached == 1 ? "the other" : "the others") : std::to_string(notCached);
    note += " could not be cached (damaged, too large, or named as another disk)";
  }
  return note;
}

// A failure to read `path` whole: named when the run made the file (a
// download or a member unpacked into the cache); the argument itself is
// named by the line that reports the failure.
std::string readFailureText(const fs::path& path, const fs::path& cacheFolder, const std::string& reason) {
  if (path.parent_path() == cacheFolder) return pathText(path) + ": " + reason;
  return reason;
}

bool isRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

enum class CachedCopy { none, own, foreign };

// What the cache holds at `path`, judged as the data-file search judges its
// files: a copy that another user controls (it, a link to it, or the cache
// folder is theirs) is never read, and stops the resolve.
CachedCopy judgeCachedCopy(const fs::path& path, MediaResolution& result) {
  if (std::optional<ForeignDataFile> foreign = foreignEntryOnTheWay(path.parent_path(), path.filename())) {
    result.ok = false;
    result.error = pathText(path) + ": a cached copy that another user controls is not taken (" +
                   ownerOnTheWayText(*foreign) + ")";
    result.foreignCache = std::move(foreign);
    return CachedCopy::foreign;
  }
  return isRegularFile(path) ? CachedCopy::own : CachedCopy::none;
}

// An earlier download of the URL whose cache path is `base`: the first of
// base, base.zip, base.gz and base.7z that is a regular file, not empty and
// not a web page (a web page is deleted on the way). Nothing, with
// `result.foreignCache` set, at a copy another user controls.
std::optional<fs::path> probeDownloadCache(const fs::path& base, MediaResolution& result) {
  for (const char* suffix : {"", ".zip", ".gz", ".7z"}) {
    fs::path candidate = base;
    candidate += suffix;
    const CachedCopy copy = judgeCachedCopy(candidate, result);
    if (copy == CachedCopy::foreign) return std::nullopt;
    if (copy == CachedCopy::none) continue;
    std::error_code ec;
    if (const auto size = fs::file_size(candidate, ec); !ec && size == 0) continue;
    if (looksLikeWebPage(readFilePrefix(candidate, kindSniffBytes))) {
      removeEntryAt(candidate, ec);
      continue;
    }
    return candidate;
  }
  return std::nullopt;
}

// The archive's playlist file in the cache: the disk names in list order,
// kept only while the archive's playlist sets the order. Failures are
// ignored: nothing reads the file back.
void updatePlaylistFile(const ArchiveDiskList& list, const fs::path& cacheFolder, const std::string& key) {
  const fs::path playlistFile = playlistCachePath(cacheFolder, key);
  std::error_code ec;
  if (list.playlistName.empty()) {
    removeEntryAt(playlistFile, ec);
    return;
  }
  std::string wanted;
  for (const std::string& name : list.diskNames) wanted += sanitiseFileName(name, false) + "\n";
  const std::vector<u8> current = readFilePrefix(playlistFile, wanted.size() + 1);
  if (std::string_view(reinterpret_cast<const char*>(current.data()), current.size()) == wanted) return;
  std::string ignored;
  (void)writeBufferAtomicallyCreatingFolders(
      playlistFile, std::span(reinterpret_cast<const u8*>(wanted.data()), wanted.size()), ignored);
}

// Puts the archive's further disks into the cache beside the first (at
// `firstTarget`), for changing disks later, and returns the cached copies in
// list order (those earlier runs made included); failures leave a disk out.
// Each cache name is taken by the first disk in list order that has it; a
// 7z's members are unpacked in archive order so that no solid block is
// decoded twice. A copy another user controls stops it, with
// `result.foreignCache` set.
std::vector<fs::path> cacheFurtherDisks(ArchiveDiskList& list, const fs::path& cacheFolder,
                                        const std::string& key, const fs::path& firstTarget,
                                        MediaResolution& result) {
  struct Job {
    size_t position;  // in list.diskNames
    fs::path path;    // its cache file
  };
  std::vector<Job> jobs;
  std::vector<fs::path> others;  // each disk's cache file, in list order
  std::set<fs::path> named = {firstTarget};
  for (size_t position = 1; position < list.diskNames.size(); ++position) {
    fs::path path = cacheFolder / (key + "-" + sanitiseFileName(list.diskNames[position], false));
    if (!named.insert(path).second) continue;
    others.push_back(path);
    const CachedCopy copy = judgeCachedCopy(path, result);
    if (copy == CachedCopy::foreign) return {};
    if (copy == CachedCopy::own) continue;
    jobs.push_back({position, std::move(path)});
  }
  if (!list.memberIndices.empty()) {
    std::stable_sort(jobs.begin(), jobs.end(), [&](const Job& a, const Job& b) {
      return list.memberIndices[a.position] < list.memberIndices[b.position];
    });
  }
  u64 cachedBytes = 0;
  for (const Job& job : jobs) {
    std::vector<u8> bytes;
    std::string ignored;
    if (!list.extractDisk(job.position, bytes, ignored, maxMediaBytes)) continue;
    if (bytes.size() > furtherDisksBudget - cachedBytes) break;
    cachedBytes += bytes.size();
    (void)writeBufferAtomicallyCreatingFolders(job.path, bytes, ignored);
  }
  std::erase_if(others, [](const fs::path& path) { return !isRegularFile(path); });
  return others;
}

// A gzip stream: its one file goes into the cache under the name its
// header stores, else the archive's own name without ".gz".
void unpackGzip(MediaResolution& result, const std::string& current, std::span<const u8> bytes,
                const fs::path& cacheFolder, const std::string& keyText, const std::string& key) {
  std::vector<u8> output;
  std::string storedName;
  if (!gunzip(bytes, output, result.error, maxMediaBytes, &storedName)) return;
  std::string name;
  if (!storedName.empty()) {
    name = sanitiseFileName(storedName, false);
  } else {
    name = sanitiseFileName(current, false);
    if (name.size() >= 4 && lowerCase(name).ends_with(".gz")) name.resize(name.size() - 3);
    name = withoutTempEnding(std::move(name));
  }
  const fs::path target = cacheFolder / (key + "-" + name);
  (void)moveIfTargetAbsent(cacheFolder / (legacyCacheTag(keyText) + "-" + name), target);
  const CachedCopy copy = judgeCachedCopy(target, result);
  if (copy == CachedCopy::foreign) return;
  if (copy == CachedCopy::own) {
    result.ok = true;
    result.fromCache = true;
    result.path = pathText(target);
    appendPiece(result.description, "ungzipped (cached copy)");
    return;
  }
  if (!writeBufferAtomicallyCreatingFolders(target, output, result.error)) return;
  result.path = pathText(target);
  appendPiece(result.description, "ungzipped");
  result.ok = true;
}

// A zip, 7z or gzip archive at `current`: its first disk is mounted from
// the cache (unpacked there unless an unchanged archive put it there
// before), the others are cached beside it.
void unpackArchive(MediaResolution& result, const std::string& current, const fs::path& cacheFolder) {
  const std::string keyText = localCacheKeyText(current);
  const std::string key = cacheKey32(keyText);
  std::vector<u8> bytes;
  if (!readWholeFile(fs::path(current), bytes, result.error)) {
    result.error = readFailureText(current, cacheFolder, result.error);
    return;
  }
  const std::string lower = lowerCase(current);
  const bool is7z = lower.ends_with(".7z");
  if (!is7z && !lower.ends_with(".zip")) {
    unpackGzip(result, current, bytes, cacheFolder, keyText, key);
    return;
  }

  ArchiveDiskList list;
  if (!list.build(bytes, is7z, result.error)) return;
  const std::string from = " from the " + list.kind;
  const std::string firstName = sanitiseFileName(list.diskNames.front(), false);
  const fs::path target = cacheFolder / (key + "-" + firstName);
  (void)moveIfTargetAbsent(cacheFolder / (legacyCacheTag(keyText) + "-" + firstName), target);
  const CachedCopy copy = judgeCachedCopy(target, result);
  if (copy == CachedCopy::foreign) return;
  updatePlaylistFile(list, cacheFolder, key);

  const bool cached = copy == CachedCopy::own;
  std::vector<u8> firstBytes;
  if (!cached && !list.extractDisk(0, firstBytes, result.error, maxMediaBytes)) return;
  const std::vector<fs::path> others = cacheFurtherDisks(list, cacheFolder, key, target, result);
  if (result.foreignCache) return;

  if (list.diskNames.size() >= 2) {
    std::string disks = std::to_string(list.diskNames.size()) + " disks in the " + list.kind;
    if (!list.playlistName.empty()) disks += "'s playlist " + list.playlistName;
    const size_t notCached = list.diskNames.size() - 1 - others.size();
    appendPiece(result.description, disks + " (" + otherDisksNote(others, key, notCached) + ")");
  }
  if (cached) {
    result.ok = true;
    result.fromCache = true;
    result.path = pathText(target);
    appendPiece(result.description, firstName + from + " (cached copy)");
    return;
  }
  if (!writeBufferAtomicallyCreatingFolders(target, firstBytes, result.error)) return;
  result.path = pathText(target);
  appendPiece(result.description, firstName + from);
  result.ok = true;
}

}  // namespace

bool isMediaUrl(const std::string& text) {
  const std::string lower = lowerCase(text.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

bool isArchiveName(const std::string& text) {
  std::string lower = lowerCase(text);
  if (isMediaUrl(text)) lower = lower.substr(0, lower.find_first_of("?#"));
  return lower.ends_with(".gz") || lower.ends_with(".zip") || lower.ends_with(".7z");
}

bool needsConversion(const std::string& text) {
  if (isMediaUrl(text)) return false;
  if (isConvertibleName(text)) return true;
  if (!lowerCase(text).ends_with(".image")) return false;
  return isConvertibleFile(text, readFilePrefix(fs::path(text), kindSniffBytes));
}

std::optional<std::string> mediaSourceOf(const std::string& resolvedPath) {
  const std::lock_guard lock(mediaSourceMutex());
  const auto found = mediaSourceRegistry().find(resolvedPath);
  if (found == mediaSourceRegistry().end()) return std::nullopt;
  return found->second;
}

void MediaFetcher::resolve(MediaResolution& result, const std::string& argument, const fs::path& cacheFolder,
                           const std::atomic<bool>* cancel) {
  resolve(result, argument, cacheFolder, cancel, ExecutableSearch::system());
}

void MediaFetcher::resolve(MediaResolution& result, const std::string& argument, const fs::path& cacheFolder,
                           const std::atomic<bool>* cancel, const ExecutableSearch& curlSearch,
                           const DownloadNotice& notice) {
  if (std::optional<ForeignDataFile> foreign = foreignEntryOnThePath(cacheFolder)) {
    result = MediaResolution{};
    result.error = escapeOutsideText(
        pathText(cacheFolder) + ": a media cache that another user controls is neither read nor written (" +
        ownerOnTheWayText(*foreign) + ")");
    result.foreignCache = std::move(foreign);
    return;
  }
  // A run killed while it downloaded or unpacked leaves its temporary files
  // in the cache; nothing else would ever remove them.
  removeStaleTempFilesIn(cacheFolder);
  fetchAndUnpack(result, argument, cacheFolder, cancel, curlSearch, notice);
  // A downloaded file or an unpacked member is tested too, so a ShrinkIt
  // archive inside a zip is converted after unpacking.
  if (result.ok && needsConversion(result.path)) convertForeign(result, cacheFolder);
  // Both texts may carry names from archives, playlists, images and URLs.
  result.error = escapeOutsideText(result.error);
  result.description = escapeOutsideText(result.description);
  if (result.ok && result.path != argument) {
    const std::lock_guard lock(mediaSourceMutex());
    mediaSourceRegistry()[result.path] = argument;
  }
}

void MediaFetcher::fetchAndUnpack(MediaResolution& result, const std::string& argument,
                                  const fs::path& cacheFolder, const std::atomic<bool>* cancel,
                                  const ExecutableSearch& curlSearch, const DownloadNotice& notice) {
  result = MediaResolution{};
  std::string current = argument;
  // Only a text that begins with "http://" or "https://" goes to curl.
  if (isMediaUrl(argument)) {
    const fs::path base = urlCachePath(argument, cacheFolder);
    if (const std::optional<fs::path> hit = probeDownloadCache(base, result)) {
      result.fromCache = true;
      current = pathText(*hit);
    } else if (result.foreignCache) {
      return;
    } else {
      fs::path finalPath;
      if (!downloadWithCurl(argument, base, result.error, cancel, finalPath, curlSearch, notice)) return;
      current = pathText(finalPath);
    }
    result.description = result.fromCache ? "from the download cache" : "downloaded";
  }
  if (isArchiveName(current)) {
    unpackArchive(result, current, cacheFolder);
    return;
  }
  result.ok = true;
  result.path = current;
}

void MediaFetcher::convertForeign(MediaResolution& result, const fs::path& cacheFolder) {
  const std::string keyText = localCacheKeyText(result.path);
  const std::string key = cacheKey32(keyText);
  std::vector<u8> bytes;
  if (!readWholeFile(fs::path(result.path), bytes, result.error)) {
    result.error = readFailureText(result.path, cacheFolder, result.error);
    result.ok = false;
    return;
  }
  std::vector<NamedBytes> outputs;
  std::string conversion;
  if (!ForeignImageConverter::convert(fs::path(result.path).filename().string(), bytes, outputs, conversion,
                                      result.error)) {
    result.ok = false;
    return;
  }
  assert(!outputs.empty());
  std::vector<fs::path> paths;  // each output's cache file, once
  for (const NamedBytes& output : outputs) {
    const fs::path outPath = cacheFolder / (key + "-" + sanitiseFileName(output.name, false));
    const CachedCopy copy = judgeCachedCopy(outPath, result);
    if (copy == CachedCopy::foreign) return;
    if (copy == CachedCopy::none &&
        !writeBufferAtomicallyCreatingFolders(outPath, output.bytes, result.error)) {
      result.ok = false;
      return;
    }
    if (std::find(paths.begin(), paths.end(), outPath) == paths.end()) paths.push_back(outPath);
  }
  result.path = pathText(paths.front());
  if (outputs.size() >= 2) {
    const std::vector<fs::path> others(paths.begin() + 1, paths.end());
    conversion += "; the first of " + std::to_string(outputs.size()) + " disks is mounted (" +
                  otherDisksNote(others, key, outputs.size() - paths.size()) + ")";
  }
  appendPiece(result.description, conversion);
}
