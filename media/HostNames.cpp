/*
 * Converts between ProDOS entry names and types and the file names of a served host folder, in
 * both directions. hostNameForEntry encodes a type either as a plain extension or as a "#TTAAAA"
 * suffix, and parseTypeSuffix, fileTypeFromExtension and stripDotEscape read those encodings back.
 * prodosNameForHost folds any host name into ProDOS form. uniqueProdosName and uniqueHostName then
 * make names distinct with numbered suffixes, recording each choice in NameSets the caller owns
 * and passes to every call of one pass. The path helpers build listing keys and test that a path
 * stays inside the served root.
 */
#include "media/HostNames.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace fs = std::filesystem;

namespace qelp {

namespace {

constexpr size_t maxProdosName = 15;
// Names ending in one of these always get an explicit type suffix in hostNameForEntry, and
// prodosNameForHost can strip them; the first match in this order wins.
constexpr std::array<std::string_view, 10> knownExtensions = {".bas", ".bin", ".sys", ".txt", ".int",
                                                              ".dsk", ".po",  ".do",  ".hdv", ".2mg"};
constexpr std::string_view dotEscape = "%2e";
// Upper bounds of the numbered suffixes tried by uniqueHostName and uniqueProdosName.
constexpr int maxHostNameNumber = 9999;
constexpr int maxProdosNameNumber = 999;

bool isUpperLetter(char c) { return c >= 'A' && c <= 'Z'; }
bool isLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char upperAscii(char c) { return isLowerLetter(c) ? static_cast<char>(c - 'a' + 'A') : c; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The part of a name before its first '.' (all of it without one).
std::string_view baseBeforeDot(std::string_view name) { return name.substr(0, name.find('.')); }

// The host extension of a ProDOS file type in a name without '.', when it has one.
std::optional<std::string_view> extensionOfType(u8 fileType) {
  // $00 yields an empty extension rather than none, so "HELLO" of type $00 with aux $0000 becomes
  // plain "HELLO".
  switch (fileType) {
    case 0x00:
      return std::string_view();
    case 0x04:
      return ".txt";
    case 0x06:
      return ".bin";
    case 0xFA:
      return ".int";
    case 0xFC:
      return ".bas";
    case 0xFF:
      return ".sys";
    default:
      return std::nullopt;
  }
}

}  // namespace

bool isProdosName(std::string_view name) {
  if (name.empty() || name.size() > maxProdosName || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c == '.' || isDigit(c) || isUpperLetter(c) || isLowerLetter(c); });
}

bool isReservedDeviceName(std::string_view base) {
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' &&
         base[3] <= '9';
}

bool isSafeHostName(std::string_view name) {
  // A leading '.' would hide the host file, so such names go through escapeDotName instead.
  if (!isProdosName(name) || name.front() == '.') return false;
  std::string base(baseBeforeDot(name));
  std::transform(base.begin(), base.end(), base.begin(), upperAscii);
  return !isReservedDeviceName(base);
}

std::optional<std::string> escapeDotName(std::string_view name) {
  if (!isProdosName(name) || name.front() != '.') return std::nullopt;
  return std::string(dotEscape) + std::string(name.substr(1));
}

bool stripDotEscape(std::string& name) {
  // A name of exactly "%2e" is rejected so that something remains after the strip.
  if (name.size() <= dotEscape.size() || name[0] != '%' || name[1] != '2' ||
      (name[2] != 'e' && name[2] != 'E'))
    return false;
  name.erase(0, dotEscape.size());
  return true;
}

std::string_view nameExtension(std::string_view name) {
  if (name == "." || name == "..") return {};
  const size_t dot = name.rfind('.');
  // A leading '.' is not an extension; "NOTES." has the extension ".".
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot);
}

std::optional<size_t> matchKnownExtension(std::string_view name) {
  const std::string lower = toLowerAscii(name);
  for (std::string_view extension : knownExtensions) {
    // ".bas" alone does not match, because the name must be longer than the extension. The
    // returned length lets the caller cut the extension off.
    if (lower.size() > extension.size() && std::string_view(lower).ends_with(extension))
      return extension.size();
  }
  return std::nullopt;
}

