#pragma once
// AppleSingle: Apple's one-file wrapper of a file's forks and metadata (format
// versions 1 and 2, every number big-endian). cc65 writes its apple2 programs
// in this format, with the load address in the ProDOS auxiliary type.

#include <cstddef>
#include <string>
#include <vector>

#include "services/Types.h"

namespace qelp {

// The parts of an AppleSingle file that a program loader needs.
struct AppleSingleFile {
  std::vector<u8> dataFork;      // bytes of entry 1
  std::vector<u8> resourceFork;  // bytes of entry 2
  std::string realName;          // bytes of entry 3, the original file name
  bool hasProdosInfo = false;    // a ProDOS file info entry was found
  u16 access = 0xC3;             // ProDOS access bits (destroy, rename, write, read)
  u16 fileType = 0;              // ProDOS file type ($06 BIN for programs)
  u32 auxType = 0;               // ProDOS auxiliary type: a binary's load address
};

// Entry IDs this reader gives a meaning to.
enum class AppleSingleEntryId : u32 {
  dataFork = 1,
  resourceFork = 2,
  realName = 3,
  fileInfo = 7,
  prodosFileInfo = 11,
};

inline constexpr size_t appleSingleHeaderBytes = 26;   // magic, version, filler, entry count
inline constexpr size_t appleSingleEntryBytes = 12;    // ID, offset, length
inline constexpr unsigned appleSingleMaxEntries = 64;  // more is taken as a corrupt header

// True when the bytes start with the AppleSingle magic and a version-1 or -2 header.
[[nodiscard]] bool isAppleSingle(const u8* data, size_t length);

// Validates the header and the entry table strictly (no entry may run past the
// file, sit inside the header, repeat an ID or overlap another) and extracts the
// forks, the real name and the ProDOS file info. On failure `error` holds one
// line naming the offending entry and `out` is left as it was.
[[nodiscard]] bool parseAppleSingle(const std::vector<u8>& file, AppleSingleFile& out, std::string& error);

// "entry N" with the kind of the entry when it is one of the known IDs.
[[nodiscard]] std::string appleSingleEntryName(u32 id);

}  // namespace qelp
