/*
 * Writes a snapshot into a byte vector through a std::ostream whose buffer, VectorOutBuf, has no
 * put area. Every character therefore reaches overflow or xsputn at once, and seeks just move a
 * cursor. SnapshotWriter writes the header at construction. Each chunk writes a zero length first
 * and patches it by seeking back once the payload's end is known. finish flushes the stream and
 * records whether it failed.
 */
#include "core/SnapshotWriter.h"

#include <algorithm>
#include <cstring>

namespace qelp {

VectorOutBuf::int_type VectorOutBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
  // Growing to cursor + 1 also zero-fills any gap left by a seek past the end.
  if (target->size() < cursor + 1) target->resize(cursor + 1);
  (*target)[cursor++] = static_cast<uint8_t>(traits_type::to_char_type(c));
  return c;
}

std::streamsize VectorOutBuf::xsputn(const char* data, std::streamsize n) {
  if (n <= 0) return 0;
  const u64 count = static_cast<u64>(n);
  // The vector is resized before memcpy, so the destination always exists.
  if (target->size() < cursor + count) target->resize(cursor + count);
  std::memcpy(target->data() + cursor, data, count);
  cursor += count;
  return n;
}

VectorOutBuf::pos_type VectorOutBuf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                             std::ios_base::openmode /*which*/) {
  // For beg the base stays 0; the open mode is ignored.
  i64 base = 0;
  if (direction == std::ios_base::cur) {
    base = static_cast<i64>(cursor);
  } else if (direction == std::ios_base::end) {
    base = static_cast<i64>(target->size());
  }
  const i64 result = base + static_cast<i64>(offset);
  // A negative target leaves the cursor unchanged and returns -1, which the ostream treats as a
  // failed seek.
  if (result < 0) return pos_type(off_type(-1));
  cursor = static_cast<u64>(result);
  return pos_type(off_type(result));
}

VectorOutBuf::pos_type VectorOutBuf::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

}  // namespace qelp

SnapshotWriter::SnapshotWriter(std::vector<uint8_t>* out, u32 value)
    : value(value), buffer(out), stream(&buffer) {
  // out is emptied so the header lands at offset 0, where the buffer's cursor starts.
  out->clear();
  writeHeader();
}

SnapshotWriter::~SnapshotWriter() { finish(); }

bool SnapshotWriter::finish() {
  // A repeat call returns the stored result, so the destructor does nothing after an explicit
  // finish.
  if (finished) return ok;
  finished = true;
  stream.flush();
  ok = !stream.fail();
  return ok;
}

void SnapshotWriter::writeHeader() {
  stream.write("QELPSNAP", 8);
  writeU32(formatVersion);
  writeU32(value);
}

void SnapshotWriter::writeTag(std::string_view tag) {
  char bytes[tagBytes] = {};
  // Tags longer than eight bytes are cut, and shorter ones keep the zeroes from the initialiser.
  std::memcpy(bytes, tag.data(), std::min(tag.size(), tagBytes));
  stream.write(bytes, tagBytes);
}

SnapshotWriter::ChunkMark SnapshotWriter::beginChunk(std::string_view tag) {
  writeTag(tag);
  ChunkMark mark;
  // lengthAt points at the placeholder, and payloadAt points just past its four bytes.
  mark.lengthAt = stream.tellp();
  writeU32(0);
  mark.payloadAt = stream.tellp();
  return mark;
}

void SnapshotWriter::endChunk(const ChunkMark& mark) {
  const std::streampos end = stream.tellp();
  stream.seekp(mark.lengthAt);
  // For example, ten payload bytes give end - payloadAt = 10. Seeking back to end afterwards makes
  // later writes append instead of overwriting.
  writeU32(static_cast<u32>(end - mark.payloadAt));
  stream.seekp(end);
}

void SnapshotWriter::writeChunk(std::string_view tag, const void* data, size_t n) {
  const ChunkMark mark = beginChunk(tag);
  // An empty payload writes nothing and leaves a chunk of length 0.
  if (n > 0) stream.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  endChunk(mark);
}

void SnapshotWriter::writeU8(u8 byte) { stream.put(static_cast<char>(byte)); }

void SnapshotWriter::writeU16(u16 word) {
  // Little-endian: the low byte goes first.
  const char bytes[2] = {static_cast<char>(word), static_cast<char>(word >> 8)};
  stream.write(bytes, 2);
}

void SnapshotWriter::writeU32(u32 word) {
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(word >> (8 * i));
  stream.write(bytes, 4);
}

void SnapshotWriter::writeU64(u64 word) {
  // The low 32 bits go first, keeping the whole value little-endian.
  writeU32(static_cast<u32>(word));
  writeU32(static_cast<u32>(word >> 32));
}
