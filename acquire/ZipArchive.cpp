/*
 * Reads a zip archive held whole in `bytes`. It finds the end record, walks the central directory
 * into name and header-offset entries, and unpacks single members. Nothing is cached: listNames
 * and extract each read the directory again on every call. extract picks an entry by name and
 * passes it to extractEntry. extractEntry checks the central header again, follows it to the local
 * header, inflates or copies the data, and compares the result's CRC-32 with the central header's.
 */
#include "acquire/ZipArchive.h"

#include <algorithm>

#include "acquire/RawInflate.h"
#include "core/ByteStream.h"
#include "core/Crc32.h"
#include "services/CountText.h"
#include "services/TextEscape.h"

namespace {

constexpr u32 endRecordSignature = 0x06054B50;
constexpr u32 centralHeaderSignature = 0x02014B50;
constexpr u32 localHeaderSignature = 0x04034B50;
constexpr u64 endRecordBytes = 22;
constexpr u64 largestComment = 65'535;
constexpr u64 centralHeaderBytes = 46;
constexpr u64 localHeaderBytes = 30;
constexpr u16 encryptedFlag = 0x0001;
constexpr u16 methodStored = 0;
constexpr u16 methodDeflate = 8;
// Sizes of 2 GiB or more are refused even when the caller's cap would allow them.
constexpr u64 sizeLimit = u64{1} << 31;  // sizes from here on are refused

const char* const malformedDirectory = "malformed zip central directory";

// The `count` bytes at `offset` lie inside an archive of `size` bytes.
bool fits(u64 size, u64 offset, u64 count) { return offset <= size && count <= size - offset; }

}  // namespace

// This CRC-32 covers the whole span, and each unpacked member is compared against its central
// header's digest with it.
u32 archiveCrc32(std::span<const u8> bytes) { return crc32(bytes.data(), bytes.size()); }

bool ZipArchive::readCentralDirectory(std::vector<ZipEntry>& entries, std::string& error) const {
  entries.clear();
  const u64 size = bytes.size();
  if (size < endRecordBytes) {
    error = "archive is too small to be a zip";
    return false;
  }
  // The end record nearest the end whose comment reaches exactly to the end.
  const u8* end = nullptr;
  const u64 furthest = std::min(size, endRecordBytes + largestComment);
  // The record's comment-length field at offset 20 must equal the bytes left after the 22-byte
  // record. A 10-byte comment therefore matches only at back = 32. The scan stops at 22 + 65,535
  // bytes, or at the archive's start.
  for (u64 back = endRecordBytes; back <= furthest; ++back) {
    const u8* p = bytes.data() + (size - back);
    if (readU32LE(p) == endRecordSignature && readU16LE(p + 20) == back - endRecordBytes) {
      end = p;
      break;
    }
  }
  if (!end) {
    error = "no zip central directory (not an archive?)";
    return false;
  }
  // The entry count at offset 10 is 16 bits, so there are at most 65,535 entries. The directory's
  // first header offset is at 16.
  const u16 total = readU16LE(end + 10);
  u64 offset = readU32LE(end + 16);
  entries.reserve(total);
  for (u16 i = 0; i < total; ++i) {
    if (!fits(size, offset, centralHeaderBytes) ||
        readU32LE(bytes.data() + offset) != centralHeaderSignature) {
      // The partial list is dropped on any failure, so a caller sees either the whole directory or
      // no entries.
      entries.clear();
      error = malformedDirectory;
      return false;
    }
    const u8* header = bytes.data() + offset;
    const u64 nameLength = readU16LE(header + 28);
    if (!fits(size, offset + centralHeaderBytes, nameLength)) {
      entries.clear();
      error = malformedDirectory;
      return false;
    }
    const char* name = reinterpret_cast<const char*>(header + centralHeaderBytes);
    entries.push_back({std::string(name, nameLength), offset});
    // The next header follows this one's name, extra field (length at 30) and comment (length at
    // 32). A 10-byte name with neither extra nor comment advances 56 bytes.
    offset += centralHeaderBytes + nameLength + readU16LE(header + 30) + readU16LE(header + 32);
  }
  return true;
}

