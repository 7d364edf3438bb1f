// Reading the records of a NuFX archive: the master header search, record
// and thread headers with their CRC, and the data threads (decoded in
// NufxLzw.cpp when they are compressed).

#include "acquire/NufxArchive.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/ByteStream.h"

namespace {

constexpr std::array<u8, 6> masterId = {0x4E, 0xF5, 0x46, 0xE9, 0x6C, 0xE5};  // "NuFile"
constexpr std::array<u8, 4> recordId = {0x4E, 0xF5, 0x46, 0xD8};              // "NuFX"
// Only the first three bytes of a Binary II or self-extracting wrapper are compared;
// findMasterHeader then requires the master id at the fixed offset that goes with it.
constexpr std::array<u8, 3> binaryIiId = {0x0A, 0x47, 0x4C};
constexpr std::array<u8, 3> selfExtractingId = {0xA2, 0x2E, 0x00};
constexpr size_t binaryIiOffset = 128;
constexpr size_t selfExtractingOffset = 12005;
constexpr size_t totalRecordsAt = 8;

// Record header fields, from the record's first byte.
constexpr size_t headerCrcAt = 4;
// The header CRC covers the bytes from here to the end of the thread headers, so the record id and
// the stored CRC itself are left out.
constexpr size_t attribCountAt = 6;
constexpr size_t versionAt = 8;
constexpr size_t totalThreadsAt = 10;
constexpr size_t fileSysIdAt = 14;
constexpr size_t fileSysInfoAt = 16;
constexpr size_t accessAt = 18;
constexpr size_t fileTypeAt = 22;
constexpr size_t extraTypeAt = 26;
constexpr size_t storageTypeAt = 30;
// With at least 52 attribute bytes, the name length read at attribCount - 2 lies at offset 50 or
// later, past every fixed field read here.
constexpr u32 minAttribCount = 52;
constexpr u32 maxAttribCount = 256;
constexpr u32 maxVersion = 3;
// Together with maxNameLength these cap headerEnd at 256 + 1024 + 256 = 1536 bytes, so the header
// sums stay small.
constexpr u32 maxThreads = 16;
constexpr u32 maxNameLength = 1024;
constexpr size_t threadHeaderBytes = 16;

enum ThreadClass : u16 { classMessage = 0, classControl = 1, classData = 2, classFileName = 3 };
enum DataKind : u16 { kindDataFork = 0, kindDiskImage = 1, kindResourceFork = 2 };
// Shares the value 0 with kindDataFork, so it is tested only together with classControl.
constexpr u16 kindCreateFolder = 0;  // of a control thread
enum ThreadFormat : u16 { formatStored = 0, formatLzw1 = 2, formatLzw2 = 3 };

constexpr u16 storageFolder = 13;
constexpr u16 dos33FileSystem = 2;
constexpr u64 dos33DiskBytes = 143'360;  // 35 tracks of 16 sectors of 256 bytes

// Used only to word the refusal of an unsupported format; format 6 gives "deflate", and 8 or more
// gives "unknown".
const char* formatName(u16 format) {
  static constexpr std::array<const char*, 8> names = {"stored",     "Huffman squeeze", "LZW/1",   "LZW/2",
                                                       "LZC 12-bit", "LZC 16-bit",      "deflate", "bzip2"};
  return format < names.size() ? names[format] : "unknown";
}

// The size test comes first, so std::equal never reads past the end of `bytes`.
bool startsWith(std::span<const u8> bytes, size_t at, std::span<const u8> id) {
  return bytes.size() >= at + id.size() && std::equal(id.begin(), id.end(), bytes.begin() + at);
}

// One thread header, as stored.
struct ThreadHeader {
  u16 threadClass;
  u16 format;
  u16 kind;
  u16 crc;
  u32 eof;      // uncompressed length
  u32 compEof;  // bytes it occupies in the archive
};

// The caller has already checked that the 16 bytes at `p` lie inside the record's thread headers.
ThreadHeader threadHeaderAt(const u8* p) {
  return {readU16LE(p),     readU16LE(p + 2), readU16LE(p + 4),
          readU16LE(p + 6), readU32LE(p + 8), readU32LE(p + 12)};
}

// The bytes a disk-image thread decodes to, from the record header: the
// block size is the storage type and the block count the extra type, with
// small storage types meaning 512-byte blocks, and a DOS 3.3 disk recorded
// as 280 blocks of 256 bytes taking its real size. 64-bit, so that no
// product wraps below the caller's limit.
u64 diskImageLength(const NufxEntry& entry) {
  // Storage type 2 with 280 blocks gives 280 * 512 = 143,360; storage type 512 with 1,600 blocks
  // gives 819,200.
  if (entry.storageType <= storageFolder) return u64{entry.extraType} * 512;
  if (entry.storageType == 256 && entry.extraType == 280 && entry.fileSysId == dos33FileSystem)
    return dos33DiskBytes;
  return u64{entry.storageType} * entry.extraType;
}

// A name stored as high-bit ASCII becomes plain ASCII; the record's own
// separator becomes '/'.
void fixUpName(std::string& name, u16 fileSysInfo) {
  // The bytes are unmasked only when every one of them has the high bit set, so a name that mixes
  // plain and high-bit bytes is left as it is.
  const bool allHigh = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; });
  if (allHigh)
    for (char& c : name) c = static_cast<char>(c & 0x7F);
  // The separator is the low seven bits of fileSysInfo; with 0x3A, "A:B" becomes "A/B", and 0
  // means there is nothing to replace.
  const char separator = static_cast<char>(fileSysInfo & 0x7F);
  if (separator != 0 && separator != '/') std::replace(name.begin(), name.end(), separator, '/');
}

}  // namespace

