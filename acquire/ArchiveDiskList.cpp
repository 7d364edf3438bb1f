/*
 * Finds the disk images and at most one .m3u playlist in a zip or 7z archive, lets the playlist
 * reorder the disks, and extracts members when asked. `build` opens the archive and collects the
 * disk names. For a 7z it also keeps their member indices; for a zip it keeps the directory
 * entries by name. `applyPlaylist` then rewrites `diskNames` and `memberIndices` together.
 * `extractDisk` and `extractMember` read from the bytes `build` was given, so the list depends on
 * them. `readWholeFile` and the name helpers load a whole file and match names without regard to
 * case.
 */
#include "acquire/ArchiveDiskList.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <fstream>

#include "acquire/ForeignImageConverter.h"
#include "acquire/MediaCacheFiles.h"
#include "acquire/MediaCacheNames.h"
#include "services/NotAFileText.h"
#include "services/TextEscape.h"

namespace fs = std::filesystem;

namespace {

// Lower case and with the dot, because the extension is folded to lower case before the
// comparison.
constexpr std::array<std::string_view, 11> mountableExtensions = {
    ".dsk", ".do", ".po", ".nib", ".nb2", ".woz", ".moof", ".2mg", ".hdv", ".d13", ".image"};

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The last path segment of a member that may be a disk or a playlist: empty
// for an empty name, a folder and a "._" file.
std::string memberLeaf(std::string_view memberName) {
  if (memberName.empty() || memberName.back() == '/') return {};
  std::string leaf = sanitiseFileName(memberName, false);
  if (leaf.starts_with("._")) return {};
  return leaf;
}

constexpr std::string_view utf8ByteOrderMark = "\xEF\xBB\xBF";

// Up to this many of a playlist's entries that name no disk are shown.
constexpr size_t straysShown = 12;

}  // namespace

// Shown {a, b, c} with a total of 3 gives "a, b and c"; a total of 5 gives "a, b, c and 2 more".
std::string listedNames(std::span<const std::string> shown, size_t total) {
  std::string list;
  for (size_t i = 0; i < shown.size(); ++i) {
    const bool last = i + 1 == shown.size() && total == shown.size();
    list += (i == 0 ? "" : last ? " and " : ", ") + shown[i];
  }
  if (total > shown.size()) list += " and " + std::to_string(total - shown.size()) + " more";
  return list;
}

bool isMountableName(std::string_view name) {
  const size_t dot = name.rfind('.');
  // Only the part from the last dot counts. A name with no dot has an empty extension and can
  // still match `isConvertibleName`.
  const std::string extension = dot == std::string_view::npos ? std::string() : lowerCase(name.substr(dot));
  for (const std::string_view mountable : mountableExtensions)
    if (extension == mountable) return true;
  return isConvertibleName(name);
}

bool isDiskMember(std::string_view memberName) {
  const std::string leaf = memberLeaf(memberName);
  return !leaf.empty() && isMountableName(leaf);
}

bool isPlaylistMember(std::string_view memberName) {
  const std::string leaf = memberLeaf(memberName);
  return !leaf.empty() && lowerCase(leaf).ends_with(".m3u");
}

