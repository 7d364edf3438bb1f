// The Disk II card's state record and the image's track-state records, as a
// restore meets them: the input is loaded into a card whose drive 1 holds a
// writable disk that lives for this run only (so nothing is ever saved), the
// card then runs a few thousand cycles of guest accesses (seek, read, sense,
// write, drive switch, motor off) and saves its state again; the same input
// is also applied to an image as a track write state and a nibble snapshot,
// followed by a write merged through that state.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "disk2/DiskIICard.h"
#include "media/DiskImage.h"

namespace {

// The path the seed records were taken with; never opened, the disk is made in memory.
constexpr const char* diskPath = "fuzz-disk2-state.dsk";

// The nibble tracks of a 16-sector DOS-order disk, encoded once.
const std::vector<u8>& diskNibbles() {
  static const std::vector<u8> nibbles = [] {
    std::vector<u8> sectors(143360);
    for (size_t i = 0; i < sectors.size(); ++i) sectors[i] = static_cast<u8>(i * 7 + i / 4096);
    DiskImage encoded;
    if (!loadSectorImageFromBuffer(encoded, sectors.data(), sectors.size(), 0, 254, diskPath)) return sectors;
    return encoded.nibbleTracks;
  }();
  return nibbles;
}

bool mountSessionDisk(DiskImage& disk) {
  const std::vector<u8>& nibbles = diskNibbles();
  if (!loadNibFromBuffer(disk, nibbles.data(), nibbles.size(), DiskImage::nibblesPerTrack, diskPath))
    return false;
  disk.sessionOnly = true;
  disk.writeBackEnabled = true;
  return true;
}

void access(DiskIICard& card, u8 reg, int cycles) {
  (void)card.ioRead(reg);
  card.tick(cycles);
}

// What a guest does with the card, about 6,000 cycles of it.
void runGuestAccesses(DiskIICard& card) {
  access(card, 10, 4);                                       // drive 1
  access(card, 9, 4);                                        // motor on
  for (int i = 0; i < 20; ++i) access(card, 12, 4);          // in whatever mode the record left
  access(card, 14, 4);                                       // read mode
  for (const u8 reg : {1, 3, 2, 0}) access(card, reg, 600);  // a quarter track out and back
  for (int i = 0; i < 400; ++i) access(card, 12, 4);         // read
  access(card, 13, 4);                                       // sense write protection
  access(card, 14, 4);
  card.ioWrite(15, 0xFF);  // write mode, load the latch
  card.tick(4);
  for (int i = 0; i < 10; ++i) {
    card.ioWrite(13, static_cast<u8>(0x96 + i));
    card.tick(32);
  }
  access(card, 14, 4);  // back to reading
  access(card, 12, 4);
  access(card, 11, 4);  // drive 2, empty
  for (int i = 0; i < 50; ++i) access(card, 12, 4);
  access(card, 10, 4);
  access(card, 8, 4);  // motor off, running out its delay
  for (int i = 0; i < 100; ++i) access(card, 12, 16);
}

void fuzzCard(const u8* data, size_t size) {
  DiskIICard card(6);
  if (!mountSessionDisk(card.drives[0])) return;
  (void)card.chooseDataPath(false);
  card.loadState(data, size);
  runGuestAccesses(card);
  std::vector<u8> saved;
  card.saveState(saved);
  card.loadState(saved.data(), saved.size());
}

void fuzzImage(const u8* data, size_t size) {
  DiskImage image;
  if (!mountSessionDisk(image)) return;
  if (image.loadTrackState(data, size)) {
    // A write that continues where track 0's loaded state says the last one ended.
    const i64 lastEnd = image.nibbleWriteState[0].lastEndTick;
    const i64 start = lastEnd >= 0 ? lastEnd : 1000;
    i64 times[16];
    for (int i = 0; i < 16; ++i) times[i] = start + 8 * (2 * i + 1);
    image.mergeWriteFlux(0, start, start + 300, 16, times, 0);
  }
  image.restoreNibbleSnapshot(data, size);
  (void)image.nibbleAt(0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzCard(data, size);
  fuzzImage(data, size);
  return 0;
}
