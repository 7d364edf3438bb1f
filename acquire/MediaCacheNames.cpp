/*
 * Derives the media cache's folder and the names of its files. Remote entries are named from a
 * hash key followed by a sanitised file name. Local files are keyed by a text built from the
 * canonical path, size and modification time. Names are checked so that a file's own name cannot
 * take the ending used by the cache's temporary files.
 */
#include "acquire/MediaCacheNames.h"

#include <cstdint>
#include <limits>

#include "acquire/Sha256.h"
#include "platform/FileTimes.h"
#include "services/AppPaths.h"
#include "services/StaleTemporaries.h"
#include "services/TextEscape.h"

namespace fs = std::filesystem;

namespace {

// 100-nanosecond ticks from 1 January 1601 to 1 January 1970.
constexpr std::int64_t fileTimeSecondsBeforeEpoch = 11'644'473'600;
constexpr std::int64_t fileTimeTicksPerSecond = 10'000'000;
constexpr std::int64_t unreadableFileTime = std::numeric_limits<std::int64_t>::min();

// The file time of a last-write time, or the unreadable marker when it does
// not fit in 64 bits.
std::int64_t fileTimeTicks(std::int64_t seconds, std::int64_t nanoseconds) {
  // Each step is checked for overflow, and any overflow gives the unreadable marker. For 0 seconds
  // and 150 nanoseconds, the seconds become 11,644,473,600, then 116,444,736,000,000,000 after
  // multiplying, plus 1 for the 150 nanoseconds.
  std::int64_t ticks = 0;
  if (__builtin_add_overflow(seconds, fileTimeSecondsBeforeEpoch, &ticks) ||
      __builtin_mul_overflow(ticks, fileTimeTicksPerSecond, &ticks) ||
      __builtin_add_overflow(ticks, nanoseconds / 100, &ticks))
    return unreadableFileTime;
  return ticks;
}

}  // namespace

fs::path mediaCacheDir() { return AppPaths::dataHomePath() / "media_cache"; }

// Keeps the first 32 characters of the hex digest.
std::string cacheKey32(std::string_view text) { return sha256Hex(text).substr(0, 32); }

// Thirty-two lowercase hex digits followed by '-' is a URL entry. After the key, ".m3u" is a
// playlist, and so is a temporary name whose base, as qelp::temporaryNameBase returns it, has
// ".m3u" after its key.
bool isMediaCacheName(std::string_view name) {
  constexpr std::size_t keyDigits = 32;
  constexpr std::string_view playlist = ".m3u";
  if (name.size() <= keyDigits) return false;
  for (const char c : name.substr(0, keyDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  if (name[keyDigits] == '-') return true;
  const std::string_view base = qelp::temporaryNameBase(name);
  return name.substr(keyDigits) == playlist ||
         (base.size() > keyDigits && base.substr(keyDigits) == playlist);
}

// Starts from a fixed 32-bit value, XORs in each byte and then multiplies. The result is printed
// as 8 lowercase hex digits, most significant first.
std::string legacyCacheTag(std::string_view text) {
  std::uint32_t hash = 0x811C9DC5u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16'777'619u;
  }
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string tag(8, '0');
  for (int i = 7; i >= 0; --i, hash >>= 4) tag[static_cast<std::size_t>(i)] = hexDigits[hash & 0xF];
  return tag;
}

std::string localCacheKeyText(const std::string& pathText) {
  const fs::path path(pathText);
  // When the size and time cannot be read, the key still forms, using the largest size and the
  // unreadable marker.
  std::uint64_t size = std::numeric_limits<std::uint64_t>::max();
  std::int64_t time = unreadableFileTime;
  std::error_code ec;
  if (const auto status = qelp::platform::fileSizeAndTime(path, ec)) {
    size = status->size;
    time = fileTimeTicks(status->modifiedSeconds, status->modifiedNanoseconds);
  }

  fs::path canonical = fs::weakly_canonical(path, ec);
  if (ec || canonical.empty()) canonical = fs::absolute(path, ec);
  // The key has the form "<path>|<size>|<ticks>". If the canonical form fails, the absolute path
  // is used instead.
  return ::pathText(canonical) + "|" + std::to_string(size) + "|" + std::to_string(time);
}

std::string_view lastPathPart(std::string_view text) {
  const auto slash = text.find_last_of("/\\");
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

std::string sanitiseFileName(std::string_view text, bool cutQuery) {
  if (cutQuery) text = text.substr(0, text.find_first_of("?#"));
  const std::string_view leaf = lastPathPart(text);
  constexpr std::string_view reserved = "%<>:\"|?*";
  std::string name;
  name.reserve(leaf.size());
  // What a line would escape becomes '_' byte for byte, so that the path a
  // line shows is the file's own path.
  for (size_t i = 0; i < leaf.size();) {
    const size_t kept = unescapedLength(leaf, i);
    // A byte that unescapedLength would not keep, or a kept single byte from the reserved set such
    // as ':', becomes '_'. For example, "a:b" becomes "a_b".
    if (kept == 0 || (kept == 1 && reserved.find(leaf[i]) != std::string_view::npos)) {
      name += '_';
      ++i;
    } else {
      name.append(leaf.substr(i, kept));
      i += kept;
    }
  }
  // A leaf that ends up empty, as for a URL ending in '/', is named "image".
  if (name.empty()) return "image";
  return withoutTempEnding(std::move(name));
}

std::string withoutTempEnding(std::string name) {
  // The cache's sweep takes "<name>.<pid>-<n>.qelptmp" for a temporary file
  // a killed run left behind.
  if (name.ends_with(".qelptmp")) name += '_';
  return name;
}

fs::path urlCachePath(const std::string& url, const fs::path& cacheFolder) {
  return cacheFolder / (cacheKey32(url) + "-" + sanitiseFileName(url, true));
}

fs::path playlistCachePath(const fs::path& cacheFolder, const std::string& key) {
  return cacheFolder / (key + ".m3u");
}

bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string pathText(const fs::path& path) { return path.string(); }
