// gunzip over arbitrary bytes under a small cap. Beyond not crashing, a
// failure must leave the output empty, and a success must match the
// trailer's size and CRC-32.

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
    check(out.size() == readU32LE(data + size - 4), "the output is not ISIZE long");
    check(archiveCrc32(out) == readU32LE(data + size - 8), "the output fails the trailer's CRC");
  } else {
    check(out.empty() && !error.empty(), "a failure left bytes or no text");
  }
  return 0;
}
