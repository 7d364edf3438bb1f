#pragma once
// The ProDOS volume layout as this system reads and writes it: 512-byte
// blocks, directories of 39-byte entries chained block to block, index
// blocks with split pointer halves, and the volume bit map. The volume
// editor builds and checks volumes in this layout; readers of volumes (the
// host-folder write-back) use the same helpers.
//
// All multi-byte fields are little-endian, except the pointers of index
// blocks, whose low bytes fill the first half of the block and whose high
// bytes fill the second.
//
//   block 0, 1        boot blocks (zero, or the no-startup boot code)
//   block 2           volume directory key block (header in slot 0)
//   blocks 3, 4, 5    further volume directory blocks, chained 2 -> 3 -> 4 -> 5
//   6 .. 5 + B        volume bit map, B = ceil(total_blocks / 4096)
//   6 + B ..          free at format time, allocated lowest-first
//
// Every directory block: +0 previous block, +2 next block (0 ends the chain),
// +4 thirteen slots of 39 bytes, +511 unused. A slot is in use whenever its
// first byte (storage type and name length together) is nonzero, so a first
// byte of $05 (storage type 0, name length 5) counts as in use.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/ByteStream.h"
#include "services/Types.h"

namespace prodos {

inline constexpr u32 blockSize = 512;
inline constexpr u32 maxBlocks = 65535;                  // block numbers are 16-bit
inline constexpr u32 volumeDirectoryKeyBlock = 2;        // fixed position of the volume directory
inline constexpr u32 volumeDirectoryBlocks = 4;          // blocks 2..5 as formatted; it never grows
inline constexpr u32 formattedBitMapPointer = 6;         // where format puts the bit map
inline constexpr u32 blocksPerBitMapBlock = 4096;        // 512 bytes of 8 bits
inline constexpr u32 entryLength = 0x27;                 // bytes per directory slot
inline constexpr u32 entriesPerBlock = 13;               // slots per directory block
inline constexpr u32 firstSlotOffset = 4;                // the slots follow the two chain words
inline constexpr u32 chainPreviousOffset = 0;            // previous block of a directory chain
inline constexpr u32 chainNextOffset = 2;                // next block of a directory chain, 0 at the end
inline constexpr u32 maxNameLength = 15;                 // characters of a file, directory or volume name
inline constexpr u32 pointersPerIndexBlock = 256;        // pointers in an index or master index block
inline constexpr u32 maxFileBytes = 16'777'215;          // EOF is 24 bits
inline constexpr u32 saplingMaxBytes = 256 * blockSize;  // 131,072: above this a file is a tree
inline constexpr u32 resourceForkOffset = 256;           // second half of an extended key block

// Storage types: the high nibble of the first byte of a header or entry.
enum StorageType : u8 {
  storageFree = 0x0,                   // free slot when the whole first byte is 0
  storageSeedling = 0x1,               // key_pointer: the one data block
  storageSapling = 0x2,                // key_pointer: an index block
  storageTree = 0x3,                   // key_pointer: a master index block
  storagePascalArea = 0x4,             // key_pointer: first block of a run of blocks_used blocks
  storageExtended = 0x5,               // key_pointer: an extended key block (data and resource forks)
  storageSubdirectory = 0xD,           // key_pointer: the subdirectory's key block
  storageSubdirectoryHeader = 0xE,     // slot 0 of a subdirectory's key block
  storageVolumeDirectoryHeader = 0xF,  // slot 0 of block 2
};

// Access byte bits.
inline constexpr u8 accessDestroy = 0x80;
inline constexpr u8 accessRename = 0x40;
inline constexpr u8 accessBackup = 0x20;  // set when a file's contents are replaced
inline constexpr u8 accessWrite = 0x02;   // clear: the file is locked
inline constexpr u8 accessRead = 0x01;
inline constexpr u8 headerAccess = 0xC3;    // directory headers
inline constexpr u8 newEntryAccess = 0xE3;  // new file and subdirectory entries

inline constexpr u8 subdirectoryHeaderMarker = 0x75;  // header byte $10 of a subdirectory
inline constexpr u8 subdirectoryFileType = 0x0F;      // file_type of a subdirectory entry

// Field offsets in a directory header (slot 0 of a directory's key block).
namespace header {
inline constexpr u32 storageAndNameLength = 0x00;
inline constexpr u32 name = 0x01;      // 15 bytes, zero-filled
inline constexpr u32 reserved = 0x10;  // 8 bytes; $75 then zeros in a subdirectory
inline constexpr u32 creation = 0x18;  // date word, then time word
inline constexpr u32 version = 0x1C;
inline constexpr u32 minVersion = 0x1D;
inline constexpr u32 access = 0x1E;
inline constexpr u32 entryLength = 0x1F;        // must be $27
inline constexpr u32 entriesPerBlock = 0x20;    // must be $0D
inline constexpr u32 fileCount = 0x21;          // in-use entries of the directory
inline constexpr u32 bitMapPointer = 0x23;      // volume directory: first bit-map block
inline constexpr u32 totalBlocks = 0x25;        // volume directory: the volume's size in blocks
inline constexpr u32 parentPointer = 0x23;      // subdirectory: block holding its entry
inline constexpr u32 parentEntryNumber = 0x25;  // subdirectory: that entry's slot + 1
inline constexpr u32 parentEntryLength = 0x26;  // subdirectory: $27
}  // namespace header

// Field offsets in a file or subdirectory entry.
namespace entry {
inline constexpr u32 storageAndNameLength = 0x00;
inline constexpr u32 name = 0x01;  // 15 bytes, zero-filled
inline constexpr u32 fileType = 0x10;
inline constexpr u32 keyPointer = 0x11;
inline constexpr u32 blocksUsed = 0x13;
inline constexpr u32 eof = 0x15;       // 24-bit file length in bytes
inline constexpr u32 creation = 0x18;  // date word, then time word
inline constexpr u32 version = 0x1C;
inline constexpr u32 minVersion = 0x1D;
inline constexpr u32 access = 0x1E;
inline constexpr u32 auxType = 0x1F;
inline constexpr u32 lastMod = 0x21;        // date word, then time word
inline constexpr u32 headerPointer = 0x25;  // key block of the directory holding the entry
}  // namespace entry

// Mini-entry of each fork in an extended key block.
namespace miniEntry {
inline constexpr u32 storageType = 0x00;  // a whole byte: 1, 2 or 3
inline constexpr u32 keyBlock = 0x01;
}  // namespace miniEntry

// Blocks of bit map for a volume of `totalBlocks` blocks.
constexpr u32 bitMapBlockCount(u32 totalBlocks) {
  return static_cast<u32>((u64{totalBlocks} + blocksPerBitMapBlock - 1) / blocksPerBitMapBlock);
}

constexpr size_t blockOffset(u32 block) { return size_t{block} * blockSize; }
constexpr size_t slotOffset(u32 block, u32 slot) {
  return blockOffset(block) + firstSlotOffset + size_t{slot} * entryLength;
}

constexpr u8 storageTypeOf(u8 firstByte) { return static_cast<u8>(firstByte >> 4); }
constexpr u32 nameLengthOf(u8 firstByte) { return firstByte & 0x0Fu; }

// The name_length characters of a header or entry, as stored.
inline std::string slotName(const u8* slot) {
  return std::string(reinterpret_cast<const char*>(slot + 1), nameLengthOf(slot[0]));
}

inline u32 readU24LE(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16; }
inline void writeU24LE(u8* p, u32 value) {
  p[0] = static_cast<u8>(value);
  p[1] = static_cast<u8>(value >> 8);
  p[2] = static_cast<u8>(value >> 16);
}

// Pointer i of an index or master index block: byte i low, byte 256 + i high.
// A pointer of 0 is a hole: 512 zero bytes (256 such blocks in a master).
inline u32 indexPointer(const u8* indexBlock, u32 i) {
  return u32{indexBlock[i]} | u32{indexBlock[pointersPerIndexBlock + i]} << 8;
}
inline void setIndexPointer(u8* indexBlock, u32 i, u32 block) {
  indexBlock[i] = static_cast<u8>(block);
  indexBlock[pointersPerIndexBlock + i] = static_cast<u8>(block >> 8);
}

// The bit map, counted from the start of its first block: block n's bit is
// in byte n / 8 under $80 >> (n % 8); 1 means free, 0 in use.
inline bool bitMapMarksFree(const u8* bitMap, u32 block) {
  return (bitMap[block / 8] & (0x80u >> (block % 8))) != 0;
}
inline void setBitMapFree(u8* bitMap, u32 block, bool free) {
  const u8 mask = static_cast<u8>(0x80u >> (block % 8));
  if (free) {
    bitMap[block / 8] |= mask;
  } else {
    bitMap[block / 8] &= static_cast<u8>(~mask);
  }
}

// Names are compared without regard to ASCII letter case.
inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace prodos

// The 256 bytes the conversion puts at the start of block 0 of a 280-block
// volume. The 5.25-inch boot ROM loads them at $0800 and runs them from
// $0801: they stop the drive, reset the Monitor's text screen and print
// "NOT A STARTUP DISK" (bit 7 set on each character), then enter the
// Monitor's command loop at $FF69.
std::vector<u8> noStartupBootCode();
