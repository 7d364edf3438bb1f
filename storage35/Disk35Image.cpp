// Disk35Image: mounting, ejecting, the block geometry and block access.

#include "storage35/Disk35Image.h"

#include <algorithm>
#include <cstring>

#include "core/ActivityCounters.h"
#include "media/MediaWriteDefault.h"
#include "storage35/Gcr35Codec.h"

namespace qelp {

namespace {

constexpr int firstZoneSectors = 12;
constexpr int cylindersPerZone = 16;

}  // namespace

// Each 16-cylinder zone has one sector fewer than the one before: cylinder 40 gives 12 - 40/16 =
// 10, and cylinder 79 gives 12 - 4 = 8.
int zoneSectorsPerTrack(unsigned cylinder) {
  if (cylinder >= static_cast<unsigned>(Disk35Image::cylinderCount)) return 0;
  return firstZoneSectors - static_cast<int>(cylinder / cylindersPerZone);
}

// Only construction sets autosaveEnabled, since eject leaves it alone.
Disk35Image::Disk35Image() : autosaveEnabled(mediaWriteBackDefault()) {}

bool Disk35Image::mount(LoadedDisk disk) {
  const size_t size = disk.blocks.size();
  // Every check comes before eject, so a refused disk leaves the mounted medium as it was.
  if (size == 0 || size % blockBytes != 0) return false;
  const u64 count = size / blockBytes;
  const bool capture = isGcrCapture(disk.formatCode) || disk.formatCode == formatMfm;
  if (!capture && disk.formatCode != formatPlainBlocks) return false;
  if (disk.formatCode == formatMfm && count != mfmBlocks) return false;
  if (isGcrCapture(disk.formatCode) && count != singleSidedBlocks && count != doubleSidedBlocks) return false;
  // A capture must bring its bitstream, cells and bit time all together, and a block image none of
  // them.
  const bool hasCapture = disk.bitstream || disk.trackCells || disk.ticksPerCell != 0;
  if (capture != hasCapture) return false;
  if (capture && (!disk.bitstream || !disk.trackCells || disk.ticksPerCell == 0)) return false;
  // A block image may mark no slot for decoding, because readBlock decodes only when a bitstream
  // exists.
  if (!capture &&
      std::find(disk.needsDecode.begin(), disk.needsDecode.end(), true) != disk.needsDecode.end()) {
    return false;
  }

  // Eject resets the locks, save tracker and mediumId before the new disk's fields are moved in.
  eject();
  mounted = true;
  path = std::move(disk.path);
  blocks = std::move(disk.blocks);
  formatCode = disk.formatCode;
  headerBytes = std::move(disk.headerBytes);
  trailerBytes = std::move(disk.trailerBytes);
  mountIdentity = disk.mountIdentity;
  bitstream = std::move(disk.bitstream);
  trackCells = std::move(disk.trackCells);
  ticksPerCell = disk.ticksPerCell;
  needsDecode = disk.needsDecode;
  return true;
}

void Disk35Image::eject() {
  mounted = false;
  dirty = false;
  sessionOnly = false;
  writeProtected = false;
  readOnlyFile = false;
  writeBlocked = false;
  formatCode = formatPlainBlocks;
  blocks.clear();
  trackCells.reset();
  bitstream.reset();
  needsDecode.fill(false);
  ticksPerCell = 0;
  headerBytes.clear();
  trailerBytes.clear();
  path.clear();
  tracker.reset();
  mountIdentity = FileIdentity{};
  mediumId = 0;
}

int Disk35Image::blockIndex(unsigned cylinder, int side, int sector) const {
  if (cylinder >= static_cast<unsigned>(cylinderCount) || side < 0 || side >= sides() || sector < 0)
    return -1;
  const unsigned n = blockCount();
  // The MFM layout is chosen by block count, not by formatCode. For example, cylinder 1, side 1,
  // sector 3 gives 3 + 18 + 36 = 57.
  if (n == mfmBlocks) {
    if (sector >= mfmSectorsPerTrack) return -1;
    return sector + side * mfmSectorsPerTrack + static_cast<int>(cylinder) * 2 * mfmSectorsPerTrack;
  }
  const int zone = zoneSectorsPerTrack(cylinder);
  if (sector >= zone) return -1;
  const int sidesBefore = n == singleSidedBlocks ? 1 : 2;
  int first = 0;
  // Sums all sectors of the earlier cylinders. Double-sided cylinder 16 starts at 16 × 2 × 12 =
  // 384, and single-sided at 192.
  for (unsigned c = 0; c < cylinder; ++c) first += sidesBefore * zoneSectorsPerTrack(c);
  return first + side * zone + sector;
}

int Disk35Image::slotOfBlock(unsigned block) const {
  // Slot s holds MFM blocks 18s to 18s + 17.
  if (formatCode == formatMfm) return static_cast<int>(block / mfmSectorsPerTrack);
  const int sidesPerCylinder = blockCount() == singleSidedBlocks ? 1 : 2;
  for (unsigned cylinder = 0; cylinder < static_cast<unsigned>(cylinderCount); ++cylinder) {
    const int first = blockIndex(cylinder, 0, 0);
    const int zone = zoneSectorsPerTrack(cylinder);
    if (first < 0 || static_cast<unsigned>(first) > block) continue;
    // Block 400 on a double-sided disk falls in cylinder 16, which starts at 384 with 11 sectors a
    // side. It gives slot 32 + 16/11 = 33. Single-sided offsets stay below one zone, so they
    // always map to side 0.
    if (block < static_cast<unsigned>(first + sidesPerCylinder * zone)) {
      return static_cast<int>(cylinder) * 2 + static_cast<int>(block - static_cast<unsigned>(first)) / zone;
    }
  }
  return -1;
}

bool Disk35Image::readBlock(unsigned block, u8* out) {
  if (!mounted || block >= blockCount() || out == nullptr) return false;
  if (bitstream) {
    const int slot = slotOfBlock(block);
    // Decoding first fills the block from the captured cells when the slot is marked. A block with
    // no slot is copied as it stands.
    if (slot >= 0) decodeTrack(slot);
  }
  std::memcpy(out, blocks.data() + static_cast<size_t>(block) * blockBytes, blockBytes);
  return true;
}

bool Disk35Image::writeBlock(unsigned block, const u8* data) {
  if (!mounted || block >= blockCount() || data == nullptr) return false;
  // These are the same conditions that isWriteProtected reports to the guest.
  if (writeProtected || writeBlocked || readOnlyFile || !autosaveEnabled) return false;
  if (isGcrCapture(formatCode)) return false;
  if (formatCode == formatMfm) return writeMfmBlock(block, data);
  std::memcpy(blocks.data() + static_cast<size_t>(block) * blockBytes, data, blockBytes);
  noteChange();
  return true;
}

bool Disk35Image::isWriteProtected() const {
  return writeProtected || writeBlocked || readOnlyFile || !autosaveEnabled;
}

void Disk35Image::noteChange() {
  // The generation and counter rise on every change, even when the medium is already dirty.
  ++tracker.dirtyGeneration;
  dirty = true;
  ++irreversibleEffectCounter;
}

void Disk35Image::encodeTrack(unsigned track, unsigned side, std::vector<u8>& cells) {
  if (side >= static_cast<unsigned>(sides())) {
    cells.clear();
    return;
  }
  // The codec gets a different format byte for single-sided and double-sided disks.
  const u8 format = blockCount() == singleSidedBlocks ? 0x02 : 0x22;
  Gcr35Codec::encodeTrack(
      track, side, format,
      [&](int sector, u8* out) {
        const int block = blockIndex(track, static_cast<int>(side), sector);
        // Sectors are read through readBlock, so captured tracks are decoded first. A sector
        // outside the geometry or a failed read returns false to the codec.
        return block >= 0 && readBlock(static_cast<unsigned>(block), out);
      },
      cells);
}

}  // namespace qelp
