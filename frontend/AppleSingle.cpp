/*
 * Checks whether bytes form an AppleSingle file and unpacks one into an AppleSingleFile.
 * parseAppleSingle works in stages: header size, magic, version and entry count; then each table
 * row (nonzero, unique, inside the file, past the table); then overlaps between nonempty entries;
 * and only then copies the data fork, resource fork, real name and ProDOS access, file type and
 * aux type. Every rejection sets `error` and returns false. isAppleSingle is a quicker probe of
 * the header alone, and appleSingleEntryName labels entries in those error messages.
 */
#include "frontend/AppleSingle.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/ByteStream.h"
#include "services/CountText.h"

namespace qelp {

namespace {

constexpr u8 magic[4] = {0x00, 0x05, 0x16, 0x00};
constexpr u32 version1 = 0x00010000;
constexpr u32 version2 = 0x00020000;
// Version 1 keeps the home file system's name where version 2 has filler.
constexpr char prodosHomeFileSystem[16] = {'P', 'r', 'o', 'D', 'O', 'S', ' ', ' ',
                                           ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
constexpr size_t prodosInfoBytes = 8;  // access, file type, aux type
constexpr size_t fileInfoBytes = 16;   // dates, then the same three fields at 8

// One row of the entry table, read big-endian from the row's bytes 0, 4 and 8.
struct Entry {
  u32 id;
  u32 offset;
  u32 length;
};

// Reads access, file type and aux type from eight bytes laid out as in entry 11.
void readProdosInfo(const u8* p, AppleSingleFile& out) {
  // Set on every call, so a result read from entry 11 or from a ProDOS entry 9 reports these
  // fields as present.
  out.hasProdosInfo = true;
  out.access = readU16BE(p);
  out.fileType = readU16BE(p + 2);
  out.auxType = readU32BE(p + 4);
}

}  // namespace

// Looks only at the magic and version, not the entry table, so a true result does not mean
// parseAppleSingle will accept the file.
bool isAppleSingle(const u8* data, size_t length) {
  if (data == nullptr || length < appleSingleHeaderBytes) return false;
  if (std::memcmp(data, magic, sizeof magic) != 0) return false;
  const u32 version = readU32BE(data + 4);
  return version == version1 || version == version2;
}

// An ID that no case names, or that the enum does not list, gets only "entry N".
std::string appleSingleEntryName(u32 id) {
  std::string name = "entry " + std::to_string(id);
  switch (static_cast<AppleSingleEntryId>(id)) {
    case AppleSingleEntryId::dataFork:
      return name + " (data fork)";
    case AppleSingleEntryId::resourceFork:
      return name + " (resource fork)";
    case AppleSingleEntryId::realName:
      return name + " (real name)";
    case AppleSingleEntryId::fileInfo:
      return name + " (file info)";
    case AppleSingleEntryId::prodosFileInfo:
      return name + " (ProDOS file info)";
  }
  return name;
}

bool parseAppleSingle(const std::vector<u8>& file, AppleSingleFile& out, std::string& error) {
  const u64 fileSize = file.size();
  if (fileSize < appleSingleHeaderBytes) {
    error = "too short for an AppleSingle header (" + std::to_string(fileSize) + " of " +
            std::to_string(appleSingleHeaderBytes) + " bytes)";
    return false;
  }
  const u8* bytes = file.data();
  if (std::memcmp(bytes, magic, sizeof magic) != 0) {
    error = "not an AppleSingle file (no $00051600 magic)";
    return false;
  }
  const u32 version = readU32BE(bytes + 4);
  if (version != version1 && version != version2) {
    char text[16];
    std::snprintf(text, sizeof text, "$%08X", version);
    error = std::string("AppleSingle version ") + text + " is not 1 or 2";
    return false;
  }
  // The count follows the 4-byte magic, the 4-byte version and the 16-byte filler or
  // home-file-system field: 4 + 4 + 16 = 24.
  const unsigned count = readU16BE(bytes + 24);
  if (count == 0) {
    error = "AppleSingle file with no entries";
    return false;
  }
  if (count > appleSingleMaxEntries) {
    error = "AppleSingle file claims " + groupedDigits(count) + " entries (at most " +
            std::to_string(appleSingleMaxEntries) + " accepted)";
    return false;
  }
  // Computed in 64 bits so the table size cannot wrap before it is compared with the file size.
  const u64 tableEnd = appleSingleHeaderBytes + u64{appleSingleEntryBytes} * count;
  if (fileSize < tableEnd) {
    error = "the AppleSingle entry table runs past the end of the file";
    return false;
  }

  std::vector<Entry> entries;
  std::set<u32> seen;
  for (unsigned i = 0; i < count; ++i) {
    const u8* row = bytes + appleSingleHeaderBytes + appleSingleEntryBytes * i;
    const Entry entry{readU32BE(row), readU32BE(row + 4), readU32BE(row + 8)};
    if (entry.id == 0) {
      error = "AppleSingle entry ID 0 is invalid";
      return false;
    }
    if (!seen.insert(entry.id).second) {
      error = appleSingleEntryName(entry.id) + " appears twice";
      return false;
    }
    // Widened to 64 bits: in 32 bits, offset $FFFFFFF0 with length $20 would wrap to $10 and pass.
    if (u64{entry.offset} + entry.length > fileSize) {
      error = appleSingleEntryName(entry.id) + " runs past the end of the file";
      return false;
    }
    // An empty entry may point anywhere, even into the header, because it is never read.
    if (entry.length > 0 && entry.offset < tableEnd) {
      error = appleSingleEntryName(entry.id) + " lies inside the AppleSingle header";
      return false;
    }
    entries.push_back(entry);
  }

  // Once the nonempty entries are sorted by offset, each needs checking only against the one
  // before it. For example, A at 100 with length 50 and B at 140 fail, since 140 < 150.
  std::vector<Entry> byOffset;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(byOffset),
               [](const Entry& e) { return e.length > 0; });
  std::sort(byOffset.begin(), byOffset.end(),
            [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
  for (size_t i = 1; i < byOffset.size(); ++i) {
    const Entry& earlier = byOffset[i - 1];
    const Entry& later = byOffset[i];
    if (later.offset < u64{earlier.offset} + earlier.length) {
      error = appleSingleEntryName(earlier.id) + " overlaps " + appleSingleEntryName(later.id);
      return false;
    }
  }

  // Version 2 files never count as ProDOS-home, so for them only entry 11 gives ProDOS info.
  const bool prodosHome =
      version == version1 && std::memcmp(bytes + 8, prodosHomeFileSystem, sizeof prodosHomeFileSystem) == 0;
  AppleSingleFile result;
  bool infoFromEntry11 = false;
  // Rows are handled in table order. An entry 9 blocks itself only when entry 11 came earlier; if
  // entry 11 comes later, it overwrites what entry 9 set.
  for (const Entry& entry : entries) {
    const u8* begin = bytes + entry.offset;
    const u8* end = begin + entry.length;
    switch (static_cast<AppleSingleEntryId>(entry.id)) {
      case AppleSingleEntryId::dataFork:
        result.dataFork.assign(begin, end);
        break;
      case AppleSingleEntryId::resourceFork:
        result.resourceFork.assign(begin, end);
        break;
      case AppleSingleEntryId::realName:
        result.realName.assign(begin, end);
        break;
      case AppleSingleEntryId::prodosFileInfo:
        if (entry.length < prodosInfoBytes) {
          error = appleSingleEntryName(entry.id) + " is " + counted(entry.length, "byte") + "; it needs " +
                  std::to_string(prodosInfoBytes);
          return false;
        }
        readProdosInfo(begin, result);
        infoFromEntry11 = true;
        break;
      case AppleSingleEntryId::fileInfo:
        // Only a version-1 file written on ProDOS keeps the ProDOS fields here.
        if (!prodosHome || infoFromEntry11) break;
        if (entry.length < fileInfoBytes) {
          error = appleSingleEntryName(entry.id) + " is " + counted(entry.length, "byte") +
                  "; a ProDOS one needs " + std::to_string(fileInfoBytes);
          return false;
        }
        readProdosInfo(begin + 8, result);
        break;
    }
  }
  // `out` is written only here, so a failed parse leaves the caller's value as it was.
  out = std::move(result);
  return true;
}

}  // namespace qelp
