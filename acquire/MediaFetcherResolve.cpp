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
#include "acquire/MediaCacheFolder.h"
#include "acquire/MediaCacheNames.h"
#include "acquire/MediaFetcher.h"
#include "acquire/ZipArchive.h"
#include "services/StaleTemporaries.h"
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

// A cache of this run's only goes when the run ends, so no copy in it can
// be given to a later run: the note names the other disks, and says so.
std::string unkeptDisksNote(const std::vector<std::string>& names) {
  const std::string list =
      listedNames(std::span(names).first(std::min(names.size(), otherDisksShownByName)), names.size());
  const bool one = names.size() == 1;
  return (one ? "the other, " : "the others, ") + list + (one ? ", is" : ", are") +
         " not kept, as this run's copies go when it ends: to run " + (one ? "it" : "one") +
         ", give --disk a copy of your own";
}

// A failure to read `path` whole: named when the run made the file (a
// download or a member unpacked into the cache); the argument itself is
// named by the line that reports the failure.
std::string readFailureText(const fs::path& path, const fs::path& cacheFolder, const std::string& reason) {
  if (path.parent_path() == cacheFolder) return pathText(path) + ": " + reason;
  return reason;
}

// All of a cached copy, from the file opened where it was judged, with
// readWholeFile's errors.
bool readWholeCopy(DataFile& file, std::vector<u8>& bytes, std::string& error) {
  std::error_code ec;
  const u64 size = file.size(ec);
  if (ec) {
    error = file.path() + ": " + systemErrorText(ec);
    return false;
  }
  if (size > largestWholeFile) {
    error = file.path() + ": too large to be a disk";
    return false;
  }
  bytes = file.readStart(static_cast<size_t>(size), ec);
  if (ec || bytes.size() != size) {
    error = file.path() + ": read failed";
    return false;
  }
  return true;
}

enum class CachedCopy { none, own, foreign };

// A copy in the cache, as the judged walk from the folder held found it.
struct OpenedCopy {
  CachedCopy kind = CachedCopy::none;
  std::shared_ptr<DataFile> file;  // open, for an own copy
};

// What the cache holds at `name`, judged as the data-file search judges its
// files and opened where it was judged: a copy that another user controls
// (it, or what a link there leads to) is never read, and stops the resolve.
OpenedCopy openCachedCopy(const MediaCacheFolder& cache, const std::string& name, MediaResolution& result) {
  DataFileWalk walk = cache.open(name);
  if (walk.foreign) {
    result.ok = false;
    result.error = pathText(cache.pathOf(name)) +
                   ": a cached copy that another user controls is not taken (" +
                   ownerOnTheWayText(*walk.foreign) + ")";
    result.foreignCache = std::move(walk.foreign);
    return {CachedCopy::foreign, nullptr};
  }
  if (!walk.file.isOpen()) return {};
  return {CachedCopy::own, std::make_shared<DataFile>(std::move(walk.file))};
}

// Puts `bytes` at `name` and opens the copy as it is judged there: the file
// the resolve goes on with. Null, with the error set, when either fails.
std::shared_ptr<DataFile> writeAndOpen(const MediaCacheFolder& cache, const std::string& name,
                                       std::span<const u8> bytes, MediaResolution& result) {
  if (!cache.write(name, bytes, result.error)) return nullptr;
  OpenedCopy copy = openCachedCopy(cache, name, result);
  if (copy.kind == CachedCopy::none)
    result.error = pathText(cache.pathOf(name)) + ": the copy written is no longer there to be read";
  return copy.file;
}

// The resolve goes on with `file`, which the cache opened where it judged it.
void useCopy(MediaResolution& result, std::shared_ptr<DataFile> file) {
  result.ok = true;
  result.path = file->path();
  result.file = std::move(file);
}

// An earlier download of the URL whose cache name is `base`: the first of
// base, base.zip, base.gz and base.7z that is a regular file, not empty and
// not a web page (a web page is deleted on the way). Nothing, with
// `result.foreignCache` set, at a copy another user controls.
std::shared_ptr<DataFile> probeDownloadCache(const MediaCacheFolder& cache, const std::string& base,
                                             MediaResolution& result) {
  for (const char* suffix : {"", ".zip", ".gz", ".7z"}) {
    const std::string name = base + suffix;
    OpenedCopy copy = openCachedCopy(cache, name, result);
    if (copy.kind == CachedCopy::foreign) return nullptr;
    if (copy.kind == CachedCopy::none) continue;
    std::error_code ec;
    if (copy.file->size(ec) == 0) continue;
    if (looksLikeWebPage(copy.file->readStart(kindSniffBytes, ec))) {
      cache.remove(name);
      continue;
    }
    return copy.file;
  }
  return nullptr;
}