std::string typeSuffix(u8 fileType, u16 auxType) {
  char text[8];
  // Eight bytes hold '#', six hex digits and the terminator; a u8 and a u16 never need more
  // digits.
  std::snprintf(text, sizeof text, "#%02X%04X", fileType, auxType);
  return text;
}

bool parseTypeSuffix(std::string& name, u8& fileType, u16& auxType) {
  const size_t hash = name.rfind('#');
  // Exactly '#' plus six characters must end the name; "X#12" is rejected.
  if (hash == std::string::npos || name.size() - hash != 7) return false;
  u32 value = 0;
  for (size_t i = hash + 1; i < name.size(); ++i) {
    const int digit = hexValue(name[i]);
    if (digit < 0) return false;
    value = value << 4 | static_cast<u32>(digit);
  }
  // "#F10000" gives value 0xF10000, which splits into type $F1 and aux $0000.
  fileType = static_cast<u8>(value >> 16);
  auxType = static_cast<u16>(value);
  name.erase(hash);
  return true;
}

u8 fileTypeFromExtension(std::string_view extension) {
  const std::string lower = toLowerAscii(extension);
  if (lower.empty() || lower == ".") return 0x00;
  if (lower == ".bas") return 0xFC;
  if (lower == ".bin") return 0x06;
  if (lower == ".sys") return 0xFF;
  if (lower == ".txt") return 0x04;
  if (lower == ".int") return 0xFA;
  return 0x06;
}

u16 defaultAuxType(u8 fileType) { return fileType == 0xFC ? 0x0801 : 0x0000; }

