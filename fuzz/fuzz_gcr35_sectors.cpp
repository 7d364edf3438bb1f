// The 3.5-inch GCR decoder: the input after its first byte is decoded as a
// ring of disk bytes, and again as bit cells (each byte eight cells, most
// significant first) framed by packCells. The first byte picks the track
// filter (1-80 one track, else all).
//
// Beyond not crashing: every sector delivered has a track, side and sector
// number inside the geometry (and the filter's track), the count returned
// is the number delivered, and framed bytes all have their top bit set and
// are no more than the cells allow.

#include "FuzzSupport.h"
#include "storage35/Disk35Image.h"
#include "storage35/Gcr35Codec.h"

using qelp::Gcr35Codec;

namespace {

void decodeChecked(std::span<const u8> bytes, int filter) {
  int delivered = 0;
  const int count =
      Gcr35Codec::decodeSectors(bytes, filter, [&](int track, int side, int sector, const u8* data) {
        ++delivered;
        FUZZ_CHECK(data != nullptr, "a sector comes with its data");
        FUZZ_CHECK(track >= 0 && track < 80 && (filter < 0 || track == filter), "the track is one asked for");
        FUZZ_CHECK(side == 0 || side == 1, "a side is 0 or 1");
        FUZZ_CHECK(sector >= 0 && sector < qelp::zoneSectorsPerTrack(static_cast<unsigned>(track)),
                   "the sector lies in its zone");
      });
  FUZZ_CHECK(count == delivered, "the count is what was delivered");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz::Input input(data, size);
  const u8 choice = input.byte();
  const int filter = choice >= 1 && choice <= 80 ? choice - 1 : -1;
  const std::span<const u8> rest = input.rest();
  decodeChecked(rest, filter);

  const std::vector<u8> cells = fuzz::bitCellsOf(rest);
  const std::vector<u8> framed = Gcr35Codec::packCells(cells);
  FUZZ_CHECK(framed.size() <= cells.size() / 8 + 1, "no more bytes than the cells hold");
  for (const u8 b : framed) FUZZ_CHECK(b & 0x80, "a framed byte has its top bit set");
  decodeChecked(framed, filter);
  return 0;
}
