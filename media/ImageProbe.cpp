#include "media/ImageProbe.h"

#include <cstdio>
#include <cstring>

#include "core/ByteStream.h"
#include "services/CountText.h"

namespace {

constexpr u64 macBinaryHeaderBytes = 128;
constexpr u64 twoImgMinimumHeader = 52;

bool isKnownSize(u64 n) {
  return n == sectorImage16Bytes || n == sectorImage13Bytes || n == nibImageBytes || n == nib6384ImageBytes;
}

bool startsWith(std::span<const u8> bytes, const char* magic) {
  const size_t length = std::strlen(magic);
  return bytes.size() >= length && std::memcmp(bytes.data(), magic, length) == 0;
}

// The header tests of a MacBinary (I or II) file; `file` holds at least 128 bytes.
bool hasMacBinaryHeader(std::span<const u8> file) {
  const u8 nameLength = file[1];
  return file[0] == 0 && nameLength >= 1 && nameLength <= 63 && file[2 + nameLength] == 0 && file[122] == 0 &&
         file[123] == 0;
}

// The data fork length of a MacBinary header, or 0 when it is absent or does
// not fit the file.
u64 macBinaryDataForkLength(std::span<const u8> file) {
  const u64 length = readU32BE(file.data() + 83);
  return length <= file.size() - macBinaryHeaderBytes ? length : 0;
}

bool endsInPo(const std::string& path) {
  if (path.size() < 3) return false;
  const char* tail = path.c_str() + path.size() - 3;
  return tail[0] == '.' && (tail[1] == 'p' || tail[1] == 'P') && (tail[2] == 'o' || tail[2] == 'O');
}

// A refused size in words, "819,200 bytes, the size of ...": a 3.5-inch size
// by name, and the sizes that mount here.
std::string sizeRefusal(u64 size) {
  std::string what = counted(size, "byte") + ", ";
  if (size == 409600 || size == 819200 || size == 1474560) {
    what += "the size of a 3.5-inch disk (" + std::to_string(size / 1024) +
            "K); this program mounts 5.25-inch disks only";
  } else {
    what += "not the size of a disk image this program mounts";
  }
  return what +
         ": 143,360 bytes (.dsk, .do, .po), 116,480 (13-sector .d13), 232,960 or 223,440 (.nib), "
         "also inside a 2IMG or MacBinary file, or a WOZ file (WOZ1 or WOZ2 at its start)";
}

ImageProbe refuse(std::string text) {
  ImageProbe probe;
  probe.error = std::move(text);
  return probe;
}

// A DOS 3.3 volume table of contents at track 17, sector 0 (the same offset in
// both sector orders).
bool hasDosVtoc(std::span<const u8> p) {
  const u8* vtoc = p.data() + 69632;
  return vtoc[1] == 17 && vtoc[2] >= 1 && vtoc[2] <= 15 && vtoc[3] == 3 && vtoc[52] == 35 && vtoc[53] == 16 &&
         vtoc[54] == 0 && vtoc[55] == 1;
}

// The first catalog sector's link to track 17, sector 13 at `offset`.
bool hasCatalogLink(std::span<const u8> p, u64 offset) {
  return p[offset] == 0 && p[offset + 1] == 17 && p[offset + 2] == 13;
}

struct OrderDecision {
  int order = 0;            // 0 DOS 3.3, 1 ProDOS
  bool overridden = false;  // the contents overrode the name
};

OrderDecision decideSectorOrder(const std::string& path, std::span<const u8> payload) {
  const bool namedPo = endsInPo(path);
  OrderDecision byName{namedPo ? 1 : 0, false};

  // Block 2 holds the volume directory: at 1,024 in a ProDOS-order image, and
  // its first half at 2,816 when the image is in DOS order.
  const bool prodosPlace = looksLikeProdosVolumeDirectory(payload, 1024);
  const bool dosPlace = looksLikeProdosVolumeDirectory(payload, 2816);
  if (namedPo && dosPlace && !prodosPlace) return {0, true};
  if (!namedPo && prodosPlace && !dosPlace) return {1, true};
  if (prodosPlace || dosPlace) return byName;

  if (hasDosVtoc(payload)) {
    // Track 17, sector 14 links to sector 13: at 73,216 in DOS order, at
    // 69,888 where a ProDOS-order image keeps that sector.
    const bool dosCatalog = hasCatalogLink(payload, 73216);
    const bool prodosCatalog = hasCatalogLink(payload, 69888);
    if (!namedPo && prodosCatalog && !dosCatalog) return {1, true};
    if (namedPo && dosCatalog && !prodosCatalog) return {0, true};
  }
  return byName;
}

// The 2IMG payload length: the data length, or for "WOOF" images that leave
// it 0, the ProDOS block count.
u64 twoImgPayloadLength(const u8* header) {
  const u64 dataLength = readU32LE(header + 28);
  if (dataLength != 0) return dataLength;
  const u32 format = readU32LE(header + 12);
  const u64 blocks = readU32LE(header + 20);
  if (std::memcmp(header + 4, "WOOF", 4) == 0 && format != 2 && blocks <= 8388607) return blocks * 512;
  return 0;
}

// Reads the 2IMG header at the start of `payload` (at file offset `skip`).
ImageProbe probeTwoImg(const std::string& path, std::span<const u8> payload, u64 skip) {
  const u8* header = payload.data();
  const u64 p = payload.size();
  const u64 headerLength = readU16LE(header + 8);
  if (headerLength < twoImgMinimumHeader) {
    return refuse("Refused " + path + ": 2IMG header length " + std::to_string(headerLength) +
                  " is too small (need \u2265 52)");
  }
  const u64 length = twoImgPayloadLength(header);
  const u64 dataOffset = readU32LE(header + 24);
  if (dataOffset < headerLength || dataOffset > p || length == 0 || dataOffset + length > p) {
    return refuse("Refused " + path +
                  ": 2IMG header points outside the file (dataOff=" + std::to_string(dataOffset) +
                  ", dataLen=" + std::to_string(length) + ", file=" + std::to_string(p) + ")");
  }

  const u32 flags = readU32LE(header + 16);
  const bool volumeValid = (flags & 0x100) != 0;
  ImageProbe probe;
  probe.writeProtected = (flags & 0x80000000u) != 0 || ((flags & 1) != 0 && !volumeValid);
  probe.volume = volumeValid ? static_cast<u8>(flags & 0xFF) : 254;

  const u32 format = readU32LE(header + 12);
  const char* payloadName = nullptr;
  switch (format) {
    case 0:
      if (length != sectorImage16Bytes) {
        return refuse("Refused " + path + ": 2IMG DOS payload must be 143,360 bytes, got " +
                      groupedDigits(length));
      }
      probe.kind = ImageKind::TwoImgDos;
      payloadName = "DOS 3.3";
      break;
    case 1:
      if (length != sectorImage16Bytes) {
        return refuse("Refused " + path + ": the ProDOS volume in this 2IMG file has " + sizeRefusal(length));
      }
      probe.kind = ImageKind::TwoImgProdos;
      probe.prodosOrder = 1;
      payloadName = "ProDOS";
      break;
    case 2:
      if (length != nibImageBytes && length != nib6384ImageBytes) {
        return refuse("Refused " + path + ": 2IMG NIB payload must be 232,960 or 223,440 bytes, got " +
                      groupedDigits(length));
      }
      probe.kind = ImageKind::TwoImgNib;
      payloadName = "NIB";
      break;
    default:
      return refuse("Refused " + path + ": 2IMG header has unsupported format byte " +
                    std::to_string(format));
  }

  probe.payloadOffset = skip + dataOffset;
  probe.payloadLength = length;
  probe.wrapped = true;
  probe.wrapperBegin = skip + dataOffset;
  probe.wrapperEnd = skip + dataOffset + length;
  probe.description = std::string("2IMG/.2mg wrapper, ") + payloadName + " payload (" +
                      groupedDigits(length) + " bytes)" + (probe.writeProtected ? ", write-protected" : "") +
                      ", volume " + std::to_string(probe.volume);
  return probe;
}

}  // namespace

