#pragma once
// Names between a served host folder and the ProDOS volume it is served as.
//
// ProDOS to host: an entry (name, file_type, aux_type) gets a host file name
// that says its type, either through a plain extension or an explicit
// suffix "#TTAAAA":
//   HELLO ($04)             HELLO.txt          STARTUP ($FC, $0801)  STARTUP.bas
//   HELLO ($04, aux $2000)  HELLO#042000       NOTES.TXT ($04)       NOTES.TXT#040000
//   DATA.DAT ($06)          DATA.DAT           GAME ($F1)            GAME#F10000
//   .PROFILE ($06)          %2ePROFILE#060000  (a leading '.' would hide the file)
// Host to ProDOS: the folder scan turns host names back into the ProDOS
// names, types and aux types they are served under, so that guest entries
// can be matched with host files when a volume is written back.
//
// Host names are narrow byte strings (UTF-8 on this host); upper- and
// lower-casing below map only the bytes A-Z and a-z. The folder write-back
// keeps every change inside the served folder: isInsideServedFolder is its
// test for a path, made against the folder's weakly canonical form.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "services/Types.h"

namespace qelp {

// One entry of a served folder's listing.
struct HostEntry {
  std::filesystem::path hostPath;    // the entry's full host path
  bool isDirectory = false;          // a folder, served as a subdirectory
  std::string prodosName;            // the name it is served under; empty when skipped
  u8 fileType = 0x00;                // ProDOS file_type served ($00 for a folder)
  u16 auxType = 0x0000;              // ProDOS aux_type served
  u64 size = 0;                      // file size in bytes; all ones when unreadable; 0 for a folder
  const char* skipReason = nullptr;  // why it was left out of the volume; null when served
  bool contentKnown = false;         // fingerprint and access describe the served content
  u64 fingerprint = 0;               // fnv1a64 of the served bytes, when known
  u8 access = 0xE3;                  // ProDOS access byte served
};

inline constexpr const char* skipUnreadable = "unreadable file";
inline constexpr const char* skipOversized = "oversized file (>16 MiB - 1)";
inline constexpr const char* skipAtMount = "skipped at mount";
inline constexpr u64 largestServedFileBytes = 16'777'215;  // a ProDOS EOF is 24 bits

using NameSet = std::unordered_set<std::string>;
// Lower-cased name -> the name as the folder spells it.
using CaseMap = std::unordered_map<std::string, std::string>;

// --- names ---

// 1 to 15 bytes of '.', 0-9, A-Z or a-z, and neither "." nor "..".
bool isProdosName(std::string_view name);
// CON, PRN, AUX, NUL, COM1-COM9 or LPT1-LPT9, exactly, in upper case.
bool isReservedDeviceName(std::string_view base);
// A ProDOS name that is also a plain host name: no leading '.', and no
// reserved device name before its first '.' (in any case), so that a folder
// stays portable to hosts that reserve those names.
bool isSafeHostName(std::string_view name);
// ".PROFILE" -> "%2ePROFILE" for a ProDOS name beginning with '.'.
std::optional<std::string> escapeDotName(std::string_view name);
// Removes a leading "%2e" (or "%2E") from a name longer than 3 bytes.
bool stripDotEscape(std::string& name);
// The text from the last '.' to the end, unless that '.' leads the name;
// "." and ".." have none; a name ending in '.' has the extension ".".
std::string_view nameExtension(std::string_view name);
// The length of the first known extension (.bas .bin .sys .txt .int .dsk .po
// .do .hdv .2mg) the lower-cased name ends with, counting only names longer
// than that extension.
std::optional<size_t> matchKnownExtension(std::string_view name);
// "#TTAAAA", upper-case hexadecimal.
std::string typeSuffix(u8 fileType, u16 auxType);
// Takes a trailing "#TTAAAA" (either case) off `name` into the two types.
bool parseTypeSuffix(std::string& name, u8& fileType, u16& auxType);
// .bas $FC, .bin $06, .sys $FF, .txt $04, .int $FA; none or "." $00; else $06.
u8 fileTypeFromExtension(std::string_view extension);
// $0801 for Applesoft ($FC), else $0000.
u16 defaultAuxType(u8 fileType);
std::string toLowerAscii(std::string_view text);

// The host file name of a ProDOS entry.
std::string hostNameForEntry(std::string_view name, u8 fileType, u16 auxType);
// The ProDOS name a host entry is served under (before making it unique).
std::string prodosNameForHost(std::string_view hostName, bool stripExtension, bool hadDotEscape);
// The first of name, alternative, name.1 ... name.999 (cut to 15 bytes) not
// in `usedNames`, registered there; name itself when all are taken.
std::string uniqueProdosName(const std::string& name, NameSet& usedNames, const std::string& alternative);

// --- names taken in one folder during one write-back pass ---

// Takes `name` unless it, or (without skipLowerTest) its lower-cased form,
// is taken already.
bool claimHostName(const std::string& name, NameSet& claimedNames, NameSet& claimedLowerNames,
                   bool skipLowerTest);
// name, else the first free name.1 ... name.9999, claimed; name unclaimed
// when all are taken.
std::string uniqueHostName(const std::string& name, NameSet& claimedNames, NameSet& claimedLowerNames,
                           bool skipLowerTest);
// The folder's own spelling of `name`: {name, true} when folder / name
// exists (links followed), else the case map's spelling, else {name, false}.
std::pair<std::string, bool> resolveExistingHostName(const std::filesystem::path& folder,
                                                     const std::string& name, const CaseMap& caseMap);

// --- paths ---

// Lexically normal, '\' as '/', no trailing '/' (except a lone "/"): the key
// of a folder's mount listing and, with "/" + a ProDOS name, of a fingerprint.
std::string hostPathKey(const std::filesystem::path& path);
// Every element of root equals the element at the same place in path.
bool isWithinRoot(const std::filesystem::path& root, const std::filesystem::path& path);
// Not a link itself, and its weakly canonical form lies within servedRoot.
bool isInsideServedFolder(const std::filesystem::path& path, const std::filesystem::path& servedRoot);
// The last element of a path when it is a usable name in a folder; empty
// otherwise (a path ending in "/", ".." or ".").
std::string plainLastElement(const std::filesystem::path& path);

// --- the folder scan ---

// The folder's entries as the folder is served: hidden names and links that
// leave the served folder or reach a folder left out (each link counted in
// symlinkSkips), files of 16 MiB or more and unreadable ones kept with their
// skip reason, the rest named and typed, in path order. An error while
// listing throws std::filesystem::filesystem_error.
std::vector<HostEntry> scanHostFolder(const std::filesystem::path& folder,
                                      const std::filesystem::path& servedRoot, u64& symlinkSkips);

}  // namespace qelp