// The archive's playlist file in the cache: the disk names in list order,
// kept only while the archive's playlist sets the order. Failures are
// ignored: nothing reads the file back.
void updatePlaylistFile(const ArchiveDiskList& list, const MediaCacheFolder& cache, const std::string& key) {
  const std::string playlistFile = playlistCachePath(cache.path(), key).filename().string();
  if (list.playlistName.empty()) {
    cache.remove(playlistFile);
    return;
  }
  std::string wanted;
  for (const std::string& name : list.diskNames) wanted += sanitiseFileName(name, false) + "\n";
  DataFileWalk current = cache.open(playlistFile);
  std::error_code ec;
  const std::vector<u8> bytes =
      current.foreign ? std::vector<u8>() : current.file.readStart(wanted.size() + 1, ec);
  if (std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == wanted) return;
  std::string ignored;
  (void)cache.write(playlistFile, std::span(reinterpret_cast<const u8*>(wanted.data()), wanted.size()),
                    ignored);
}

// Puts the archive's further disks into the cache beside the first (named
// `firstName` there), for changing disks later, and returns the cached
// copies in list order (those earlier runs made included), each one judged
// where it was opened; failures leave a disk out. Each cache name is taken
// by the first disk in list order that has it; a 7z's members are unpacked
// in archive order so that no solid block is decoded twice. A copy another
// user controls stops it, with `result.foreignCache` set.
std::vector<fs::path> cacheFurtherDisks(ArchiveDiskList& list, const MediaCacheFolder& cache,
                                        const std::string& key, const std::string& firstName,
                                        MediaResolution& result) {
  struct Job {
    size_t position;   // in list.diskNames
    std::string name;  // its cache file
  };
  std::vector<Job> jobs;
  std::vector<std::string> others;  // each disk's cache file, in list order
  std::set<std::string> named = {firstName};
  for (size_t position = 1; position < list.diskNames.size(); ++position) {
    std::string name = key + "-" + sanitiseFileName(list.diskNames[position], false);
    if (!named.insert(name).second) continue;
    others.push_back(name);
    const OpenedCopy copy = openCachedCopy(cache, name, result);
    if (copy.kind == CachedCopy::foreign) return {};
    if (copy.kind == CachedCopy::own) continue;
    jobs.push_back({position, std::move(name)});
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
    (void)cache.write(job.name, bytes, ignored);
  }
  // Named only as the judged walk finds them now.
  std::vector<fs::path> cached;
  for (const std::string& name : others) {
    const OpenedCopy copy = openCachedCopy(cache, name, result);
    if (copy.kind == CachedCopy::foreign) return {};
    if (copy.kind == CachedCopy::own) cached.push_back(cache.pathOf(name));
  }
  return cached;
}

// A gzip stream: its one file goes into the cache under the name its
// header stores, else the archive's own name without ".gz".
void unpackGzip(MediaResolution& result, const std::string& current, std::span<const u8> bytes,
                const MediaCacheFolder& cache, const std::string& keyText, const std::string& key) {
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
  const std::string target = key + "-" + name;
  cache.moveIfAbsent(legacyCacheTag(keyText) + "-" + name, target);
  OpenedCopy copy = openCachedCopy(cache, target, result);
  if (copy.kind == CachedCopy::foreign) return;
  if (copy.kind == CachedCopy::own) {
    useCopy(result, std::move(copy.file));
    result.fromCache = true;
    appendPiece(result.description, "ungzipped (cached copy)");
    return;
  }
  std::shared_ptr<DataFile> written = writeAndOpen(cache, target, output, result);
  if (!written) return;
  useCopy(result, std::move(written));
  appendPiece(result.description, "ungzipped");
}