bool ZipArchive::listNames(std::vector<std::string>& names, std::string& error) const {
  names.clear();
  std::vector<ZipEntry> entries;
  if (!readCentralDirectory(entries, error)) return false;
  names.reserve(entries.size());
  for (ZipEntry& entry : entries) names.push_back(std::move(entry.name));
  return true;
}

bool ZipArchive::extract(const std::string& name, std::vector<u8>& out, std::string& error, u64 cap,
                         bool* unsupported) const {
  out.clear();
  if (unsupported) *unsupported = false;
  std::vector<ZipEntry> entries;
  if (!readCentralDirectory(entries, error)) return false;
  const auto found =
      std::find_if(entries.begin(), entries.end(), [&](const ZipEntry& e) { return e.name == name; });
  if (found == entries.end()) {
    error = escapeOutsideText(name) + " is not in the archive";
    return false;
  }
  return extractEntry(*found, out, error, cap, unsupported);
}

bool ZipArchive::extractEntry(const ZipEntry& entry, std::vector<u8>& out, std::string& error, u64 cap,
                              bool* unsupported) const {
  out.clear();
  if (unsupported) *unsupported = false;
  const u64 size = bytes.size();
  const u64 at = entry.centralHeaderOffset;
  // The offset comes from the caller's entry, so the header is checked again before its fields are
  // read.
  if (!fits(size, at, centralHeaderBytes) || readU32LE(bytes.data() + at) != centralHeaderSignature) {
    error = malformedDirectory;
    return false;
  }
  const u8* header = bytes.data() + at;
  const std::string name = escapeOutsideText(entry.name);  // the archive's bytes, safe to print
  const u16 flags = readU16LE(header + 8);
  const u16 method = readU16LE(header + 10);
  const u32 storedCrc = readU32LE(header + 16);
  const u64 packedSize = readU32LE(header + 20);
  const u64 unpackedSize = readU32LE(header + 24);
  const u64 localOffset = readU32LE(header + 42);

  // Only this case sets `*unsupported`. Every other failure leaves it false.
  if ((flags & encryptedFlag) != 0 || (method != methodStored && method != methodDeflate)) {
    if (unsupported) *unsupported = true;
    error = name + ": encrypted or compressed with method " + std::to_string(method) +
            " \u2014 not readable in-process";
    return false;
  }
  // The recorded size is tested against the cap before anything is allocated or unpacked.
  if (unpackedSize > cap || unpackedSize >= sizeLimit || packedSize >= sizeLimit) {
    error = name + " expands to " + counted(unpackedSize, "byte") + " \u2014 refusing to unpack it";
    return false;
  }
  if (!fits(size, localOffset, localHeaderBytes) ||
      readU32LE(bytes.data() + localOffset) != localHeaderSignature) {
    error = name + ": malformed local header";
    return false;
  }
  const u8* local = bytes.data() + localOffset;
  // The data starts after the local header's own name (length at 26) and extra field (length at
  // 28). These lengths are read here rather than taken from the central header.
  const u64 dataOffset = localOffset + localHeaderBytes + readU16LE(local + 26) + readU16LE(local + 28);
  if (!fits(size, dataOffset, packedSize)) {
    error = name + ": truncated archive";
    return false;
  }
  const std::span<const u8> packed = bytes.subspan(dataOffset, packedSize);

  std::vector<u8> unpacked;
  if (method == methodDeflate) {
    if (!inflateRawExactly(packed, unpackedSize, unpacked)) {
      error = name + ": inflate failed";
      return false;
    }
  } else {
    // Stored data is copied as is, so its packed and unpacked sizes must be equal.
    if (packedSize != unpackedSize) {
      error = name + ": stored sizes disagree";
      return false;
    }
    unpacked.assign(packed.begin(), packed.end());
  }
  // Both methods are checked against the central header's CRC-32.
  if (archiveCrc32(unpacked) != storedCrc) {
    error = name + ": CRC-32 mismatch \u2014 damaged archive";
    return false;
  }
  // `out` is filled only after every check passes, so any failure leaves it empty.
  out = std::move(unpacked);
  return true;
}
