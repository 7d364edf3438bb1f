// The ShrinkIt (NuFX) reader over arbitrary bytes, with the conversion's
// expansion limit. Beyond not crashing: a failure says why in one of the
// reader's forms; a success stays within the limit, and the same archive
// read with a limit one byte below what it decoded fails on the limit.
// The LZW decoder is also run straight on the input as one thread.

#include <span>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "acquire/ForeignImageConverter.h"
#include "acquire/NufxArchive.h"

namespace {

// What the reader counts against the limit: every data thread it decoded.
u64 decodedBytes(const std::vector<NufxEntry>& records) {
  u64 total = 0;
  for (const NufxEntry& record : records) total += record.data.size() + record.resourceFork.size();
  return total;
}

bool isReaderMessage(const std::string& error) {
  return error == "not a ShrinkIt (NuFX) archive" || error == "the archive expands past the size limit" ||
         (error.starts_with("record ") && error.find(": ") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  const std::span<const u8> bytes(data, size);
  std::vector<NufxEntry> records;
  std::string error;
  const u64 limit = ForeignImageConverter::nufxExpansionLimit;
  if (!NufxArchive::read(bytes, records, error, limit)) {
    FUZZ_CHECK(isReaderMessage(error), "a refusal is one of the reader's messages");
  } else {
    const u64 decoded = decodedBytes(records);
    FUZZ_CHECK(decoded <= limit, "a read archive stays within its limit");
    // A later thread of the same fork replaces an earlier one, so what is
    // kept can be less than what was counted; the limit is never above it.
    if (decoded > 0) {
      std::vector<NufxEntry> again;
      FUZZ_CHECK(!NufxArchive::read(bytes, again, error, decoded - 1), "a lower limit stops the archive");
      FUZZ_CHECK(error == "the archive expands past the size limit", "the limit gives its own message");
    }
  }

  // The input as one LZW thread: the first byte picks LZW/1 or LZW/2 and
  // strictness, the second the expected length in 64-byte steps.
  fuzz::Input input(data, size);
  const u8 mode = input.byte();
  const u64 expected = u64{input.byte()} * 64 + (mode >> 2);
  const std::span<const u8> thread = input.rest();
  std::vector<u8> output;
  if (NufxArchive::decodeLzwThread((mode & 1) ? 3 : 2, thread.data(), thread.size(), expected,
                                   (mode & 2) != 0, output, error)) {
    FUZZ_CHECK(output.size() == expected, "a decoded thread has exactly its length");
  } else {
    FUZZ_CHECK(!error.empty(), "a refused thread says why");
  }
  return 0;
}
