#pragma once
// Zip archives and gzip streams held whole in memory: only what a packed
// disk image needs (stored and deflated zip members without encryption,
// gzip files of one or more members, no Zip64). Every failure leaves the output
// empty and sets one line of text; nothing logs or throws. The functions
// may run on any thread while the bytes stay unchanged.

#include <span>
#include <string>
#include <vector>

#include "services/Types.h"

// The reflected CRC-32 that zip and gzip store.
u32 archiveCrc32(std::span<const u8> bytes);

// One entry of the central directory.
struct ZipEntry {
  std::string name;         // the stored name bytes, unconverted
  u64 centralHeaderOffset;  // where its central directory header starts
};

// A read-only view of a zip archive. The caller owns the bytes and keeps
// them alive; nothing is cached, so every call reads the central directory
// again.
class ZipArchive final {
 public:
  explicit ZipArchive(std::span<const u8> archive) : bytes(archive) {}

  // The names of all central directory entries, in directory order.
  // Errors: "archive is too small to be a zip", "no zip central directory
  // (not an archive?)", "malformed zip central directory".
  [[nodiscard]] bool listNames(std::vector<std::string>& names, std::string& error) const;

  // The first entry whose name equals `name` byte for byte, unpacked into
  // `out` when its recorded size is at most `cap`. Not found:
  // "<name> is not in the archive"; otherwise the errors of the directory
  // and of extractEntry.
  [[nodiscard]] bool extract(const std::string& name, std::vector<u8>& out, std::string& error, u64 cap,
                             bool* unsupported = nullptr) const;

  // The entries, in directory order (the errors of listNames).
  [[nodiscard]] bool readCentralDirectory(std::vector<ZipEntry>& entries, std::string& error) const;

  // Unpacks one listed entry. Checked in this order, every text but the
  // first beginning with the entry's name:
  //   "malformed zip central directory"
  //   ": encrypted or compressed with method <m> — not readable in-process"
  //       (also sets *unsupported)
  //   " expands to <size> bytes — refusing to unpack it" (past the cap, or
  //       a size of 2 GiB or more)
  //   ": malformed local header", ": truncated archive"
  //   ": inflate failed"         (the data does not inflate to exactly the
  //                               recorded size, ending at its final block)
  //   ": stored sizes disagree", ": CRC-32 mismatch — damaged archive"
  // Sizes, method and CRC come from the central directory only.
  [[nodiscard]] bool extractEntry(const ZipEntry& entry, std::vector<u8>& out, std::string& error, u64 cap,
                                  bool* unsupported = nullptr) const;

 private:
  std::span<const u8> bytes;  // the whole archive, owned by the caller
};

// Unpacks a gzip stream (RFC 1952) into `out`: every member in turn, each
// checked against its own trailer's CRC32 and ISIZE, all of them together
// within `cap`. The first member's stored file name, when its header has
// one, is appended to `*storedName`. Errors: "not a gzip stream", "gzip:
// declares <n> bytes unpacked, more than the <cap> allowed" (the last
// trailer's ISIZE past the cap; nothing is unpacked to learn it), "gzip:
// more than <cap> bytes unpacked is more than allowed",
// and "gzip: truncated", "gzip: inflate failed", "gzip: CRC mismatch",
// "gzip: size mismatch", "gzip: not a gzip member (trailing data)", where
// the members after the first say "gzip: member <n>: ...".
[[nodiscard]] bool gunzip(std::span<const u8> input, std::vector<u8>& out, std::string& error, u64 cap,
                          std::string* storedName = nullptr);