// A zip, 7z or gzip archive at `current` (`opened` when the cache opened it,
// null for the argument itself): its first disk is mounted from the cache
// (unpacked there unless an unchanged archive put it there before), the
// others are cached beside it when the cache is kept.
void unpackArchive(MediaResolution& result, const std::string& current, DataFile* opened,
                   const MediaCacheFolder& cache, MediaCacheLife life) {
  const std::string keyText = localCacheKeyText(current);
  const std::string key = cacheKey32(keyText);
  std::vector<u8> bytes;
  if (opened ? !readWholeCopy(*opened, bytes, result.error)
             : !readWholeFile(fs::path(current), bytes, result.error)) {
    if (!opened) result.error = readFailureText(current, cache.path(), result.error);
    return;
  }
  const std::string lower = lowerCase(current);
  const bool is7z = lower.ends_with(".7z");
  if (!is7z && !lower.ends_with(".zip")) {
    unpackGzip(result, current, bytes, cache, keyText, key);
    return;
  }

  ArchiveDiskList list;
  if (!list.build(bytes, is7z, result.error)) return;
  result.warnings = std::move(list.warnings);
  // The line names the member as the archive does (escaped when shown); the
  // cache keeps it under a safe name.
  const std::string memberShown =
      std::string(lastPathPart(list.diskNames.front())) + " from the " + list.kind;
  const std::string firstName = sanitiseFileName(list.diskNames.front(), false);
  const std::string target = key + "-" + firstName;
  cache.moveIfAbsent(legacyCacheTag(keyText) + "-" + firstName, target);
  OpenedCopy copy = openCachedCopy(cache, target, result);
  if (copy.kind == CachedCopy::foreign) return;
  updatePlaylistFile(list, cache, key);

  const bool cached = copy.kind == CachedCopy::own;
  std::vector<u8> firstBytes;
  if (!cached && !list.extractDisk(0, firstBytes, result.error, maxMediaBytes)) return;

  if (list.diskNames.size() >= 2) {
    std::string disks = std::to_string(list.diskNames.size()) + " disks in the " + list.kind;
    if (!list.playlistName.empty()) disks += "'s playlist " + list.playlistName;
    std::string note;
    if (life == MediaCacheLife::thisRunOnly) {
      note = unkeptDisksNote(std::vector<std::string>(list.diskNames.begin() + 1, list.diskNames.end()));
    } else {
      const std::vector<fs::path> others = cacheFurtherDisks(list, cache, key, target, result);
      if (result.foreignCache) return;
      note = otherDisksNote(others, key, list.diskNames.size() - 1 - others.size());
    }
    appendPiece(result.description, disks + " (" + note + ")");
  }
  if (cached) {
    useCopy(result, std::move(copy.file));
    result.fromCache = true;
    appendPiece(result.description, memberShown + " (cached copy)");
    return;
  }
  std::shared_ptr<DataFile> written = writeAndOpen(cache, target, firstBytes, result);
  if (!written) return;
  useCopy(result, std::move(written));
  appendPiece(result.description, memberShown);
}

// needsConversion for what the resolve has reached: a copy the cache opened
// is sniffed through that open file.
bool needsConversion(const MediaResolution& result) {
  if (!result.file) return ::needsConversion(result.path);
  if (isMediaUrl(result.path)) return false;
  if (isConvertibleName(result.path)) return true;
  if (!lowerCase(result.path).ends_with(".image")) return false;
  std::error_code ec;
  return isConvertibleFile(result.path, result.file->readStart(kindSniffBytes, ec));
}

// Step 1 of resolve: a URL is taken from the cache or downloaded, then an
// archive (given or downloaded) is unpacked into the cache; anything else
// is used as it is. Starts from an empty result.
void fetchAndUnpack(MediaResolution& result, const std::string& argument, const MediaCacheFolder& cache,
                    MediaCacheLife life, const std::atomic<bool>* cancel, const ExecutableSearch& curlSearch,
                    const DownloadNotice& notice) {
  result = MediaResolution{};
  std::string current = argument;
  std::shared_ptr<DataFile> fetched;  // the download, opened where the cache judged it
  // Only a text that begins with "http://" or "https://" goes to curl.
  if (isMediaUrl(argument)) {
    const std::string base = urlCachePath(argument, cache.path()).filename().string();
    if (std::shared_ptr<DataFile> hit = probeDownloadCache(cache, base, result)) {
      result.fromCache = true;
      fetched = std::move(hit);
    } else if (result.foreignCache) {
      return;
    } else {
      std::string finalName;
      if (!MediaFetcher::downloadWithCurl(argument, cache.folder(), cache.path(), base, result.error, cancel,
                                          finalName, curlSearch, notice))
        return;
      OpenedCopy copy = openCachedCopy(cache, finalName, result);
      if (copy.kind == CachedCopy::foreign) return;
      if (copy.kind == CachedCopy::none) {
        result.error = pathText(cache.pathOf(finalName)) + ": the download is no longer there to be read";
        return;
      }
      fetched = std::move(copy.file);
    }
    current = fetched->path();
    result.description = result.fromCache ? "from the download cache" : "downloaded";
  }
  if (isArchiveName(current)) {
    unpackArchive(result, current, fetched.get(), cache, life);
    return;
  }
  result.ok = true;
  result.path = current;
  result.file = std::move(fetched);
}