// The forms are tried in a fixed order, and each size test comes before its index or compare;
// `offset` is left unchanged when every form fails.
bool NufxArchive::findMasterHeader(std::span<const u8> bytes, size_t& offset) {
  if (bytes.size() >= masterHeaderBytes && startsWith(bytes, 0, masterId)) {
    offset = 0;
    return true;
  }
  if (bytes.size() > binaryIiOffset && startsWith(bytes, 0, binaryIiId) && bytes[binaryIiOffset - 1] == 0 &&
      bytes.size() >= binaryIiOffset + masterHeaderBytes && startsWith(bytes, binaryIiOffset, masterId)) {
    offset = binaryIiOffset;
    return true;
  }
  if (bytes.size() > selfExtractingOffset && startsWith(bytes, 0, selfExtractingId) &&
      bytes.size() >= selfExtractingOffset + masterHeaderBytes &&
      startsWith(bytes, selfExtractingOffset, masterId)) {
    offset = selfExtractingOffset;
    return true;
  }
  return false;
}

bool NufxArchive::isNufx(std::span<const u8> bytes) {
  size_t offset = 0;
  return findMasterHeader(bytes, offset);
}

// Records are appended one at a time, so after a failure `records` still holds the records that
// came before the failing one.
bool NufxArchive::read(std::span<const u8> bytes, std::vector<NufxEntry>& records, std::string& error,
                       u64 limit) {
  records.clear();
  size_t master = 0;
  if (!findMasterHeader(bytes, master)) {
    error = "not a ShrinkIt (NuFX) archive";
    return false;
  }
  const u64 size = bytes.size();
  // findMasterHeader has guaranteed 48 bytes from `master`, so this read stays in bounds.
  const u32 totalRecords = readU32LE(bytes.data() + master + totalRecordsAt);
  u64 at = master + masterHeaderBytes;
  u64 expanded = 0;  // uncompressed bytes of the data threads so far

  for (u64 number = 1; number <= totalRecords; ++number) {
    const std::string prefix = "record " + std::to_string(number);
    const auto fail = [&](const char* text) {
      error = prefix + ": " + text;
      return false;
    };
    // `at` never passes `size`: it starts within the buffer and afterwards only moves to
    // `position`, which the thread checks keep at or below `size`.
    const u64 left = size - at;
    const u8* record = bytes.data() + at;
    // 56 bytes cover every fixed field read below, the last of which ends at byte 32.
    if (left < recordHeaderMinimum || std::memcmp(record, recordId.data(), recordId.size()) != 0)
      return fail("record header not found");
    const u16 headerCrc = readU16LE(record + headerCrcAt);
    const u32 attribCount = readU16LE(record + attribCountAt);
    const u32 version = readU16LE(record + versionAt);
    const u32 totalThreads = readU32LE(record + totalThreadsAt);
    if (attribCount < minAttribCount || attribCount > maxAttribCount || version > maxVersion ||
        totalThreads > maxThreads)
      return fail("damaged record header");
    // This is tested before the name length is read at attribCount - 2.
    if (attribCount > left) return fail("record header truncated");
    const u32 nameLength = readU16LE(record + attribCount - 2);
    if (nameLength > maxNameLength || attribCount + nameLength > left) return fail("damaged file name");
    const u64 threadsAt = u64{attribCount} + nameLength;
    const u64 headerEnd = threadsAt + threadHeaderBytes * totalThreads;
    if (headerEnd > left) return fail("thread headers truncated");
    // The seed is 0 here, while a data thread's CRC starts at 0xFFFF.
    if (crc16Xmodem(0, record + attribCountAt, headerEnd - attribCountAt) != headerCrc)
      return fail("record header fails its CRC");

    NufxEntry entry;
    entry.fileSysId = readU16LE(record + fileSysIdAt);
    const u16 fileSysInfo = readU16LE(record + fileSysInfoAt);
    entry.access = readU32LE(record + accessAt);
    entry.fileType = readU32LE(record + fileTypeAt);
    entry.extraType = readU32LE(record + extraTypeAt);
    entry.storageType = readU16LE(record + storageTypeAt);
    // A file-name thread, if the record has one, replaces this name.
    entry.name.assign(reinterpret_cast<const char*>(record + attribCount), nameLength);
    // GS/ShrinkIt wrote some LZW/2 chunk lengths wrong in records of this kind.
    const bool strict = !(entry.fileSysId == 6 && (fileSysInfo & 0xFF) == '?');
    bool createsFolder = false;

    u64 position = at + headerEnd;
    for (u32 t = 0; t < totalThreads; ++t) {
      const ThreadHeader thread = threadHeaderAt(record + threadsAt + t * threadHeaderBytes);
      // Testing against size - position after the first check keeps the sum from wrapping. A
      // thread that is skipped still moves `position` past its data.
      if (position > size || thread.compEof > size - position) return fail("thread data truncated");
      const u8* data = bytes.data() + position;
      position += thread.compEof;
      if (thread.threadClass == classFileName) {
        // A file-name thread can reserve more room than the name uses: with eof 8 and compEof 32,
        // 8 bytes are taken.
        entry.name.assign(reinterpret_cast<const char*>(data), std::min(thread.eof, thread.compEof));
        continue;
      }
      if (thread.threadClass == classControl && thread.kind == kindCreateFolder) {
        createsFolder = true;
        continue;
      }
      // Message threads, other control kinds and unknown data kinds are passed over without being
      // decoded.
      if (thread.threadClass != classData || thread.kind > kindResourceFork) continue;

      u64 expected = thread.eof;
      // For a disk image the decoded length comes from the record header, not from the thread's
      // eof.
      if (thread.kind == kindDiskImage) {
        entry.isDisk = true;
        expected = diskImageLength(entry);
      }
      // Checking expanded > limit first keeps limit - expanded from wrapping. With a limit of
      // 1,000, 600 bytes so far and 500 expected, 500 > 400 refuses the thread before anything is
      // allocated; this message has no record prefix.
      if (expanded > limit || expected > limit - expanded) {
        error = "the archive expands past the size limit";
        return false;
      }
      std::vector<u8> decoded;
      if (thread.format == formatStored) {
        // Stored bytes beyond `expected` are ignored.
        if (thread.compEof < expected) return fail("stored thread truncated");
        decoded.assign(data, data + expected);
      } else if (thread.format == formatLzw1 || thread.format == formatLzw2) {
        std::string lzwError;
        if (!decodeLzwThread(thread.format, data, thread.compEof, expected, strict, decoded, lzwError))
          return fail(lzwError.c_str());
      } else {
        error = prefix + ": " + formatName(thread.format) + " compression is not supported";
        return false;
      }
      // Only version 3 records have their decoded data checked against the thread CRC.
      if (version == 3 && crc16Xmodem(0xFFFF, decoded.data(), decoded.size()) != thread.crc)
        return fail("data fails its CRC");
      // A second thread of the same fork kind replaces the first one's data.
      if (thread.kind == kindResourceFork) {
        entry.resourceFork = std::move(decoded);
        entry.hasResourceFork = true;
      } else {
        entry.data = std::move(decoded);
      }
      expanded += expected;
    }

    fixUpName(entry.name, fileSysInfo);
    // A create-folder control thread, or storage type 13 in a record without a disk-image thread,
    // marks the record as a folder.
    entry.isDirectory = createsFolder || (entry.storageType == storageFolder && !entry.isDisk);
    records.push_back(std::move(entry));
    // The next record header starts right after this record's last thread data.
    at = position;
  }
  return true;
}
