#include "acquire/SevenZipArchive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "acquire/SevenZipDictionary.h"
#include "core/ByteStream.h"
#include "core/Crc32.h"
#include "platform/ThreadLocale.h"
#include "services/CountText.h"
#include "services/TextEscape.h"

namespace {

// The start header: signature, version, its own CRC-32, then the next
// header's offset (from the end of the start header), size and CRC-32.
constexpr u64 startHeaderBytes = 32;
constexpr u64 startHeaderCrcAt = 8;
constexpr u64 startHeaderCoveredAt = 12;
constexpr u64 startHeaderCoveredBytes = 20;
constexpr u64 nextHeaderOffsetAt = 12;
constexpr u64 nextHeaderSizeAt = 20;
constexpr u64 nextHeaderCrcAt = 28;

constexpr size_t readChunkBytes = 65'536;
constexpr u64 maxU64 = std::numeric_limits<u64>::max();

const char* const directoryCrcText = "the archive's directory fails its CRC (the archive is damaged)";

u64 readU64LE(const u8* p) { return u64{readU32LE(p)} | u64{readU32LE(p + 4)} << 32; }

// libarchive tells an unsupported coder, filter or encryption only in its
// message ("Unexpected codec ID: A", "... is encrypted, but currently not
// supported", "Unsupported filter ...").
bool reportsUnsupportedMethod(archive* reader) {
  const char* text = archive_error_string(reader);
  if (!text) return false;
  const std::string message(text);
  return message.find("support") != std::string::npos || message.find("codec ID") != std::string::npos;
}

// libarchive tells encryption in its message ("The archive header is
// encrypted, but currently not supported", "Encrypted file is unsupported").
bool reportsEncryption(archive* reader) {
  const char* text = archive_error_string(reader);
  return text && (std::strstr(text, "ncrypt") != nullptr);
}

// The status of a libarchive failure: out of memory, encryption, an
// unsupported method, else `otherwise`.
SevenZipStatus classifyFailure(archive* reader, SevenZipStatus otherwise) {
  if (archive_errno(reader) == ENOMEM) return SevenZipStatus::memory;
  if (reportsEncryption(reader)) return SevenZipStatus::encrypted;
  if (reportsUnsupportedMethod(reader)) return SevenZipStatus::unsupported;
  return otherwise;
}

// The header checks libarchive would make with its own texts (or not at
// all): the start header's CRC-32 and that the next header lies inside the
// file with a matching CRC-32. An empty next header is an empty archive.
bool checkHeaders(std::span<const u8> bytes, std::string& error, bool& empty,
                  std::span<const u8>& nextHeader) {
  empty = false;
  if (bytes.size() < startHeaderBytes) {
    error = sevenZipErrorText(SevenZipStatus::truncated);
    return false;
  }
  const u8* start = bytes.data();
  if (crc32(start + startHeaderCoveredAt, startHeaderCoveredBytes) != readU32LE(start + startHeaderCrcAt)) {
    error = directoryCrcText;
    return false;
  }
  const u64 offset = readU64LE(start + nextHeaderOffsetAt);
  const u64 size = readU64LE(start + nextHeaderSizeAt);
  if (size == 0) {
    empty = true;
    return true;
  }
  const u64 room = bytes.size() - startHeaderBytes;
  if (offset > room || size > room - offset) {
    error = sevenZipErrorText(SevenZipStatus::truncated);
    return false;
  }
  if (crc32(start + startHeaderBytes + offset, size) != readU32LE(start + nextHeaderCrcAt)) {
    error = directoryCrcText;
    return false;
  }
  nextHeader = bytes.subspan(startHeaderBytes + offset, size);
  return true;
}

// A size for a message, in whole MiB (rounded up) from 1 MiB on.
std::string sizeText(u64 bytes) {
  constexpr u64 mebibyte = u64{1} << 20;
  if (bytes < mebibyte) return counted(bytes, "byte");
  return std::to_string(bytes / mebibyte + (bytes % mebibyte != 0)) + " MiB";
}

// LZMA decoders reserve their whole dictionary before unpacking a byte, so
// a dictionary larger than any block may unpack to is refused first: past
// the unpack cap rounded up to a power of two, as 7-Zip rounds it. The
// coders of a packed header's members are inside it, so a packed header
// that unpacks here has its own coders checked too.
bool checkDictionaries(std::span<const u8> bytes, std::span<const u8> nextHeader, u64 unpackCap,
                       std::string& error) {
  const u64 allowed = unpackCap > (u64{1} << 63) ? maxU64 : std::bit_ceil(std::max<u64>(unpackCap, 1));
  u64 dictionary = largestSevenZipDictionary(nextHeader);
  std::vector<u8> unpackedHeader;
  if (dictionary <= allowed &&
      unpackSevenZipHeader(bytes.subspan(startHeaderBytes), nextHeader, allowed, unpackedHeader))
    dictionary = largestSevenZipDictionary(unpackedHeader);
  if (dictionary <= allowed) return true;
  error = sevenZipErrorText(SevenZipStatus::memory) + " (an LZMA dictionary of " + sizeText(dictionary) +
          ", more than " + sizeText(allowed) + ")";
  return false;
}

}  // namespace