// Step 2 of resolve: converts the file at result.path (result.file when the
// cache opened it) into the cache and mounts the first image made.
void convertForeign(MediaResolution& result, const MediaCacheFolder& cache, MediaCacheLife life) {
  const std::string keyText = localCacheKeyText(result.path);
  const std::string key = cacheKey32(keyText);
  std::vector<u8> bytes;
  if (result.file ? !readWholeCopy(*result.file, bytes, result.error)
                  : !readWholeFile(fs::path(result.path), bytes, result.error)) {
    if (!result.file) result.error = readFailureText(result.path, cache.path(), result.error);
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
  std::vector<std::string> names;  // each output's cache file, once
  std::vector<std::string> shownNames;
  std::shared_ptr<DataFile> first;
  for (const NamedBytes& output : outputs) {
    const std::string name = key + "-" + sanitiseFileName(output.name, false);
    OpenedCopy copy = openCachedCopy(cache, name, result);
    if (copy.kind == CachedCopy::foreign) return;
    if (copy.kind == CachedCopy::none) {
      copy.file = writeAndOpen(cache, name, output.bytes, result);
      if (!copy.file) {
        result.ok = false;
        return;
      }
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (!first) first = std::move(copy.file);
    names.push_back(name);
    shownNames.push_back(output.name);
  }
  useCopy(result, std::move(first));
  if (outputs.size() >= 2) {
    std::string note;
    if (life == MediaCacheLife::thisRunOnly) {
      note = unkeptDisksNote(std::vector<std::string>(shownNames.begin() + 1, shownNames.end()));
    } else {
      std::vector<fs::path> others;
      for (size_t i = 1; i < names.size(); ++i) others.push_back(cache.pathOf(names[i]));
      note = otherDisksNote(others, key, outputs.size() - names.size());
    }
    conversion += "; the first of " + std::to_string(outputs.size()) + " disks is mounted (" + note + ")";
  }
  appendPiece(result.description, conversion);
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
                           const DownloadNotice& notice, MediaCacheLife life) {
  result = MediaResolution{};
  std::optional<ForeignDataFile> foreign;
  std::error_code ec;
  const MediaCacheFolder cache = MediaCacheFolder::hold(cacheFolder, foreign, ec);
  if (foreign) {
    result.error = escapeOutsideText(
        pathText(cacheFolder) + ": a media cache that another user controls is neither read nor written (" +
        ownerOnTheWayText(*foreign) + ")");
    result.foreignCache = std::move(foreign);
    return;
  }
  if (!cache.isHeld()) {
    result.error = escapeOutsideText(pathText(cacheFolder) + ": " + systemErrorText(ec));
    return;
  }
  // A run killed while it downloaded or unpacked leaves its temporary files
  // in the cache; nothing else would ever remove them.
  (void)qelp::removeStaleTemporariesIn(cache.folder());
  fetchAndUnpack(result, argument, cache, life, cancel, curlSearch, notice);
  // A downloaded file or an unpacked member is tested too, so a ShrinkIt
  // archive inside a zip is converted after unpacking.
  if (result.ok && needsConversion(result)) convertForeign(result, cache, life);
  if (!result.ok) result.file.reset();
  // Both texts may carry names from archives, playlists, images and URLs.
  result.error = escapeOutsideText(result.error);
  result.description = escapeOutsideText(result.description);
  for (std::string& warning : result.warnings) warning = escapeOutsideText(warning);
  if (result.ok && result.path != argument) {
    const std::lock_guard lock(mediaSourceMutex());
    mediaSourceRegistry()[result.path] = argument;
  }
}
