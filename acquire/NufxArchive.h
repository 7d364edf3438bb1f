#pragma once
// ShrinkIt (NuFX) archives read from memory: the bare archive, one behind a
// 128-byte Binary II header and a self-extracting one (the archive 12,005
// bytes in). Every record comes back with its name, its ProDOS attributes
// and its decoded data fork, disk image or resource fork. Threads are stored
// or compressed with ShrinkIt's LZW/1 or LZW/2 (LZW over 4,096-byte chunks,
// each chunk run-length encoded first); other compressions are refused.
//
//   master header (48 bytes)   4E F5 46 E9 6C E5 "NuFile", total_records at +8
//   record header             4E F5 46 D8 "NuFX", header CRC, attrib_count,
//                             version, total_threads, file system, access,
//                             file type, extra type, storage type, dates,
//                             file name length at attrib_count - 2, the name
//   thread headers            16 bytes each: class, format, kind, CRC,
//                             thread_eof (uncompressed), comp_thread_eof
//   thread data               comp_thread_eof bytes each, in header order
//
// All integers are little-endian. Failures give one line of text; record
// messages begin "record N: " (N from 1).

#include <array>
#include <span>
#include <string>
#include <vector>

#include "core/Crc16.h"
#include "services/Types.h"

// One archive record.
struct NufxEntry {
  std::string name;  // relative path, '/' between components
  u16 fileSysId = 0;
  u32 access = 0;
  u32 fileType = 0;
  u32 extraType = 0;         // aux type; a disk's block count
  u16 storageType = 0;       // a disk's block size; 13 marks a folder
  bool isDisk = false;       // holds a disk-image thread
  bool isDirectory = false;  // stands for a folder
  bool hasResourceFork = false;
  std::vector<u8> data;          // data fork, or the disk image
  std::vector<u8> resourceFork;  // resource fork
};

class NufxArchive {
 public:
  static constexpr size_t chunkBytes = 4096;         // LZW works on chunks of this size
  static constexpr u32 dictionarySize = 4096;        // codes 0..4095
  static constexpr u16 firstFreeCode = 257;          // after a reset; 256 is LZW/2's clear code
  static constexpr u16 clearCode = 256;              // LZW/2 only
  static constexpr size_t masterHeaderBytes = 48;    // records follow it
  static constexpr size_t recordHeaderMinimum = 56;  // bytes a record needs to be looked at

  // The dictionary of one thread's LZW decoding.
  struct LzwState {
    std::array<u8, dictionarySize> suffix{};   // last byte of each code's string
    std::array<u16, dictionarySize> prefix{};  // the code of the string without its last byte
    u32 nextCode = firstFreeCode;              // next code to assign, at most 4096
    u32 previousCode = 0;                      // the code read before the current one
    u8 firstChar = 0;                          // first byte of the string written last
    bool resumeAfterFirstCode = false;         // an LZW/2 chunk ended right after a first code
  };

  // Codes least significant bit first: bit k of the stream is bit k mod 8 of
  // byte k / 8. Reads stop at the end of the thread.
  struct BitReader {
    const u8* bytes = nullptr;  // the chunk's first LZW byte
    u64 available = 0;          // bytes from there to the end of the thread
    u64 bitsRead = 0;

    // False when the code would pass the end.
    bool read(unsigned width, u32& value);
    u64 bytesUsed() const { return (bitsRead + 7) / 8; }
  };

  // A master header at offset 0, behind a Binary II header (128) or in a
  // self-extracting archive (12005).
  static bool findMasterHeader(std::span<const u8> bytes, size_t& offset);
  static bool isNufx(std::span<const u8> bytes);

  // Reads every record. `limit` caps the sum of the uncompressed sizes of
  // all data threads decoded; it is tested before anything is allocated.
  [[nodiscard]] static bool read(std::span<const u8> bytes, std::vector<NufxEntry>& records,
                                 std::string& error, u64 limit);

  // Decodes an LZW/1 (format 2) or LZW/2 (format 3) thread to `expected`
  // bytes. `strict` requires every LZW/2 chunk to use exactly the length its
  // header states.
  [[nodiscard]] static bool decodeLzwThread(unsigned format, const u8* thread, u64 threadLength, u64 expected,
                                            bool strict, std::vector<u8>& output, std::string& error);

  // Decodes codes into exactly `chunkLength` bytes of `chunk`.
  [[nodiscard]] static bool lzwExpand(LzwState& state, bool isLzw2, BitReader& bits, size_t chunkLength,
                                      std::array<u8, chunkBytes>& chunk, std::string& error);

  // Writes the string of `code` at `written` in `chunk`, which holds
  // `targetLength` bytes; false when it does not fit or the chain is broken.
  [[nodiscard]] static bool expandLzwString(LzwState& state, u32 code, std::array<u8, chunkBytes>& chunk,
                                            size_t& written, size_t targetLength);

  // Expands the run-length stage (escape, byte, count: count + 1 copies) of
  // `length` bytes into exactly 4,096 bytes.
  [[nodiscard]] static bool rleExpand(const u8* input, size_t length, u8 escape,
                                      std::array<u8, chunkBytes>& output, std::string& error);
};
