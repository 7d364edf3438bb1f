#include "acquire/RawInflate.h"

#include <zlib.h>

#include <limits>

namespace {

// Raw deflate: a negative window size tells zlib there is no wrapper.
constexpr int rawDeflateWindowBits = -15;

// One inflate stream, ended however the call leaves.
class InflateStream {
 public:
  InflateStream() { ready = inflateInit2(&stream, rawDeflateWindowBits) == Z_OK; }
  ~InflateStream() {
    if (ready) inflateEnd(&stream);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  z_stream stream{};
  bool ready = false;
};

}  // namespace

bool inflateRawExactly(std::span<const u8> packed, u64 expectedSize, std::vector<u8>& out) {
  out.clear();
  constexpr u64 largestBuffer = std::numeric_limits<uInt>::max();
  if (expectedSize >= largestBuffer || packed.size() > largestBuffer) return false;
  std::vector<u8> buffer(expectedSize + 1);
  InflateStream inflater;
  if (!inflater.ready) return false;
  z_stream& s = inflater.stream;
  s.next_in = const_cast<Bytef*>(packed.data());  // zlib never writes through it
  s.avail_in = static_cast<uInt>(packed.size());
  s.next_out = buffer.data();
  s.avail_out = static_cast<uInt>(buffer.size());
  // Z_STREAM_END only comes after the final block; running out of input or
  // of the spare byte first gives another status.
  if (inflate(&s, Z_FINISH) != Z_STREAM_END || s.total_out != expectedSize) return false;
  buffer.resize(expectedSize);
  out = std::move(buffer);
  return true;
}