bool looksLikeProdosVolumeDirectory(std::span<const u8> bytes, u64 offset) {
  if (offset > bytes.size() || bytes.size() - offset < 20) return false;
  const u8* block = bytes.data() + offset;
  if (block[0] != 0 || block[1] != 0) return false;
  const u16 next = readU16LE(block + 2);
  if (next < 1 || next > 279) return false;
  if ((block[4] & 0xF0) != 0xF0) return false;
  const int nameLength = block[4] & 0x0F;
  if (nameLength == 0) return false;
  for (int i = 0; i < nameLength; ++i) {
    const u8 c = block[5 + i];
    if (!(c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

ImageProbe probeImageFormat(const std::string& path, std::span<const u8> file) {
  const u64 n = file.size();

  // A MacBinary header is only believed when the file would not be a disk
  // image without it and something about it points to a disk image.
  u64 skip = 0;
  u64 p = n;
  if (n >= macBinaryHeaderBytes && hasMacBinaryHeader(file) && !isKnownSize(n)) {
    const u64 dataFork = macBinaryDataForkLength(file);
    const std::span<const u8> afterHeader = file.subspan(macBinaryHeaderBytes);
    const bool knownPlusHeader = n >= macBinaryHeaderBytes && isKnownSize(n - macBinaryHeaderBytes);
    const bool magicAfterHeader =
        n >= 132 && (startsWith(afterHeader, "2IMG") || startsWith(afterHeader, "WOZ1") ||
                     startsWith(afterHeader, "WOZ2"));
    if (knownPlusHeader || isKnownSize(dataFork) || magicAfterHeader) {
      skip = macBinaryHeaderBytes;
      p = dataFork != 0 ? dataFork : n - macBinaryHeaderBytes;
    }
  }
  const std::span<const u8> payload = file.subspan(skip, p);

  auto addMacBinaryNote = [&](ImageProbe& probe) {
    if (skip == 0) return;
    if (!probe.description.empty()) probe.description += "; ";
    probe.description += "MacBinary 128-byte header stripped";
    if (!probe.wrapped) {
      probe.wrapped = true;
      probe.wrapperBegin = skip;
      probe.wrapperEnd = skip + p;
    }
  };

  if (p >= 64 && startsWith(payload, "2IMG")) {
    ImageProbe probe = probeTwoImg(path, payload, skip);
    if (probe.kind != ImageKind::None) addMacBinaryNote(probe);
    return probe;
  }

  static constexpr u8 wozSentinel[4] = {0xFF, 0x0A, 0x0D, 0x0A};
  if (p >= 8 && (startsWith(payload, "WOZ1") || startsWith(payload, "WOZ2")) &&
      std::memcmp(payload.data() + 4, wozSentinel, 4) == 0) {
    ImageProbe probe;
    probe.kind = ImageKind::Woz;
    probe.payloadOffset = skip;
    probe.payloadLength = p;
    probe.description = std::string(reinterpret_cast<const char*>(payload.data()), 4) + " bit-cell image (" +
                        groupedDigits(p) + " bytes)";
    addMacBinaryNote(probe);
    return probe;
  }

  ImageProbe probe;
  if (p == nibImageBytes) {
    probe.kind = ImageKind::Nib;
    probe.description = ".nib raw nibble stream (35 \u00d7 6,656 bytes)";
  } else if (p == nib6384ImageBytes) {
    probe.kind = ImageKind::Nib6384;
    probe.description = ".nib (CNib2) raw nibble stream (35 \u00d7 6,384 bytes)";
  } else if (p == sectorImage13Bytes) {
    probe.kind = ImageKind::Dos13Sector;
    probe.description = "116,480-byte image, DOS 3.x 13-sector (5-and-3 GCR)";
  } else if (p == sectorImage16Bytes) {
    const OrderDecision order = decideSectorOrder(path, payload);
    probe.kind = order.order == 1 ? ImageKind::ProdosOrder : ImageKind::DosOrder;
    probe.prodosOrder = order.order;
    probe.description = std::string("143,360-byte image, ") + (order.order == 1 ? "ProDOS" : "DOS 3.3") +
                        " sector order" + (order.overridden ? " (overridden by vol-dir content sniff)" : "");
  } else if (p >= 8 && (startsWith(payload, "WOZ1") || startsWith(payload, "WOZ2"))) {
    // A WOZ file whose header was edited by hand, most likely counting its
    // bytes from 1: the words point at the bytes, not at the file's size.
    char found[16];
    std::snprintf(found, sizeof found, "%02X %02X %02X %02X", payload[4], payload[5], payload[6], payload[7]);
    return refuse("Refused " + path + ": " + (skip != 0 ? "after its 128-byte MacBinary header, " : "") +
                  "it begins with " + std::string(reinterpret_cast<const char*>(payload.data()), 4) +
                  ", but its bytes at offsets 4-7 (counted from 0) are " + found +
                  ", not the FF 0A 0D 0A of a WOZ header");
  } else {
    return refuse("Refused " + path + ": " + (skip != 0 ? "after its 128-byte MacBinary header, " : "") +
                  sizeRefusal(p));
  }
  probe.payloadOffset = skip;
  probe.payloadLength = p;
  addMacBinaryNote(probe);
  return probe;
}
