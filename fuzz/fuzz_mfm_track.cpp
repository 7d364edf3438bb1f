// The MFM track walk of captured 1.44 MB disks. The input's first three
// bytes pick a cylinder, a side and a sector; the rest is the track's bit
// cells (each byte eight cells, most significant first), decoded into the
// blocks of that track side, searched for the sector, and mounted as the
// track of a captured disk into which the sector is written.
//
// Beyond not crashing: the walk stores only into the blocks of its track
// side and finds the sector only inside the track; a write that reports
// success reads back as written, and one that fails leaves the disk clean.

#include "FuzzSupport.h"
#include "storage35/Disk35Image.h"
#include "storage35/MfmTrack.h"

using qelp::Disk35Image;

namespace {

// The flux of bit cells eight ticks long: a transition where a cell holds one.
void transitionsOfCells(const std::vector<u8>& cells, std::vector<u32>& flux) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (cells[i]) flux.push_back(static_cast<u32>(i * 8));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz::Input input(data, size);
  const int cylinder = input.byte() % 80;
  const int side = input.byte() & 1;
  const int sector = input.byte() % 18 + 1;
  const std::vector<u8> cells = fuzz::bitCellsOf(input.rest());

  // Decoded into a track side's blocks between two guard blocks.
  std::vector<u8> blocks(20 * 512, 0xA5);
  qelp::decodeMfmTrack(cells, cylinder, side, blocks, 1);
  for (size_t i = 0; i < 512; ++i) {
    FUZZ_CHECK(blocks[i] == 0xA5 && blocks[19 * 512 + i] == 0xA5, "only the track's own blocks are stored");
  }
  std::vector<u64> positions;
  qelp::findMfmSector(cells, cylinder, side, sector, positions, cells.size());
  for (const u64 p : positions) FUZZ_CHECK(p < cells.size(), "a field lies on the track");

  if (cells.empty()) return 0;
  Disk35Image::LoadedDisk loaded;
  loaded.formatCode = Disk35Image::formatMfm;
  static std::vector<u8> blockBuffer;  // kept between runs: a fresh 1.4 MB each time costs more than the run
  loaded.blocks = std::move(blockBuffer);
  loaded.blocks.assign(Disk35Image::mfmBlocks * 512, 0);
  loaded.ticksPerCell = 8;
  loaded.bitstream = std::make_shared<qelp::Disk35Bitstream>();
  loaded.trackCells = std::make_shared<Disk35Image::TrackCells>();
  const size_t slot = static_cast<size_t>(cylinder * 2 + side);
  transitionsOfCells(cells, loaded.bitstream->flux[slot]);
  loaded.bitstream->revolutionTicks[slot] = static_cast<u32>(cells.size() * 8);
  (*loaded.trackCells)[slot] = cells;
  loaded.needsDecode[slot] = true;
  Disk35Image disk;
  disk.autosaveEnabled = true;
  FUZZ_CHECK(disk.mount(std::move(loaded)), "a captured MFM disk mounts");
  std::array<u8, 512> written{};
  const u64 hash = fuzz::hashOf(data, size);
  for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<u8>(hash >> (i % 57));
  const unsigned block = static_cast<unsigned>(slot * 18 + static_cast<size_t>(sector) - 1);
  if (disk.writeBlock(block, written.data())) {
    std::array<u8, 512> read{};
    FUZZ_CHECK(disk.readBlock(block, read.data()) && read == written, "a written sector reads back");
  } else {
    FUZZ_CHECK(!disk.dirty, "a refused write changes nothing");
  }
  blockBuffer = std::move(disk.blocks);
  return 0;
}
