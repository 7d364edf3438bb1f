// Sector images: 16-sector (DOS 3.3 or ProDOS order) and 13-sector files
// GCR-encoded into standard nibble tracks.

#include <fstream>
#include <vector>

#include "media/DiskImage.h"
#include "media/GcrEncoding.h"
#include "media/ImageProbe.h"
#include "services/CountText.h"
#include "services/Logger.h"

namespace {

constexpr int gapBytes = 14;             // self-sync $FF before each address field
constexpr int addressDataGapBytes = 5;   // $FF between address and data field
constexpr int sectorBlock16Bytes = 382;  // one 16-sector sector on the track
constexpr int sectorBlock13Bytes = 450;  // one 13-sector sector on the track
constexpr u64 sectorBytes = 256;
constexpr int addressFieldBytes = 14;  // prologue, volume, track, sector and checksum in 4-and-4, epilogue
// Together the two asserts fix the field sizes: 14 + 14 + 5 = 33 bytes precede each data field, so
// a 6-and-2 data field must be 382 - 33 = 349 bytes and a 5-and-3 one 450 - 33 = 417.
static_assert(gapBytes + addressFieldBytes + addressDataGapBytes + dataField62Bytes == sectorBlock16Bytes);
static_assert(gapBytes + addressFieldBytes + addressDataGapBytes + dataField53Bytes == sectorBlock13Bytes);

// Advances the caller's pointer, so successive writers append to the track in order.
void writeFill(u8*& out, int count) {
  for (int i = 0; i < count; ++i) *out++ = 0xFF;
}

// Gap, address field and the gap before the data field; `thirdPrologue` is
// $96 on 16-sector disks and $B5 on 13-sector ones.
void writeAddressField(u8*& out, u8 thirdPrologue, u8 volume, u8 track, u8 sector) {
  writeFill(out, gapBytes);
  *out++ = 0xD5;
  *out++ = 0xAA;
  *out++ = thirdPrologue;
  // Each 4-and-4 value takes two bytes, so these four fill 8 of the 14 address-field bytes between
  // the 3 prologue and 3 epilogue bytes.
  write4and4(out, volume);
  write4and4(out, track);
  write4and4(out, sector);
  // The checksum is the XOR of volume, track and sector, the same test decodeTrack applies when
  // reading the field back.
  write4and4(out, static_cast<u8>(volume ^ track ^ sector));
  *out++ = 0xDE;
  *out++ = 0xAA;
  *out++ = 0xEB;
  writeFill(out, addressDataGapBytes);
}

void nibblizeTrack16(u8* trackOut, int track, const u8* trackData, const std::array<i32, 16>& order,
                     u8 volume) {
  // The whole track is preset to $FF, so whatever follows the last sector stays self-sync.
  std::fill(trackOut, trackOut + DiskImage::nibblesPerTrack, 0xFF);
  u8* out = trackOut;
  for (int sector = 0; sector < 16; ++sector) {
    writeAddressField(out, 0x96, volume, static_cast<u8>(track), static_cast<u8>(sector));
    // Physical slot `sector` takes the file's sector order[sector], which is how DOS 3.3 and
    // ProDOS files differ on the track.
    encodeDataField62(out, trackData + static_cast<u64>(order[sector]) * sectorBytes);
  }
}

}  // namespace

void DiskImage::nibblizeTrack13(int track, const u8* trackData, u8 volume) {
  u8* trackOut = trackNibbles(track);
  std::fill(trackOut, trackOut + nibblesPerTrack, 0xFF);
  u8* out = trackOut;
  // Sectors are skewed on the track: block k holds sector 10k mod 13.
  for (int block = 0; block < 13; ++block) {
    // 10 and 13 share no factor, so each sector appears once: blocks 0, 1, 2, 3 hold sectors 0,
    // 10, 7, 4.
    const int sector = (10 * block) % 13;
    writeAddressField(out, 0xB5, volume, static_cast<u8>(track), static_cast<u8>(sector));
    // Data is taken straight by sector number; 13-sector files use no order table.
    encodeDataField53(out, trackData + static_cast<u64>(sector) * sectorBytes);
  }
}

bool loadSectorImageFromBuffer(DiskImage& image, const u8* data, u64 length, int order, u8 volume,
                               const std::string& path) {
  // The buffer's length alone picks the format; a 13-sector image ignores `order` except that it
  // is recorded below.
  if (length == sectorImage13Bytes) {
    image.sectorsPerTrack = 13;
    for (int t = 0; t < DiskImage::trackCount; ++t)
      image.nibblizeTrack13(t, data + t * 13 * sectorBytes, volume);
  } else if (length == sectorImage16Bytes) {
    image.sectorsPerTrack = 16;
    const std::array<i32, 16> table = sectorOrderTable(order);
    for (int t = 0; t < DiskImage::trackCount; ++t) {
      nibblizeTrack16(image.trackNibbles(t), t, data + t * 16 * sectorBytes, table, volume);
    }
  } else {
    // On a wrong length the image is left unmounted and markLoaded is never reached.
    image.lastError =
        "loadSectorImageFromBuffer: expected 143,360 or 116,480 bytes, got " + groupedDigits(length);
    image.mounted = false;
    return false;
  }
  image.markLoaded(path);
  image.sectorOrder = order;
  return true;
}

bool DiskImage::loadSectorImageWithOrder(const std::string& filePath, int order) {
  const FileIdentity identity = readFileIdentity(filePath, false);
  std::ifstream in;
  if (identity.exists) in.open(filePath, std::ios::binary);
  if (!in.is_open()) {
    lastError = cannotOpenText(filePath);
    mounted = false;
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Only the 16-sector size is accepted here, so this path never loads a 13-sector image.
  if (size != static_cast<std::streamoff>(sectorImage16Bytes)) {
    lastError = "Expected 143,360-byte 5.25\" image, got " +
                groupedDigits(static_cast<u64>(std::max<std::streamoff>(size, 0)));
    mounted = false;
    return false;
  }
  std::vector<u8> bytes(sectorImage16Bytes);
  in.seekg(0, std::ios::beg);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    lastError = "Short read";
    mounted = false;
    return false;
  }

  resetNibbleWriteStates();
  // Cleared first; a load that fails returns before markLoaded, leaving no path set.
  path.clear();
  // Every address field is written with volume 254.
  const bool loaded = loadSectorImageFromBuffer(*this, bytes.data(), bytes.size(), order, 254, filePath);
  // The identity is kept only for a loaded file that existed when read, with a non-zero hash of
  // the exact bytes loaded.
  mountIdentity = {};
  if (loaded && identity.exists) {
    mountIdentity = identity;
    mountIdentity.contentHash = fnv1a64NonZero(bytes.data(), bytes.size());
  }
  // The host write check runs only after a successful load; a failed one leaves fileReadOnly
  // false.
  const std::string refusal = loaded ? hostWriteRefusal(filePath) : std::string();
  fileReadOnly = !refusal.empty();
  if (fileReadOnly) logInfo("Disk II", refusal);
  if (loaded) {
    // Order 1 is reported as ProDOS, any other value as DOS 3.3.
    logInfo("Disk II", "Loaded " + filePath + " (35 tracks, 16 sectors, GCR-encoded, " +
                           (order == 1 ? "ProDOS" : "DOS 3.3") + " order \u2014 manual override)");
  }
  return loaded;
}
