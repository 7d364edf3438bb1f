#pragma once
// ShrinkIt (NuFX) archives for the tests, laid out byte by byte from the
// published format so that every field can be set wrong on purpose, and a
// plain LZW/1 and LZW/2 writer (greedy LZW with the 9-12 bit code widths,
// chunks of 4,096 bytes, optional run-length stage) that is independent of
// the reader under test.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/Types.h"

namespace nufx_test {

// CRC-16/XMODEM from `seed`, bit by bit.
u16 crc16(u16 seed, const std::vector<u8>& bytes);

struct Thread {
  u16 threadClass = 2;  // 0 message, 1 control, 2 data, 3 file name
  u16 format = 0;       // 0 stored, 2 LZW/1, 3 LZW/2, ...
  u16 kind = 0;         // data: 0 data fork, 1 disk, 2 resource fork
  u16 crc = 0;
  u32 eof = 0;                                // uncompressed length
  std::optional<u32> compEof = std::nullopt;  // default: data.size()
  std::vector<u8> data = {};                  // as stored
};

// A data thread stored as it is, with its length and version-3 CRC.
Thread storedThread(const std::vector<u8>& plain, u16 kind = 0);

struct LzwOptions {
  bool lzw2 = true;
  bool runLength = true;              // run-length stage where it shrinks a chunk
  u8 escape = 0xDB;                   // the RLE escape byte
  bool clearWhenFull = false;         // LZW/2: a clear code once the table is full
  std::set<size_t> clearBefore = {};  // LZW/2: clear codes before these input positions
};

// The thread bytes (thread header, chunk headers and codes) of `plain`.
std::vector<u8> lzwBytes(const std::vector<u8>& plain, const LzwOptions& options);
// A data thread holding them, with its length and version-3 CRC.
Thread lzwThread(const std::vector<u8>& plain, const LzwOptions& options, u16 kind = 0);

struct Record {
  u16 attribCount = 58;
  u16 version = 3;
  std::optional<u32> totalThreads = std::nullopt;  // default: threads.size()
  u16 fileSysId = 1;                               // ProDOS
  u16 fileSysInfo = '/';                           // the separator
  u32 access = 0xE3;
  u32 fileType = 0x06;
  u32 extraType = 0x2000;
  u16 storageType = 1;
  std::string name = "FILE";
  std::optional<u16> nameLength = std::nullopt;  // default: name.size()
  std::optional<u16> headerCrc = std::nullopt;   // default: the right one
  std::vector<Thread> threads = {};
};

// Codes of the given widths packed least significant bit first.
std::vector<u8> packCodes(const std::vector<std::pair<u32, unsigned>>& codes);

// Master header (48 bytes) and the records; `totalRecords` defaults to the
// number of records.
std::vector<u8> archive(const std::vector<Record>& records, std::optional<u32> totalRecords = std::nullopt);

// Bytes i: (i * 7 + seed) mod 251, and text-like bytes with runs.
std::vector<u8> patternBytes(size_t size, u32 seed = 1);
std::vector<u8> textBytes(size_t size, u32 seed = 1);

}  // namespace nufx_test