// Both slash kinds separate components. Empty and "." components vanish, and ".." drops the
// component before it, or nothing at the top. For example, "a\\b/../c/./d" becomes "a/c/d" and
// "../x" becomes "x".
std::string normaliseArchivePath(std::string_view path, bool lower) {
  std::vector<std::string_view> stack;
  size_t start = 0;
  // `<=` so that the component after the last separator is taken too.
  while (start <= path.size()) {
    const size_t end = std::min(path.find_first_of("/\\", start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!component.empty() && component != ".") {
      stack.push_back(component);
    }
    start = end + 1;
  }
  std::string joined;
  for (const std::string_view component : stack) {
    if (!joined.empty()) joined += '/';
    joined += component;
  }
  return lower ? lowerCase(joined) : joined;
}

std::string trimBlanks(std::string_view text) {
  // Only spaces, tabs and carriage returns are trimmed, so a playlist with CRLF line ends reads as
  // plain lines.
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

bool readWholeFile(const fs::path& path, std::vector<u8>& bytes, std::string& error) {
  std::error_code ec;
  // A FIFO or a device is refused before it is opened: a read could block,
  // and its size says nothing.
  const fs::file_status status = fs::status(path, ec);
  if (ec) {
    error = systemErrorText(ec);
    return false;
  }
  if (status.type() != fs::file_type::regular) {
    error = notAnImageFileText(status.type());
    return false;
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    error = systemErrorText(ec);
    return false;
  }
  const std::string tooLarge = "too large to be a disk";
  // Checked against the size before the file is opened, and again while reading.
  if (size > largestWholeFile) {
    error = tooLarge;
    return false;
  }
  // Cleared so that the text below reports what the failed open left in `errno`.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open it: " + systemErrorText(std::error_code(errno, std::system_category()));
    return false;
  }
  std::vector<u8> contents;
  contents.reserve(static_cast<size_t>(size));
  // Read to the end: a file that grew since its size was read is taken
  // whole, within the limit.
  std::array<char, 65'536> chunk;
  for (;;) {
    in.read(chunk.data(), chunk.size());
    const auto count = static_cast<u64>(in.gcount());
    // Written as a subtraction from the limit, which `contents.size()` never exceeds, so the sum
    // cannot overflow.
    if (count > largestWholeFile - contents.size()) {
      error = tooLarge;
      return false;
    }
    contents.insert(contents.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
    // The last, short read sets failbit and eofbit, but its bytes have already been kept.
    if (!in) break;
  }
  // Success means the loop stopped at end of file with no hard error.
  if (in.bad() || !in.eof()) {
    error = "read failed";
    return false;
  }
  // Appended to `bytes`, which is left untouched on any failure.
  bytes.insert(bytes.end(), contents.begin(), contents.end());
  return true;
}

bool ArchiveDiskList::build(std::span<const u8> bytes, bool is7z, std::string& error) {
  archiveBytes = bytes;
  std::string playlist;
  u64 playlistIndex = 0;
  bool havePlaylist = false;
  if (is7z) {
    kind = "7z";
    if (!sevenZip.open(bytes, error, sevenZipUnpackCap, sevenZipFileCountCap)) return false;
    const std::vector<SevenZipMember>& members = sevenZip.members();
    for (u64 i = 0; i < members.size(); ++i) {
      // Directory members are skipped.
      if (members[i].isDirectory) continue;
      if (isDiskMember(members[i].name)) {
        diskNames.push_back(members[i].name);
        memberIndices.push_back(i);
      } else if (!havePlaylist && isPlaylistMember(members[i].name)) {
        playlist = members[i].name;
        playlistIndex = i;
        havePlaylist = true;
      }
    }
  } else {
    std::vector<ZipEntry> entries;
    if (!ZipArchive(bytes).readCentralDirectory(entries, error)) return false;
    for (ZipEntry& entry : entries) {
      if (isDiskMember(entry.name)) {
        diskNames.push_back(entry.name);
      } else if (!havePlaylist && isPlaylistMember(entry.name)) {
        playlist = entry.name;
        havePlaylist = true;
      }
      // `try_emplace` keeps the first entry of a repeated name, while `diskNames` keeps every one
      // of them.
      zipEntries.try_emplace(entry.name, std::move(entry));
    }
  }
  if (diskNames.empty()) {
    error = "the archive holds no disk image QELP can mount";
    return false;
  }
  // With no playlist, the archive's own order stands.
  return !havePlaylist || applyPlaylist(playlist, playlistIndex, error);
}

bool ArchiveDiskList::applyPlaylist(const std::string& playlistMember, u64 playlistIndex,
                                    std::string& error) {
  std::vector<u8> bytes;
  // The playlist decides which disk is mounted, and so which one the guest
  // writes to: one that cannot be read ends the run, as a disk would.
  if (!extractMember(playlistMember, playlistIndex, bytes, error, largestPlaylist)) {
    // A 7z's texts speak of "a member" (but for one too large); a zip's name it.
    const std::string shownMember = escapeOutsideText(playlistMember);
    // The member's name is added only when the error text does not already begin with it.
    if (!error.starts_with(shownMember)) error = shownMember + ": " + error;
    return false;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with(utf8ByteOrderMark)) text.remove_prefix(utf8ByteOrderMark.size());
  const size_t separator = playlistMember.find_last_of("/\\");
  // Keeps the trailing separator, so the playlist's entries are read relative to its own folder.
  const std::string folder = separator == std::string::npos ? "" : playlistMember.substr(0, separator + 1);

  // The lowest position of each normalised disk name, exactly and in lower case.
  std::unordered_map<std::string, size_t> exact;
  std::unordered_map<std::string, size_t> folded;
  for (size_t j = 0; j < diskNames.size(); ++j) {
    // `try_emplace` keeps the first position of a name that appears twice.
    exact.try_emplace(normaliseArchivePath(diskNames[j], false), j);
    folded.try_emplace(normaliseArchivePath(diskNames[j], true), j);
  }

  std::vector<size_t> order;
  std::vector<bool> taken(diskNames.size(), false);
  std::vector<std::string> strays;  // the entries that name no disk, as written
  size_t strayCount = 0;
  size_t lineStart = 0;
  while (lineStart <= text.size()) {
    const size_t lineEnd = std::min(text.find('\n', lineStart), text.size());
    std::string entry = trimBlanks(text.substr(lineStart, lineEnd - lineStart));
    lineStart = lineEnd + 1;
    // Text after a '|' is dropped and the rest trimmed again. Blank lines and lines starting with
    // '#' are then skipped.
    entry = trimBlanks(std::string_view(entry).substr(0, entry.find('|')));
    if (entry.empty() || entry.front() == '#') continue;
    const std::string wanted = folder + entry;
    // An exact match is tried first, then a match ignoring case.
    auto match = exact.find(normaliseArchivePath(wanted, false));
    if (match == exact.end()) {
      match = folded.find(normaliseArchivePath(wanted, true));
      if (match == folded.end()) {
        ++strayCount;
        if (strays.size() < straysShown) strays.push_back(escapeOutsideText(entry));
        continue;
      }
    }
    // A disk named more than once keeps its first place in the order.
    if (!taken[match->second]) {
      taken[match->second] = true;
      order.push_back(match->second);
    }
  }
  const std::string shownPlaylist = escapeOutsideText(lastPathPart(playlistMember));
  const std::string playlistShown = "the " + kind + "'s playlist " + shownPlaylist;
  const std::string outcome =
      order.empty() ? "; the " + kind + "'s own order is kept" : "; the rest of the playlist sets the order";
  if (strayCount > 0)
    warnings.push_back(playlistShown + " names " + listedNames(strays, strayCount) +
                       (strayCount == 1 ? ", which is not a disk in the " : ", which are not disks in the ") +
                       kind + outcome);
  else if (order.empty())
    warnings.push_back(playlistShown + " names no disk" + outcome);
  // When no entry names a disk, the list and its order stay as they are.
  if (order.empty()) return true;

  // Disks the playlist does not name are dropped from the list.
  std::vector<std::string> names;
  std::vector<u64> indices;
  for (const size_t j : order) {
    names.push_back(diskNames[j]);
    // `memberIndices` is empty for a zip, and for a 7z it runs parallel to `diskNames`.
    if (!memberIndices.empty()) indices.push_back(memberIndices[j]);
  }
  diskNames = std::move(names);
  if (!memberIndices.empty()) memberIndices = std::move(indices);
  playlistName = shownPlaylist;
  return true;
}

bool ArchiveDiskList::extractDisk(size_t position, std::vector<u8>& out, std::string& error, u64 cap) {
  // `at` throws `std::out_of_range` for a position past the list.
  return extractMember(diskNames.at(position), memberIndices.empty() ? 0 : memberIndices.at(position), out,
                       error, cap);
}

bool ArchiveDiskList::extractMember(const std::string& name, u64 sevenZipIndex, std::vector<u8>& out,
                                    std::string& error, u64 cap) {
  // A 7z member is found by its index, a zip member by its name.
  if (kind == "7z") return sevenZip.extract(sevenZipIndex, out, error, cap);
  // The first entry of that name, as ZipArchive::extract finds it, without
  // reading the directory again for every member.
  const auto found = zipEntries.find(name);
  if (found == zipEntries.end()) {
    out.clear();
    error = escapeOutsideText(name) + " is not in the archive";
    return false;
  }
  // Uses the directory entry `build` stored.
  return ZipArchive(archiveBytes).extractEntry(found->second, out, error, cap);
}
