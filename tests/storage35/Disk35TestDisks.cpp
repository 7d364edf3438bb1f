/*
 * Builds the media the tests mount: block images of pattern blocks, and captures whose tracks are
 * cell vectors turned into flux lists and a capture file. patternBlock feeds patternBlocks, which
 * both plainDisk and the GCR builder use. attachCapture fills the capture parts of a disk for both
 * gcrCapture and mfmCapture. GCR captures are built once per block count and salt, then handed out
 * as deep copies. cellsOfTransitions maps transitions back to cells by rounding each one to the
 * nearest cell.
 */
#include "Disk35TestDisks.h"

#include <gtest/gtest.h>

#include "Gcr35Reference.h"

namespace qelp::test {

Block patternBlock(unsigned block, u8 salt) {
  Block b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(block * 7 + i * 13 + (i >> 8) + salt * 31);
  // The first two bytes carry the block number, low byte first, so block 300 starts 2C 01 whatever
  // the salt.
  b[0] = static_cast<u8>(block);
  b[1] = static_cast<u8>(block >> 8);
  return b;
}

std::vector<u8> patternBlocks(unsigned count, u8 salt) {
  std::vector<u8> bytes;
  bytes.reserve(count * 512ull);
  for (unsigned k = 0; k < count; ++k) {
    const Block b = patternBlock(k, salt);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  return bytes;
}

Disk35Image::LoadedDisk plainDisk(unsigned blocks, u8 salt, const std::string& path) {
  Disk35Image::LoadedDisk disk;
  disk.path = path;
  disk.blocks = patternBlocks(blocks, salt);
  return disk;
}

void attachCapture(Disk35Image::LoadedDisk& disk, const std::map<int, std::vector<u8>>& cellsBySlot,
                   u8 ticksPerCell, bool moof) {
  disk.ticksPerCell = ticksPerCell;
  disk.bitstream = std::make_shared<Disk35Bitstream>();
  disk.trackCells = std::make_shared<Disk35Image::TrackCells>();
  disk.bitstream->moofLayout = moof;
  CapturePlan plan;
  plan.moof = moof;
  plan.bitTiming = ticksPerCell;
  plan.diskType = moof ? 3 : 2;
  // A disk counts as one-sided only when its image is exactly 800 blocks of 512 bytes; any other
  // size, the 2,880-block MFM disk included, counts as two-sided.
  plan.sides = disk.blocks.size() == 800 * 512 ? 1 : 2;
  for (const auto& [slot, cells] : cellsBySlot) {
    const size_t s = static_cast<size_t>(slot);
    (*disk.trackCells)[s] = cells;
    for (size_t i = 0; i < cells.size(); ++i) {
      // Each set cell becomes a transition at the start of that cell: cells 1 0 1 at 16 ticks give
      // flux 0 and 32 and a revolution of 48.
      if (cells[i]) disk.bitstream->flux[s].push_back(static_cast<u32>(i * ticksPerCell));
    }
    disk.bitstream->revolutionTicks[s] = static_cast<u32>(cells.size() * ticksPerCell);
    disk.needsDecode[s] = true;
    // tmap maps the slot to its track's index in plan.tracks, so the slots may be sparse.
    plan.tmap[s] = static_cast<u8>(plan.tracks.size());
    plan.tracks.push_back({cells, {}});
  }
  disk.bitstream->captureBytes = buildCapture(plan);
}

namespace {

Disk35Image::LoadedDisk buildGcrCapture(unsigned blocks, u8 salt) {
  const std::vector<u8> image = patternBlocks(blocks, salt);
  Disk35Image sizing;  // the geometry of such a disk, to place each sector's block
  Disk35Image::LoadedDisk geometry;
  geometry.blocks.assign(image.size(), 0);
  EXPECT_TRUE(sizing.mount(std::move(geometry)));

  std::map<int, std::vector<u8>> cells;
  const int sides = blocks == 800 ? 1 : 2;
  for (int cylinder = 0; cylinder < 80; ++cylinder) {
    for (int side = 0; side < sides; ++side) {
      // The slot is cylinder * 2 + side, and the format byte is 0x02 for one side and 0x22 for
      // two.
      cells[cylinder * 2 + side] =
          referenceGcrTrack(cylinder, side, sides == 1 ? 0x02 : 0x22, [&](int sector) {
            return image.data() + 512ull * static_cast<unsigned>(sizing.blockIndex(
                                               static_cast<unsigned>(cylinder), side, sector));
          });
    }
  }
  Disk35Image::LoadedDisk disk;
  disk.formatCode = Disk35Image::formatGcrWoz;
  // The blocks stay zero, so their contents can come only from decoding the tracks.
  disk.blocks.assign(image.size(), 0);
  attachCapture(disk, cells, 16, false);
  return disk;
}

}  // namespace

Disk35Image::LoadedDisk gcrCapture(unsigned blocks, u8 salt, const std::string& path) {
  // Built once per kind; each caller gets copies of its own to change.
  static std::map<std::pair<unsigned, u8>, Disk35Image::LoadedDisk> built;
  auto found = built.find({blocks, salt});
  if (found == built.end())
    found = built.emplace(std::pair{blocks, salt}, buildGcrCapture(blocks, salt)).first;
  Disk35Image::LoadedDisk disk = found->second;
  disk.path = path;
  // Copying the LoadedDisk copies only the shared pointers, so both are cloned here and a caller's
  // changes never reach the cached disk.
  disk.bitstream = std::make_shared<Disk35Bitstream>(*disk.bitstream);
  disk.trackCells = std::make_shared<Disk35Image::TrackCells>(*disk.trackCells);
  return disk;
}

Disk35Image::LoadedDisk mfmCapture(const std::map<int, std::vector<u8>>& cellsBySlot,
                                   const std::string& path) {
  Disk35Image::LoadedDisk disk;
  disk.path = path;
  disk.formatCode = Disk35Image::formatMfm;
  disk.blocks.assign(2880 * 512, 0);
  attachCapture(disk, cellsBySlot, 8, true);
  return disk;
}

std::vector<u8> cellsOfTransitions(const std::vector<u32>& transitions, u32 revolution, u32 ticksPerCell) {
  // Both counts round to the nearest cell: a revolution of 100 at 10 ticks gives 10 cells, a
  // transition at 24 lands in cell 2 and one at 25 in cell 3. Transitions at or past the last cell
  // are dropped.
  std::vector<u8> cells((revolution + ticksPerCell / 2) / ticksPerCell, 0);
  for (const u32 t : transitions) {
    const size_t cell = (t + ticksPerCell / 2) / ticksPerCell;
    if (cell < cells.size()) cells[cell] = 1;
  }
  return cells;
}

}  // namespace qelp::test
