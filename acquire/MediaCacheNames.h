#pragma once
// Names of the files in the media cache, and the keys in them.
//
// The cache is one flat folder, the data home's "media_cache", created by
// the first write into it. Its files are named:
//   a download                 <URL key>-<sanitised file name of the URL>,
//                              maybe followed by ".zip", ".gz" or ".7z"
//   an unpacked or converted   <local key of the source>-<sanitised name>
//   an archive's playlist      <local key of the archive>.m3u
//   a legacy name              <legacy tag>-<sanitised name> (moved on sight)
// A URL key is cacheKey32 of the URL as given; a local key is cacheKey32 of
// localCacheKeyText, so a change of the file's size, time or place gives a
// new key (files under the old key stay). Nothing here logs.
//
// Path text is the path's bytes, as the file system holds them.

#include <filesystem>
#include <string>
#include <string_view>

// The cache folder: the data home joined with "media_cache" (not created here).
std::filesystem::path mediaCacheDir();

// The first 32 of the 64 hexadecimal digits of the text's SHA-256.
std::string cacheKey32(std::string_view text);

// The 32-bit FNV-1a hash of the text's bytes as eight lower-case hexadecimal digits.
std::string legacyCacheTag(std::string_view text);

// "<path>|<size>|<time>": the weakly canonical path (the absolute one when
// that fails), the size in bytes following links (18446744073709551615 when
// unreadable) and the last-write time in 100-nanosecond ticks since
// 1 January 1601 UTC (-9223372036854775808 when unreadable).
std::string localCacheKeyText(const std::string& pathText);

// What follows the last '/' or '\' of a member's or URL's name: the name of
// the file itself.
std::string_view lastPathPart(std::string_view text);

// A file name that is safe in the cache: cut at the first '?' or '#' when
// `cutQuery`, keep what follows the last '/' or '\', and replace '%', each
// of < > : " | ? * and every byte that escapeOutsideText writes out (a
// control byte, DEL, each byte of a C1 control, a byte outside well-formed
// UTF-8) by '_'; "image" when nothing is left. Other UTF-8 stays, so the
// name a line shows is the name itself. Passed through withoutTempEnding.
std::string sanitiseFileName(std::string_view text, bool cutQuery);

// The name with '_' appended when it ends with ".qelptmp", so that no file
// the cache keeps can pass for a temporary file of the atomic writer, which
// the cache's sweep removes once its process is gone.
std::string withoutTempEnding(std::string name);

// Whether `name` is one the cache gives a file it makes: "<key>-..." (a
// download, an unpacked or converted copy, and the guest and recovery
// copies a save makes beside one), "<key>.m3u", or a temporary file of
// either, with a key of 32 lower-case hexadecimal digits.
bool isMediaCacheName(std::string_view name);

// cache / (cacheKey32(url) + "-" + sanitiseFileName(url, true)).
std::filesystem::path urlCachePath(const std::string& url, const std::filesystem::path& cacheFolder);

// cache / (key + ".m3u").
std::filesystem::path playlistCachePath(const std::filesystem::path& cacheFolder, const std::string& key);

// The text is at least as long as the suffix and ends with it, byte for byte.
bool endsWith(std::string_view text, std::string_view suffix);

// A path as narrow text (its bytes).
std::string pathText(const std::filesystem::path& path);
