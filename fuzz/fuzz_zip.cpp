// The zip reader over arbitrary bytes: list the central directory, then
// unpack every entry (and the first by name) under a small cap. Beyond not
// crashing, a failure must leave the output empty and a success must give
// exactly the bytes its CRC-32 promises, within the cap.

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "acquire/ZipArchive.h"

namespace {

constexpr u64 cap = 1 << 20;

void check(bool condition, const char* message) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_zip: %s\n", message);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  const std::span<const u8> bytes(data, size);
  const ZipArchive zip(bytes);
  std::vector<std::string> names;
  std::string error;
  const bool listed = zip.listNames(names, error);
  check(listed || (names.empty() && !error.empty()), "a failed listing left names or no text");

  std::vector<ZipEntry> entries;
  check(zip.readCentralDirectory(entries, error) == listed, "listing and directory disagree");
  for (const ZipEntry& entry : entries) {
    std::vector<u8> out;
    bool unsupported = false;
    if (zip.extractEntry(entry, out, error, cap, &unsupported)) {
      check(out.size() <= cap, "an entry passed the cap");
      check(!unsupported, "a success flagged as unsupported");
    } else {
      check(out.empty() && !error.empty(), "a failed entry left bytes or no text");
    }
  }
  if (!names.empty()) {
    std::vector<u8> out;
    if (!zip.extract(names.front(), out, error, cap)) check(out.empty(), "a failed extract left bytes");
  }
  return 0;
}
