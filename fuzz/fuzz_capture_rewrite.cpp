// Captured bitstreams rewritten for a save: the input is the capture file
// (WOZ 2, or MOOF when it starts so), with a few of its track slots changed
// to flux picked from a hash of the input (a mapped slot or any slot, a
// handful of transitions, a revolution of up to 2^20 ticks).
//
// Beyond not crashing: the rewrite fails exactly when the layout check
// does, with the same message, or with one of the two messages of its own;
// a failure leaves no output. A rewritten file fills whole 512-byte blocks,
// stays within 16 MiB, carries its CRC-32, ends with its 512-byte FLUX
// chunk, names the changed slots' new flux tracks, and can itself be
// rewritten again.

#include <cstring>

#include "FuzzSupport.h"
#include "core/Crc32.h"
#include "storage35/Disk35Bitstream.h"

using qelp::Disk35Bitstream;

namespace {

void changeSlots(Disk35Bitstream& bitstream, const Disk35Bitstream::CaptureLayout& layout, u64 hash) {
  const int count = 1 + static_cast<int>(hash % 3);
  for (int k = 0; k < count; ++k) {
    hash = hash * 0x9E3779B97F4A7C15ull + 1;
    size_t slot = (hash >> 8) % Disk35Bitstream::slotCount;
    if ((hash & 3) != 0) {
      for (size_t s = 0; s < Disk35Bitstream::slotCount; ++s) {
        if (layout.tmap[(slot + s) % Disk35Bitstream::slotCount] != 0xFF) {
          slot = (slot + s) % Disk35Bitstream::slotCount;
          break;
        }
      }
    }
    const u32 revolution = static_cast<u32>((hash >> 20) % (1u << 20)) + 1;
    std::vector<u32>& flux = bitstream.flux[slot];
    flux.clear();
    for (u32 t = static_cast<u32>(hash >> 44) % 300; t < revolution && flux.size() < 12;
         t += 1 + (hash >> 40) % 5000) {
      flux.push_back(t);
    }
    bitstream.revolutionTicks[slot] = revolution;
    bitstream.changed[slot] = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  Disk35Bitstream bitstream;
  bitstream.captureBytes.assign(data, data + size);
  bitstream.moofLayout = size >= 4 && std::memcmp(data, "MOOF", 4) == 0;
  Disk35Bitstream::CaptureLayout layout;
  const std::optional<std::string> problem = bitstream.checkCaptureLayout(layout);
  changeSlots(bitstream, layout, fuzz::hashOf(data, size));

  std::vector<u8> out = {1};
  std::string error;
  if (!bitstream.rewriteCapture(out, error)) {
    FUZZ_CHECK(out.empty(), "a refused rewrite gives no file");
    FUZZ_CHECK(problem ? error == *problem
                       : error == "No free capture track descriptor." ||
                             error == "Capture rewrite exceeds the 16 MiB limit.",
               "a refusal is the layout's reason or one of the rewrite's own");
    return 0;
  }
  FUZZ_CHECK(!problem, "a layout that cannot be rewritten is refused");
  FUZZ_CHECK(out.size() % 512 == 0 && out.size() <= Disk35Bitstream::largestRewriteBytes,
             "the file fills whole blocks within 16 MiB");
  const u32 crc = static_cast<u32>(out[8] | out[9] << 8 | out[10] << 16 | static_cast<u32>(out[11]) << 24);
  FUZZ_CHECK(crc == crc32(out.data() + 12, out.size() - 12), "the CRC-32 is right");
  FUZZ_CHECK(std::memcmp(out.data() + out.size() - 512, "FLUX", 4) == 0, "the FLUX chunk comes last");

  Disk35Bitstream again = bitstream;
  again.captureBytes = out;
  Disk35Bitstream::CaptureLayout rewritten;
  FUZZ_CHECK(!again.checkCaptureLayout(rewritten), "the rewritten file can be rewritten");
  for (size_t slot = 0; slot < Disk35Bitstream::slotCount; ++slot) {
    if (!bitstream.changed[slot]) continue;
    FUZZ_CHECK(rewritten.fluxMap[slot] < Disk35Bitstream::slotCount && rewritten.tmap[slot] == 0xFF,
               "a changed slot names its flux track only");
  }
  std::vector<u8> second;
  FUZZ_CHECK(again.rewriteCapture(second, error) || error == "Capture rewrite exceeds the 16 MiB limit.",
             "rewriting the rewritten file succeeds");
  return 0;
}