bool isSevenZip(std::span<const u8> bytes) {
  static constexpr std::array<u8, 6> signature = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  return bytes.size() >= signature.size() && std::equal(signature.begin(), signature.end(), bytes.begin());
}

std::string sevenZipErrorText(SevenZipStatus status) {
  switch (status) {
    case SevenZipStatus::memory:
      return "it needs more memory to unpack than QELP allows";
    case SevenZipStatus::crc:
      return "a member fails its CRC (the archive is damaged)";
    case SevenZipStatus::unsupported:
      return "a member is packed with a method QELP cannot unpack (such as Deflate64, or 7-Zip's ARM64 "
             "or RISC-V filter): repack it with LZMA2, 7-Zip's default, or unpack it and give the disk "
             "image to --disk";
    case SevenZipStatus::encrypted:
      return "the archive is encrypted (it needs a password), which QELP cannot unpack: unpack it "
             "and give the disk image to --disk";
    case SevenZipStatus::truncated:
      return "the archive is truncated";
    case SevenZipStatus::archive:
      return "the archive's directory is damaged";
    case SevenZipStatus::noArchive:
      return "not a 7z archive";
    default:
      return "the archive is damaged";
  }
}

// One libarchive reader over the archive's bytes, read forward: each call
// of `next` reads the following member's header, `readData` the bytes of
// the member whose header was read last. Every call runs with a UTF-8
// character type, so names convert from the archive's UTF-16 without loss,
// and any warning counts as a failure.
class SevenZipArchive::Reader {
 public:
  ~Reader() {
    if (handle) archive_read_free(handle);
  }

  // Null with `status` set when libarchive refuses the bytes.
  static std::unique_ptr<Reader> open(std::span<const u8> bytes, SevenZipStatus& status) {
    const qelp::platform::ScopedUtf8Locale utf8;
    std::unique_ptr<Reader> reader(new Reader);
    reader->handle = archive_read_new();
    if (!reader->handle) {
      status = SevenZipStatus::memory;
      return nullptr;
    }
    if (archive_read_support_format_7zip(reader->handle) != ARCHIVE_OK ||
        archive_read_open_memory(reader->handle, bytes.data(), bytes.size()) != ARCHIVE_OK) {
      status = classifyFailure(reader->handle, SevenZipStatus::archive);
      return nullptr;
    }
    return reader;
  }

  enum class Step { member, end, failed };

  // Reads the next member's header into `member`.
  Step next(SevenZipMember& member, SevenZipStatus& status) {
    const qelp::platform::ScopedUtf8Locale utf8;
    archive_entry* entry = nullptr;
    const int result = archive_read_next_header(handle, &entry);
    if (result == ARCHIVE_EOF) return Step::end;
    if (result != ARCHIVE_OK) {
      // Encrypted headers cannot be read at all.
      status = archive_read_has_encrypted_entries(handle) > 0
                   ? SevenZipStatus::encrypted
                   : classifyFailure(handle, SevenZipStatus::archive);
      return Step::failed;
    }
    const char* name = archive_entry_pathname(entry);
    member.name = name ? name : "";
    std::replace(member.name.begin(), member.name.end(), '\\', '/');
    member.isDirectory = archive_entry_filetype(entry) == AE_IFDIR;
    if (member.isDirectory && member.name.ends_with('/')) member.name.pop_back();
    member.size = member.isDirectory ? 0 : static_cast<u64>(archive_entry_size(entry));
    encrypted = archive_entry_is_encrypted(entry) != 0;
    current = nextIndex++;
    dataRead = false;
    return Step::member;
  }

  // Reads the current member's bytes; more than `cap` of them sets
  // `tooLarge` and fails.
  bool readData(std::vector<u8>& out, u64 cap, SevenZipStatus& status, bool& tooLarge) {
    const qelp::platform::ScopedUtf8Locale utf8;
    dataRead = true;
    tooLarge = false;
    std::array<u8, readChunkBytes> chunk;
    for (;;) {
      const la_ssize_t count = archive_read_data(handle, chunk.data(), chunk.size());
      if (count == 0) return true;
      if (count < 0) {
        // libarchive reports a member's CRC mismatch as a warning only.
        status = count == ARCHIVE_WARN ? SevenZipStatus::crc : classifyFailure(handle, SevenZipStatus::data);
        return false;
      }
      if (static_cast<u64>(count) > cap - out.size()) {
        tooLarge = true;
        return false;
      }
      out.insert(out.end(), chunk.begin(), chunk.begin() + count);
    }
  }

