#pragma once
// 7z archives held whole in memory: the signature test (which also tells a
// downloaded 7z file by its first bytes), and a reader that lists the
// members and extracts single ones.
//
// The format itself is decoded by libarchive (its 7z reader only, opened
// from memory). Around it this reader checks what libarchive does not let
// it control or see: the signature, the start and next headers' CRC-32 and
// position before libarchive runs, and the LZMA dictionaries its coders
// would reserve; the member count while listing; the sum
// of the member sizes in place of each solid block's size; a member's
// recorded size before reading and the bytes read against the cap.
// libarchive reads forward only, so one reader is kept between
// extractions: a later member is reached by going on, an earlier one by
// opening again, and members taken in archive order decode each solid
// block once.
//
// Beside LZMA, LZMA2, PPMd, BCJ, BCJ2, ARM and Delta, libarchive also
// unpacks Deflate, BZip2 and the other branch filters. It has no Deflate64
// and no ARM64 or RISC-V filter; members packed with them fail as an
// unsupported method, and encrypted ones as encrypted.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "services/Types.h"

// At least 6 bytes beginning with the 7z signature 37 7A BC AF 27 1C.
bool isSevenZip(std::span<const u8> bytes);

// Why a 7z operation failed; the values are the classic 7z reader's status
// codes, which fix the texts below, and one of our own for encryption,
// which that reader counts as unsupported.
enum class SevenZipStatus : int {
  data = 1,         // "the archive is damaged"
  memory = 2,       // "it needs more memory to unpack than QELP allows"
  crc = 3,          // "a member fails its CRC (the archive is damaged)"
  unsupported = 4,  // "a member is packed with a method QELP cannot unpack (...)"
  truncated = 6,    // "the archive is truncated"
  archive = 16,     // "the archive's directory is damaged"
  noArchive = 17,   // "not a 7z archive"
  encrypted = 64,   // "the archive is encrypted (it needs a password), which QELP cannot unpack: ..."
};

// The text of a status; any status not listed above is "the archive is damaged".
std::string sevenZipErrorText(SevenZipStatus status);

struct SevenZipMember {
  std::string name;          // UTF-8, every '\' turned into '/', no trailing '/'
  u64 size = 0;              // unpacked size; 0 for a directory
  bool isDirectory = false;  // a folder entry
};

class SevenZipArchive final {
 public:
  SevenZipArchive();
  ~SevenZipArchive();
  SevenZipArchive(const SevenZipArchive&) = delete;
  SevenZipArchive& operator=(const SevenZipArchive&) = delete;

  // Closes what is open, then opens `archive` (owned by the caller, alive
  // and unchanged while open) and lists its members. Errors: "not a 7z
  // archive", "the archive is truncated", "the archive's directory fails its
  // CRC (the archive is damaged)", "the archive holds too many files" (more
  // than `fileCountCap`), "the archive unpacks to more than QELP allows"
  // (member sizes summing past `unpackCap`), "it needs more memory to unpack
  // than QELP allows (an LZMA dictionary of <n> MiB, more than <m> MiB)" (a
  // coder's dictionary past `unpackCap` rounded up to a power of two, refused
  // before any decoder runs), the encryption text
  // for encrypted headers, and "the archive's directory is damaged" for
  // anything else libarchive refuses (a name it cannot convert included).
  [[nodiscard]] bool open(std::span<const u8> archive, std::string& error, u64 unpackCap, u64 fileCountCap);

  // Unpacks member `index` into `out`. A directory gives no bytes. Errors:
  // "no such member in the archive", "<name> is too large" (recorded or
  // read past `cap`), and the status texts; `*unsupported` is set for the
  // unsupported-method and the encryption texts. A failure keeps the archive open.
  [[nodiscard]] bool extract(u64 index, std::vector<u8>& out, std::string& error, u64 cap,
                             bool* unsupported = nullptr);

  // The members, in the archive's order; empty while closed.
  const std::vector<SevenZipMember>& members() const { return memberList; }
  bool isOpen() const { return opened; }
  void close();

 private:
  class Reader;

  std::span<const u8> bytes;               // the open archive, owned by the caller
  std::vector<SevenZipMember> memberList;  // as listed at open
  std::unique_ptr<Reader> reader;          // libarchive's reader, kept between extractions; may be null
  bool opened = false;                     // a successful open, not closed since
};
