#pragma once
// Reading, sniffing, moving and writing the files of the media cache.
// Failures come back as values (an error code or a one-line text); nothing
// here logs or throws.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/FolderHandle.h"
#include "services/TemporaryFile.h"
#include "services/Types.h"

// Largest download, and largest member unpacked from an archive (34 MiB).
constexpr std::uint64_t maxMediaBytes = 35'651'584;
// How many leading bytes are read to tell a file's kind.
constexpr std::size_t kindSniffBytes = 512;

// When nothing is at `target` and `source` is a regular file, moves it
// there without ever replacing an entry that appears at `target` meanwhile.
// An existing target leaves everything as it is and counts as success; an
// error reading the target's state other than its absence is returned.
std::error_code moveIfTargetAbsent(const std::filesystem::path& source, const std::filesystem::path& target);

// The first `count` bytes of the file, fewer when it is shorter, none when
// it cannot be opened or is not a regular file (links followed).
std::vector<u8> readFilePrefix(const std::filesystem::path& path, std::size_t count);

// The bytes begin (after an optional UTF-8 byte order mark and blanks) with
// "<!doctype", "<html" or "<?xml", compared without regard to case.
bool looksLikeWebPage(std::span<const u8> bytes);

// The archive kind the first bytes show: ".zip" (50 4B 03 04), ".gz"
// (1F 8B 08), ".7z" (the 7z signature), or "" for anything else.
std::string contentKindSuffix(std::span<const u8> bytes);

// `path` with `kind` appended, unless the file name's extension (from its
// last '.'), lower-cased, already ends with it or there is no kind.
std::filesystem::path withKindSuffix(const std::filesystem::path& path, const std::string& kind);

// Puts `bytes` at `target` through a temporary sibling, making missing
// folders on the way. The path is walked once (services/PathWalk.h), and the
// file is made and renamed in the folder the walk ended in. A cache entry is
// a file this program makes: it keeps the bits of a file it replaces, never
// a set-ID bit. On failure `error` is one of
//   "<target>: <system text>" the walk, the temporary file or the final replace failed
//   "<temp>: write failed"    writing the temporary file failed
// and the target is untouched, with no temporary file left behind.
// `betweenJudgingAndOpening` runs once the path is walked, before anything
// is made there: a seam for tests that change the path there.
[[nodiscard]] bool writeBufferAtomicallyCreatingFolders(
    const std::filesystem::path& target, std::span<const u8> bytes, std::string& error,
    const std::function<void()>& betweenJudgingAndOpening = {});

// The same for the entry `name` of `folder`, a folder held already (named
// `shownFolder` in the errors): the file is made and renamed there.
[[nodiscard]] bool writeBufferInto(const qelp::platform::FolderHandle& folder,
                                   const std::filesystem::path& shownFolder, const std::string& name,
                                   std::span<const u8> bytes, std::string& error);

// A cache entry (a download too) is a file this program makes: it takes the
// bits of the file it replaces, never a set-ID bit.
inline constexpr qelp::TemporaryFile::FinalAttributes cacheEntryAttributes{
    qelp::platform::ReplacedBits::exactly, qelp::platform::SetIdBits::never};

// The rule for an entry put at a cache entry's name while it was written:
// the outputs' (services/OutputTarget.h, mayReplaceChangedEntry).
qelp::TemporaryFile::JudgeAgain judgeChangedCacheEntry(const qelp::platform::FolderHandle& folder);

// The system's message for an error, without trailing line breaks
// ("unknown error" when there is none).
std::string systemErrorText(const std::error_code& ec);
