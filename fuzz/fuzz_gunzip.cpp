// gunzip over arbitrary bytes under a small cap. Beyond not crashing, a
// failure must leave the output empty, and a success must stay within the
// cap and end with the last member, whose bytes match the last trailer's
// size and CRC-32.

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "acquire/ZipArchive.h"
#include "core/ByteStream.h"

namespace {

constexpr u64 cap = 1 << 20;

void check(bool condition, const char* message) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_gunzip: %s\n", message);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  std::vector<u8> out;
  std::string error;
  std::string name;
  if (gunzip(std::span<const u8>(data, size), out, error, cap, &name)) {
    check(size >= 18, "a success from fewer bytes than a gzip frame");
    check(out.size() <= cap, "more bytes than the cap");
    const u64 lastMember = readU32LE(data + size - 4);
    check(lastMember <= out.size(), "the output is shorter than the last ISIZE");
    check(archiveCrc32(std::span<const u8>(out).last(lastMember)) == readU32LE(data + size - 8),
          "the last member fails the trailer's CRC");
  } else {
    check(out.empty() && !error.empty(), "a failure left bytes or no text");
  }
  return 0;
}
