#pragma once
// The disk images inside a zip or 7z archive, in the order they should be
// offered: archive order, or the order of the archive's first ".m3u"
// playlist when that names at least one of them. A playlist that cannot be
// read fails the list, as a disk that cannot be read fails the run, and
// entries that name no disk are named in a warning. Also the whole-file
// reader that loads archives and foreign files.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "acquire/SevenZipArchive.h"
#include "acquire/ZipArchive.h"
#include "services/Types.h"

// Largest file read whole (136 MiB).
constexpr u64 largestWholeFile = 142'606'336;
// Largest playlist member (1 MiB).
constexpr u64 largestPlaylist = 1'048'576;
// A 7z archive's total unpacked size and member count.
constexpr u64 sevenZipUnpackCap = 268'435'456;
constexpr u64 sevenZipFileCountCap = 65'536;

// The name's extension (from its last '.', lower-cased) is that of an image
// the drives mount (.dsk .do .po .nib .nb2 .woz .moof .2mg .hdv .d13
// .image), or the name is convertible.
bool isMountableName(std::string_view name);
// A member that is a disk: not empty, no folder (trailing '/'), its last
// path segment not beginning with "._" (resource-fork litter) and mountable.
bool isDiskMember(std::string_view memberName);
// The same tests, but the last path segment ends with ".m3u".
bool isPlaylistMember(std::string_view memberName);
// The path split at '/' and '\', with empty and "." components dropped
// and ".." removing the one before; joined with '/', lower-cased when asked.
std::string normaliseArchivePath(std::string_view path, bool lower);
// The text without leading and trailing spaces, tabs and carriage returns.
std::string trimBlanks(std::string_view text);
// The names shown of `total`, as a note lists them: "A", "A and B",
// "A, B and C", and "A, B and 3 more" past those shown.
std::string listedNames(std::span<const std::string> shown, size_t total);

// The whole file, appended to `bytes`. Errors, which leave the path for the
// caller to name: "<system text>" (its state or size cannot be read, as for
// a missing file), notAnImageFileText for anything but a regular file (links
// followed), "too large to be a disk" (over 136 MiB), "cannot open it:
// <system text>", "read failed".
[[nodiscard]] bool readWholeFile(const std::filesystem::path& path, std::vector<u8>& bytes,
                                 std::string& error);

// Alive while one archive is unpacked; it views the archive's bytes, which
// the caller keeps alive and unchanged.
struct ArchiveDiskList {
  std::string kind = "zip";            // "zip" or "7z"
  std::vector<std::string> diskNames;  // member names of the disks, in the order offered
  std::vector<u64> memberIndices;      // a 7z's member index for each disk name; empty for a zip
  SevenZipArchive sevenZip;            // the open 7z; closed for a zip
  std::string playlistName;  // the playlist member's own name, escaped for messages, when it set the order
  std::span<const u8> archiveBytes;                      // the archive, owned by the caller
  std::unordered_map<std::string, ZipEntry> zipEntries;  // a zip's first entry of each name
  // What the playlist names that is no disk, one warning line, escaped.
  std::vector<std::string> warnings;

  // Lists the disks of a zip or (is7z) 7z archive and applies its first
  // playlist. Errors: the archive readers' texts, "the archive holds no
  // disk image QELP can mount", and the playlist's, below.
  [[nodiscard]] bool build(std::span<const u8> bytes, bool is7z, std::string& error);

  // Reorders (and filters) the disks by the playlist member. One that
  // cannot be unpacked (damaged, over 1 MiB, packed in a way not read here)
  // fails with the reader's text, which names the member ("GAMES.M3U:
  // CRC-32 mismatch — damaged archive"). Entries that name no disk are left
  // out, and one warning names them (the first 12, then "and <n> more"):
  //   "the zip's playlist GAMES.M3U names DISK9.DSK, which is not a disk in
  //     the zip; the rest of the playlist sets the order"
  // with "are not disks" for several, "; the zip's own order is kept" when
  // none names a disk, and "names no disk" when it has no entries.
  [[nodiscard]] bool applyPlaylist(const std::string& playlistMember, u64 playlistIndex, std::string& error);

  // Unpacks the disk at `position` of diskNames, at most `cap` bytes.
  [[nodiscard]] bool extractDisk(size_t position, std::vector<u8>& out, std::string& error, u64 cap);

 private:
  // Unpacks a member by its zip name or 7z index.
  [[nodiscard]] bool extractMember(const std::string& name, u64 sevenZipIndex, std::vector<u8>& out,
                                   std::string& error, u64 cap);
};