std::string toLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (isUpperLetter(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string hostNameForEntry(std::string_view name, u8 fileType, u16 auxType) {
  std::string host(name);
  const bool defaultAux = auxType == defaultAuxType(fileType);
  // "NOTES.TXT" of type $04 becomes "NOTES.TXT#040000", even though ".TXT" matches its type.
  if (matchKnownExtension(name)) return host + typeSuffix(fileType, auxType);
  if (name.find('.') != std::string_view::npos) {
    // "DATA.DAT" of type $06 with aux $0000 stays plain, because ".DAT" maps to $06 as the
    // fallback type.
    if (defaultAux && fileTypeFromExtension(nameExtension(name)) == fileType) return host;
    return host + typeSuffix(fileType, auxType);
  }
  const std::optional<std::string_view> extension = extensionOfType(fileType);
  // "STARTUP" of type $FC with aux $0801 becomes "STARTUP.bas"; any other aux type forces the
  // suffix.
  if (extension && defaultAux) return host + std::string(*extension);
  return host + typeSuffix(fileType, auxType);
}

std::string prodosNameForHost(std::string_view hostName, bool stripExtension, bool hadDotEscape) {
  std::string name = fs::path(hostName).filename().string();
  if (stripExtension) {
    // Only the last path element is used; the trailing known extension is removed before folding.
    if (const std::optional<size_t> length = matchKnownExtension(name)) name.resize(name.size() - *length);
  }
  for (char& c : name) {
    c = upperAscii(c);
    // Lower case is raised to upper case; every other byte outside 0-9 and A-Z becomes '.'.
    if (!(c == '.' || isDigit(c) || isUpperLetter(c))) c = '.';
  }
  const bool hasNonDot = name.find_first_not_of('.') != std::string::npos;
  // A stripped "%2e" comes back as a leading '.', unless the name is all dots. Otherwise a name
  // must start with a letter: "1st.txt" with its extension stripped becomes "1ST", then "A1ST".
  if (hadDotEscape && hasNonDot) {
    name.insert(0, 1, '.');
  } else if (name.empty() || !isUpperLetter(name.front())) {
    name.insert(0, 1, 'A');
  }
  const std::string_view base = baseBeforeDot(name);
  // "CON.TXT" becomes "CONX.TXT". base is read before the insert changes name.
  if (isReservedDeviceName(base)) name.insert(base.size(), 1, 'X');
  // The cut to 15 bytes comes after any prefix, so a prefix can push a final byte off.
  if (name.size() > maxProdosName) name.resize(maxProdosName);
  return name;
}

std::string uniqueProdosName(const std::string& name, NameSet& usedNames, const std::string& alternative) {
  if (usedNames.insert(name).second) return name;
  // The alternative is tried only after name is taken and before any numbered form.
  if (!alternative.empty() && alternative != name && usedNames.insert(alternative).second) return alternative;
  for (int n = 1; n <= maxProdosNameNumber; ++n) {
    std::string suffix = ".";
    suffix += std::to_string(n);
    std::string numbered = name;
    // A 15-byte name with ".1" keeps its first 13 bytes, so the numbered form stays within 15.
    if (numbered.size() + suffix.size() > maxProdosName) numbered.resize(maxProdosName - suffix.size());
    numbered += suffix;
    if (usedNames.insert(numbered).second) return numbered;
  }
  // When every number is taken, name is returned without being newly registered and duplicates an
  // entry already in usedNames.
  return name;
}

bool claimHostName(const std::string& name, NameSet& claimedNames, NameSet& claimedLowerNames,
                   bool skipLowerTest) {
  if (claimedNames.contains(name)) return false;
  std::string lower = toLowerAscii(name);
  // Both sets grow together, so the lower-cased set always covers every claimed name.
  if (!skipLowerTest && claimedLowerNames.contains(lower)) return false;
  claimedNames.insert(name);
  claimedLowerNames.insert(std::move(lower));
  return true;
}

std::string uniqueHostName(const std::string& name, NameSet& claimedNames, NameSet& claimedLowerNames,
                           bool skipLowerTest) {
  if (claimHostName(name, claimedNames, claimedLowerNames, skipLowerTest)) return name;
  for (int n = 1; n <= maxHostNameNumber; ++n) {
    // Host names are not cut to a length; "A.TXT" becomes "A.TXT.1".
    std::string numbered = name + "." + std::to_string(n);
    if (claimHostName(numbered, claimedNames, claimedLowerNames, skipLowerTest)) return numbered;
  }
  return name;
}

std::pair<std::string, bool> resolveExistingHostName(const fs::path& folder, const std::string& name,
                                                     const CaseMap& caseMap) {
  std::error_code ec;
  // An error while checking counts as absent, and the lookup falls through to the case map.
  if (fs::exists(folder / name, ec)) return {name, true};
  const auto spelled = caseMap.find(toLowerAscii(name));
  if (spelled != caseMap.end()) return {spelled->second, true};
  return {name, false};
}

std::string hostPathKey(const fs::path& path) {
  std::string key = path.lexically_normal().string();
  // '\' becomes '/' so that paths with either separator give the same key; a lone "/" keeps its
  // slash.
  std::replace(key.begin(), key.end(), '\\', '/');
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

bool isWithinRoot(const fs::path& root, const fs::path& path) {
  auto inPath = path.begin();
  for (const fs::path& element : root) {
    // A trailing separator gives an empty last element, which names nothing.
    if (element.empty()) continue;
    // Whole elements are compared, so root "/srv/a" does not contain "/srv/ab".
    if (inPath == path.end() || *inPath != element) return false;
    ++inPath;
  }
  return true;
}

bool isInsideServedFolder(const fs::path& path, const fs::path& servedRoot) {
  std::error_code ec;
  // A link at the path itself is refused before it is canonicalized, so its target is never
  // considered.
  if (fs::is_symlink(fs::symlink_status(path, ec))) return false;
  const fs::path canonical = fs::weakly_canonical(path, ec);
  // Any error, or an empty form of either path, counts as outside.
  if (ec || canonical.empty() || servedRoot.empty()) return false;
  return isWithinRoot(servedRoot, canonical);
}

std::string plainLastElement(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return {};
  return name;
}

}  // namespace qelp