  // The header read last is member `index`, its bytes not read yet.
  bool standsAt(u64 index) const { return nextIndex > 0 && index == current && !dataRead; }
  // Member `index` can be reached without opening again.
  bool canReach(u64 index) const { return nextIndex <= index || standsAt(index); }
  // The member whose header was read last is encrypted.
  bool currentEncrypted() const { return encrypted; }

 private:
  Reader() = default;

  archive* handle = nullptr;  // libarchive's reader, owned
  u64 nextIndex = 0;          // the member whose header comes next
  u64 current = 0;            // the member whose header was read last (valid once nextIndex > 0)
  bool dataRead = false;      // the current member's bytes have been read
  bool encrypted = false;     // the current member is encrypted
};

SevenZipArchive::SevenZipArchive() = default;
SevenZipArchive::~SevenZipArchive() = default;

void SevenZipArchive::close() {
  reader.reset();
  memberList.clear();
  bytes = {};
  opened = false;
}

bool SevenZipArchive::open(std::span<const u8> archive, std::string& error, u64 unpackCap, u64 fileCountCap) {
  close();
  if (!isSevenZip(archive)) {
    error = sevenZipErrorText(SevenZipStatus::noArchive);
    return false;
  }
  bool empty = false;
  std::span<const u8> nextHeader;
  if (!checkHeaders(archive, error, empty, nextHeader)) return false;
  if (empty) {
    bytes = archive;
    opened = true;
    return true;
  }
  if (!checkDictionaries(archive, nextHeader, unpackCap, error)) return false;

  SevenZipStatus status = SevenZipStatus::archive;
  std::unique_ptr<Reader> lister = Reader::open(archive, status);
  if (!lister) {
    error = sevenZipErrorText(status);
    return false;
  }
  std::vector<SevenZipMember> listed;
  u64 totalSize = 0;
  for (;;) {
    SevenZipMember member;
    const Reader::Step step = lister->next(member, status);
    if (step == Reader::Step::end) break;
    if (step == Reader::Step::failed) {
      error = sevenZipErrorText(status);
      return false;
    }
    if (listed.size() == fileCountCap) {
      error = "the archive holds too many files";
      return false;
    }
    totalSize = member.size > maxU64 - totalSize ? maxU64 : totalSize + member.size;
    listed.push_back(std::move(member));
  }
  // libarchive shows no solid blocks; all of them together stay under the
  // cap when the members do.
  if (totalSize > unpackCap) {
    error = "the archive unpacks to more than QELP allows";
    return false;
  }
  bytes = archive;
  memberList = std::move(listed);
  opened = true;
  return true;
}

bool SevenZipArchive::extract(u64 index, std::vector<u8>& out, std::string& error, u64 cap,
                              bool* unsupported) {
  out.clear();
  if (unsupported) *unsupported = false;
  if (!opened || index >= memberList.size()) {
    error = "no such member in the archive";
    return false;
  }
  const SevenZipMember& wanted = memberList[index];
  if (wanted.isDirectory) return true;
  const std::string tooLargeText = escapeOutsideText(wanted.name) + " is too large";
  if (wanted.size > cap) {
    error = tooLargeText;
    return false;
  }

  SevenZipStatus status = SevenZipStatus::data;
  auto fail = [&](SevenZipStatus failure) {
    reader.reset();
    out.clear();
    if (unsupported && (failure == SevenZipStatus::unsupported || failure == SevenZipStatus::encrypted))
      *unsupported = true;
    error = sevenZipErrorText(failure);
    return false;
  };
  if (!reader || !reader->canReach(index)) {
    reader = Reader::open(bytes, status);
    if (!reader) return fail(status);
  }
  while (!reader->standsAt(index)) {
    SevenZipMember member;
    const Reader::Step step = reader->next(member, status);
    if (step == Reader::Step::failed) return fail(status);
    if (step == Reader::Step::end) return fail(SevenZipStatus::data);
  }
  if (reader->currentEncrypted()) return fail(SevenZipStatus::encrypted);
  out.reserve(wanted.size);
  bool tooLarge = false;
  if (!reader->readData(out, cap, status, tooLarge)) {
    if (!tooLarge) return fail(status);
    reader.reset();
    out.clear();
    error = tooLargeText;
    return false;
  }
  return true;
}
