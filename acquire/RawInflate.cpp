#include "acquire/RawInflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace {

// Raw deflate: a negative window size tells zlib there is no wrapper.
constexpr int rawDeflateWindowBits = -15;
constexpr size_t chunkBytes = 65'536;  // output inflated per call when the size is not known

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

InflateOutcome inflateRawMember(std::span<const u8> packed, u64 limit, std::vector<u8>& out, u64& consumed) {
  consumed = 0;
  const size_t start = out.size();
  InflateStream inflater;
  if (!inflater.ready) return InflateOutcome::damaged;
  z_stream& s = inflater.stream;
  s.next_in = const_cast<Bytef*>(packed.data());  // zlib never writes through it
  // Deflate data longer than this is far past any limit; running out of
  // input before the final block fails below.
  s.avail_in = static_cast<uInt>(std::min<u64>(packed.size(), std::numeric_limits<uInt>::max()));
  std::vector<u8> chunk(chunkBytes);
  for (;;) {
    s.next_out = chunk.data();
    s.avail_out = static_cast<uInt>(chunk.size());
    const int status = inflate(&s, Z_NO_FLUSH);
    const size_t produced = chunk.size() - s.avail_out;
    if (produced > limit - (out.size() - start)) {
      out.resize(start);
      return InflateOutcome::tooLarge;
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
    if (status == Z_STREAM_END) {
      consumed = s.total_in;
      return InflateOutcome::done;
    }
    // Z_BUF_ERROR: the input ended before the final block.
    if (status != Z_OK) {
      out.resize(start);
      return InflateOutcome::damaged;
    }
  }
}
