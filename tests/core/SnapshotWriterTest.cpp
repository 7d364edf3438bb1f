// The snapshot stream's byte layout: header, chunk tags and lengths, lengths
// patched in place, and the vector stream buffer beneath it.

#include <gtest/gtest.h>

#include <ostream>

#include "core/ByteStream.h"
#include "core/SnapshotWriter.h"

namespace {

// Widens each int literal to a u8 so expected byte vectors can mix character and numeric literals;
// a value above 255 would be cut to its low byte by the cast.
std::vector<u8> bytes(std::initializer_list<int> values) {
  std::vector<u8> out;
  for (int v : values) out.push_back(static_cast<u8>(v));
  return out;
}

TEST(SnapshotWriter, EmptyStreamIsTheSixteenByteHeader) {
  // The three bytes are already in place so the check below shows the writer replaces what the
  // vector held instead of appending to it.
  std::vector<u8> out{1, 2, 3};  // emptied by the writer
  {
    SnapshotWriter writer(&out, 0xA1B2C3D4);
    EXPECT_TRUE(writer.finish());
  }
  // After the eight magic characters come two little-endian 32-bit words: 2, then the
  // constructor's value, so 0xA1B2C3D4 lands as D4 C3 B2 A1.
  EXPECT_EQ(out, bytes({'Q', 'E', 'L', 'P', 'S', 'N', 'A', 'P', 2, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1}));
}

TEST(SnapshotWriter, ChunksCarryPaddedTagsAndTheirPayloadLength) {
  std::vector<u8> out;
  {
    // The braces end the writer's lifetime before out is read, and this test never calls finish().
    SnapshotWriter writer(&out, 0);
    writer.writeChunk("EMPTY", nullptr, 0);
    // beginChunk writes the tag and a length field, and endChunk patches that length in place from
    // the mark. Here the payload is 2 + 1 + 8 = 11 bytes, and the expected 11, 0, 0, 0 below shows
    // it.
    const auto mark = writer.beginChunk("CPU");
    writer.writeU16(0x1234);
    writer.writeU8(0x56);
    writer.writeU64(0x0102030405060708ull);
    writer.endChunk(mark);
    const u8 payload[] = {9, 8, 7};
    // A tag takes exactly eight bytes. "LONGERTAGNAME" is cut to "LONGERTA", and "CPU" or "EMPTY"
    // is padded with zeros.
    writer.writeChunk("LONGERTAGNAME", payload, sizeof payload);
  }
  // The sixteen header bytes are split off so that only the chunk bytes are compared.
  const std::vector<u8> header(out.begin(), out.begin() + 16);
  const std::vector<u8> chunks(out.begin() + 16, out.end());
  EXPECT_EQ(chunks, bytes({'E',  'M',  'P',  'T', 'Y', 0,   0,   0,   0,  0, 0, 0,  // a 12-byte empty chunk
                           'C',  'P',  'U',  0,   0,   0,   0,   0,   11, 0, 0, 0,  // tag, length 11
                           0x34, 0x12, 0x56, 8,   7,   6,   5,   4,   3,  2, 1,     // LE payload
                           'L',  'O',  'N',  'G', 'E', 'R', 'T', 'A', 3,  0, 0, 0, 9, 8, 7}));
}

TEST(VectorOutBuf, SeeksOverwriteInsideAndZeroFillPastTheEnd) {
  std::vector<u8> target;
  qelp::VectorOutBuf buffer(&target);
  std::ostream stream(&buffer);
  stream.write("abcdef", 6);
  // Seeking inside the written data and putting a byte overwrites it in place, and the vector's
  // size does not change.
  stream.seekp(2);
  stream.put('X');
  EXPECT_EQ(target, bytes({'a', 'b', 'X', 'd', 'e', 'f'}));
  // Seeking two bytes past the end and writing fills the gap with zeros, so the size grows from 6
  // to 9.
  stream.seekp(8);
  stream.put('Z');
  EXPECT_EQ(target, bytes({'a', 'b', 'X', 'd', 'e', 'f', 0, 0, 'Z'}));
  EXPECT_EQ(stream.tellp(), std::streampos(9));
  stream.seekp(-20, std::ios_base::cur);
  EXPECT_TRUE(stream.fail()) << "a seek before the start fails";
  stream.clear();
  EXPECT_EQ(stream.tellp(), std::streampos(9)) << "and leaves the cursor";
}

TEST(ByteReader, AReadPastTheEndGivesZeroAndStaysFailed) {
  const u8 data[] = {1, 0, 0, 0, 5, 6, 7};
  // Seven bytes: the first readU32 takes four, and the second finds only three.
  ByteReader reader(data, sizeof data);
  EXPECT_EQ(reader.readU32(), 1u);
  EXPECT_EQ(reader.readU32(), 0u) << "three bytes left";
  EXPECT_FALSE(reader.ok);
  EXPECT_EQ(reader.readU8(), 0u) << "a byte remains, but the reader stays failed";
}

}  // namespace
