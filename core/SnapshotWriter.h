#pragma once
// The snapshot stream: the machine's state as a header and tagged chunks,
// all little-endian, written into a byte vector in memory.
//
//   offset  size  field
//   0       8     "QELPSNAP"
//   8       4     format version, 2
//   12      4     the value given to the writer (0 for rewind points)
//   16      ...   chunks: an 8-byte tag (ASCII, zero-padded, cut to 8),
//                 a u32 payload length n, then n payload bytes
//
// A chunk's length is patched in place once its payload is written, so a
// component can stream its record without knowing its size first. Nothing
// in the system reads the stream back; the rewind history keeps the bytes.

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <vector>

#include "services/Types.h"

namespace qelp {

// A write-only stream buffer over a byte vector, with no put area, so every
// write reaches it at once. Writing inside the vector overwrites; writing at
// or past its end grows it (a gap left by a seek is zero-filled).
class VectorOutBuf final : public std::streambuf {
 public:
  explicit VectorOutBuf(std::vector<uint8_t>* target) : target(target) {}
  ~VectorOutBuf() override = default;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize n) override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

 private:
  std::vector<uint8_t>* target;  // not owned
  u64 cursor = 0;                // next byte written
};

}  // namespace qelp

// Writes one snapshot stream into a vector. Only the memory mode exists:
// the stream is complete when the writer is destroyed (or `finish` ran).
class SnapshotWriter {
 public:
  static constexpr u32 formatVersion = 2;
  static constexpr size_t tagBytes = 8;
  static constexpr size_t headerBytes = 16;
  static constexpr size_t chunkHeaderBytes = 12;  // tag and length

  // Where a chunk's length field and its payload start.
  struct ChunkMark {
    std::streampos lengthAt;
    std::streampos payloadAt;
  };

  // Empties `out` and writes the header with `value`.
  SnapshotWriter(std::vector<uint8_t>* out, u32 value);
  // Finishes (once).
  ~SnapshotWriter();
  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;

  // The tag and a length placeholder; the payload follows through the write calls.
  ChunkMark beginChunk(std::string_view tag);
  // Patches the length of the chunk begun at `mark` to what was written since.
  void endChunk(const ChunkMark& mark);
  // A whole chunk in one call.
  void writeChunk(std::string_view tag, const void* data, size_t n);
  void writeU8(u8 value);
  void writeU16(u16 value);
  void writeU64(u64 value);
  // Flushes and records whether the stream saw an error; the destructor
  // calls it too. Returns `ok`.
  bool finish();

  bool ok = false;        // the stream had no error (known after finish)
  bool finished = false;  // finish has run
  const u32 value;        // the value given to the writer

 private:
  void writeU32(u32 value);
  void writeTag(std::string_view tag);
  void writeHeader();

  qelp::VectorOutBuf buffer;  // over the caller's vector
  std::ostream stream;        // everything is written through it
};
