/*
 * Builds and reads small WOZ 2 and MOOF capture files for the tests. buildCapture lays out the
 * 12-byte header, INFO, TMAP, any extra chunks, TRKS with its table and block-aligned track data,
 * trailing chunks and an optional FLUX map, then stores the CRC-32. readCapture checks magic and
 * CRC, finds chunks with findChunk and turns each mapped slot into cells and transition times in a
 * LoadedDisk. The mount helpers hand such a disk, or a plain or 2IMG block image, to
 * Disk35Image::mount.
 */
#include "CaptureTestFiles.h"

#include <algorithm>
#include <cstring>

#include "core/ByteStream.h"
#include "core/Crc32.h"
#include "media/FileIdentity.h"
#include "storage35/FluxCells.h"
#include "support/FileContents.h"

namespace qelp::test {

namespace {

// The TRKS table holds 160 entries of 8 bytes each: a u16 start block, a u16 block count, and a
// u32 count that is bits for a bit track and bytes for a flux track.
constexpr u64 tableBytes = 1280;

// Writes exactly four ID bytes and a little-endian u32 data length, then the data; the id string
// needs at least four characters.
void appendChunk(Bytes& file, const std::string& id, const Bytes& data) {
  const u64 at = file.size();
  file.resize(at + 8);
  std::memcpy(file.data() + at, id.data(), 4);
  putU32(file, at + 4, static_cast<u32>(data.size()));
  file.insert(file.end(), data.begin(), data.end());
}

// Packs cells eight to a byte, first cell in the top bit, and any nonzero cell counts as 1: cells
// 1, 0, 1 give one byte 0xA0, and ten cells take two bytes.
Bytes bitsOfCells(const Bytes& cells) {
  Bytes bits((cells.size() + 7) / 8, 0);
  for (size_t i = 0; i < cells.size(); ++i) {
    if (cells[i]) bits[i / 8] |= static_cast<u8>(0x80 >> (i % 8));
  }
  return bits;
}

}  // namespace

u16 getU16(const Bytes& b, u64 at) { return readU16LE(b.data() + at); }
u32 getU32(const Bytes& b, u64 at) { return readU32LE(b.data() + at); }
void putU16(Bytes& b, u64 at, u32 value) { writeU16LE(b.data() + at, static_cast<u16>(value)); }
void putU32(Bytes& b, u64 at, u32 value) { writeU32LE(b.data() + at, value); }
void refreshCrc(Bytes& file) { putU32(file, 8, crc32(file.data() + 12, file.size() - 12)); }

// Walks the chunk headers from byte 12 until fewer than 8 bytes remain; a later match overwrites
// an earlier one, and 0 can mean absent because chunk data never starts before byte 20.
u64 findChunk(const Bytes& file, const char* id, u64* size) {
  u64 found = 0;
  for (u64 at = 12; at + 8 <= file.size();) {
    const u64 length = getU32(file, at + 4);
    if (std::memcmp(file.data() + at, id, 4) == 0) {
      found = at + 8;
      if (size) *size = length;
    }
    at += 8 + length;
  }
  return found;
}

Bytes buildCapture(const CapturePlan& plan) {
  Bytes file = {'W', 'O', 'Z', '2', 0xFF, 0x0A, 0x0D, 0x0A, 0, 0, 0, 0};
  if (plan.moof) std::memcpy(file.data(), "MOOF", 4);

  // Each INFO field is written only when infoSize reaches its byte, so the tests can build short
  // INFO chunks.
  Bytes info(plan.infoSize, 0);
  if (!info.empty()) info[0] = plan.infoVersion;
  if (info.size() > 1) info[1] = plan.diskType;
  if (plan.moof) {
    if (info.size() > 4) info[4] = plan.bitTiming;
  } else {
    if (info.size() > 37) info[37] = plan.sides;
    if (info.size() > 39) info[39] = plan.bitTiming;
  }
  appendChunk(file, "INFO", info);
  appendChunk(file, "TMAP", Bytes(plan.tmap.begin(), plan.tmap.end()));
  for (const auto& [id, data] : plan.chunksBeforeTrks) appendChunk(file, id, data);

  // TRKS: the table, padding to the next block, then each track's blocks.
  const u64 tableAt = file.size() + 8;
  // Track data starts on the first 512-byte boundary at or after the table's end: with a 500-byte
  // file here, the table starts at 508 and ends at 1788, which rounds up to block 4, so TRKS opens
  // with 2048 - 508 = 1540 bytes of table and padding.
  const u64 firstBlock = (tableAt + tableBytes + 511) / 512;
  Bytes trks(firstBlock * 512 - tableAt, 0);
  u64 block = firstBlock;
  for (size_t k = 0; k < plan.tracks.size(); ++k) {
    const CaptureTrack& track = plan.tracks[k];
    const bool flux = !track.fluxBytes.empty();
    Bytes payload = flux ? track.fluxBytes : bitsOfCells(track.cells);
    const u64 blocks = (payload.size() + 511) / 512;
    payload.resize(blocks * 512, 0);
    putU16(trks, k * 8, static_cast<u32>(block));
    putU16(trks, k * 8 + 2, static_cast<u32>(blocks));
    putU32(trks, k * 8 + 4, static_cast<u32>(flux ? track.fluxBytes.size() : track.cells.size()));
    trks.insert(trks.end(), payload.begin(), payload.end());
    block += blocks;
  }
  appendChunk(file, "TRKS", trks);
  for (const auto& [id, data] : plan.chunksAfterTrks) appendChunk(file, id, data);
  // A FLUX chunk appears only when some map entry is not 0xFF, and it always follows the chunks
  // after TRKS.
  if (std::any_of(plan.fluxMap.begin(), plan.fluxMap.end(), [](u8 e) { return e != 0xFF; })) {
    Bytes flux(plan.fluxMap.begin(), plan.fluxMap.end());
    appendChunk(file, "FLUX", flux);
  }
  refreshCrc(file);
  return file;
}

// Each byte adds to a running time, and a byte of 255 extends the interval without a transition:
// bytes 200, 255, 45 put transitions at 200 and 500, and since 500 is the revolution that last one
// becomes 0, giving 0 and 200.
std::vector<u32> transitionsOfFluxBytes(const Bytes& bytes, u32& revolution) {
  std::vector<u32> transitions;
  u64 time = 0;
  for (const u8 b : bytes) {
    time += b;
    if (b != 255) transitions.push_back(static_cast<u32>(time));
  }
  revolution = static_cast<u32>(time);
  // The stream starts at a transition: the last interval ends where it began.
  if (!transitions.empty() && transitions.back() == revolution) {
    transitions.pop_back();
    transitions.insert(transitions.begin(), 0);
  }
  return transitions;
}

Bytes cellsOfBits(const u8* bits, u64 bitCount) {
  Bytes cells(bitCount);
  for (u64 i = 0; i < bitCount; ++i) cells[i] = (bits[i / 8] >> (7 - i % 8)) & 1;
  return cells;
}

bool readCapture(const Bytes& given, const std::string& path, Disk35Image::LoadedDisk& out,
                 std::string& error) {
  // An empty buffer means the file is read from path, as mountCaptureFile does by passing {}.
  const Bytes file = given.empty() ? readFileBytes(path) : given;
  if (file.size() < 12) return error = "too short", false;
  const bool moof = std::memcmp(file.data(), "MOOF", 4) == 0;
  if (!moof && std::memcmp(file.data(), "WOZ2", 4) != 0) return error = "not WOZ 2 or MOOF", false;
  if (getU32(file, 8) != crc32(file.data() + 12, file.size() - 12)) return error = "bad CRC-32", false;
  u64 infoSize = 0;
  u64 tmapSize = 0;
  u64 trksSize = 0;
  u64 fluxSize = 0;
  const u64 info = findChunk(file, "INFO", &infoSize);
  const u64 tmap = findChunk(file, "TMAP", &tmapSize);
  const u64 trks = findChunk(file, "TRKS", &trksSize);
  const u64 flux = findChunk(file, "FLUX", &fluxSize);
  if (info == 0 || infoSize < 44 || tmap == 0 || tmapSize < 160 || trks == 0 || trksSize < tableBytes) {
    return error = "missing chunks", false;
  }

  Disk35Image::LoadedDisk disk;
  const u8 diskType = file[info + 1];
  unsigned blocks = 0;
  if (moof) {
    disk.ticksPerCell = file[info + 4];
    disk.formatCode = diskType == 3 ? Disk35Image::formatMfm : Disk35Image::formatGcrMoof;
    // MOOF type 1 gives 800 blocks and type 2 gives 1600; any other type gives 2880, and only type
    // 3 selects MFM.
    blocks = diskType == 1 ? 800 : diskType == 2 ? 1600 : 2880;
  } else {
    if (diskType != 2) return error = "not a 3.5-inch WOZ", false;
    disk.ticksPerCell = file[info + 39];
    disk.formatCode = Disk35Image::formatGcrWoz;
    blocks = file[info + 37] == 1 ? 800 : 1600;
  }
  if (disk.ticksPerCell == 0) return error = "no bit timing", false;
  disk.path = path;
  disk.blocks.assign(static_cast<size_t>(blocks) * 512, 0);
  disk.bitstream = std::make_shared<Disk35Bitstream>();
  disk.trackCells = std::make_shared<Disk35Image::TrackCells>();
  // The whole file is kept so that a later rewriteCapture can start from the capture as read.
  disk.bitstream->captureBytes = file;
  disk.bitstream->moofLayout = moof;
  const u32 tpc = disk.ticksPerCell;

  for (size_t slot = 0; slot < 160; ++slot) {
    // A FLUX chunk of at least 160 bytes overrides TMAP for each slot it names; 0xFF in whichever
    // map is used leaves the slot empty.
    const bool fluxTrack = flux != 0 && fluxSize >= 160 && file[flux + slot] != 0xFF;
    const u8 index = fluxTrack ? file[flux + slot] : file[tmap + slot];
    if (index == 0xFF) continue;
    if (index >= 160) return error = "bad map entry", false;
    const u64 entry = trks + index * 8ull;
    const u64 start = getU16(file, entry) * 512ull;
    const u64 count = getU32(file, entry + 4);
    // The count is bytes for a flux track and bits for a bit track, which round up to bytes: 100
    // bits read 13 bytes.
    const u64 bytes = fluxTrack ? count : (count + 7) / 8;
    if (start + bytes > file.size()) return error = "track outside the file", false;
    std::vector<u8>& cells = (*disk.trackCells)[slot];
    std::vector<u32>& times = disk.bitstream->flux[slot];
    u32 revolution = 0;
    if (fluxTrack) {
      times = transitionsOfFluxBytes(Bytes(file.begin() + static_cast<ptrdiff_t>(start),
                                           file.begin() + static_cast<ptrdiff_t>(start + bytes)),
                                     revolution);
      cells = disk.formatCode == Disk35Image::formatMfm ? cellsOnFluxGrid(times, revolution, tpc)
                                                        : cellsOfFluxIntervals(times, revolution, tpc);
    } else {
      cells = cellsOfBits(file.data() + start, count);
      // A bit track's transitions sit at the cell index times the ticks per cell: with timing 16,
      // cells 1, 0, 1 give times 0 and 32 and a revolution of 48.
      for (u64 i = 0; i < cells.size(); ++i) {
        if (cells[i]) times.push_back(static_cast<u32>(i * tpc));
      }
      revolution = static_cast<u32>(count * tpc);
    }
    disk.bitstream->revolutionTicks[slot] = revolution;
    disk.needsDecode[slot] = true;
  }
  out = std::move(disk);
  return true;
}

bool mountCaptureFile(Disk35Image& disk, const std::string& path, std::string& error) {
  Disk35Image::LoadedDisk loaded;
  if (!readCapture({}, path, loaded, error)) return false;
  loaded.mountIdentity = readFileIdentity(path, true);
  if (!disk.mount(std::move(loaded))) return error = "mount refused", false;
  return true;
}

bool mountBlockImageFile(Disk35Image& disk, const std::string& path, std::string& error) {
  const Bytes file = readFileBytes(path);
  Disk35Image::LoadedDisk loaded;
  loaded.path = path;
  u64 offset = 0;
  u64 length = file.size();
  if (file.size() >= 64 && std::memcmp(file.data(), "2IMG", 4) == 0) {
    offset = getU32(file, 24);
    length = getU32(file, 28);
    if (offset > file.size() || length > file.size() - offset) return error = "bad 2IMG header", false;
  }
  // Bytes before and after the 2IMG data are kept as header and trailer; a plain image has neither
  // and is all blocks.
  loaded.headerBytes.assign(file.begin(), file.begin() + static_cast<ptrdiff_t>(offset));
  loaded.blocks.assign(file.begin() + static_cast<ptrdiff_t>(offset),
                       file.begin() + static_cast<ptrdiff_t>(offset + length));
  loaded.trailerBytes.assign(file.begin() + static_cast<ptrdiff_t>(offset + length), file.end());
  loaded.mountIdentity = readFileIdentity(path, true);
  if (!disk.mount(std::move(loaded))) return error = "mount refused", false;
  return true;
}

}  // namespace qelp::test
