// Memory: system ROM loading, placement and recognition.

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/HexText.h"
#include "core/Memory.h"
#include "core/RomErrata.h"
#include "services/CountText.h"
#include "services/DataFile.h"
#include "services/Logger.h"
#include "services/NotAFileText.h"

namespace {

constexpr i64 kib2 = 2048;

// Accepts 20 KiB, 32 KiB, or any multiple of 2 KiB from 2 to 16 KiB. For example, 12288 passes and
// 5000 fails.
bool acceptedRomSize(i64 size) {
  if (size == 20480 || size == 32768) return true;
  return size >= kib2 && size <= 16384 && size % kib2 == 0;
}

// "Unexpected ROM size: <file>: 5000 bytes (taken: ...)", like "Cannot open
// ROM: <file>: <reason>"; a ROM handed over without a name names none.
std::string unexpectedRomSize(const std::string& name, i64 size) {
  // A negative size is reported as 0 bytes.
  return "Unexpected ROM size: " + (name.empty() ? "" : name + ": ") +
         counted(static_cast<u64>(std::max<i64>(size, 0)), "byte") +
         " (taken: 12, 16, 20 or 32 KiB, or a multiple of 2 KiB up to 16 KiB)";
}

// Where the image sits inside the file and where it goes in the address space.
struct RomPlacement {
  size_t imageOffset = 0;         // first file byte of the image
  size_t imageSize = 0;           // bytes of the image
  u32 base = 0;                   // address of the image's first byte
  const u8* alternate = nullptr;  // the second 16 KiB bank, or null
};

// A 12 KiB image sits at $D000 and a 16 KiB image at $C000. A 20 KiB file skips its first 4 KiB. A
// 32 KiB file gives two banks when twoBanks is set, otherwise only its second half is used.
// Smaller multiples end at $FFFF, so 8 KiB starts at $E000. alternate points into bytes, so bytes
// must outlive any use of it.
bool placeRom(const std::vector<u8>& bytes, bool twoBanks, RomPlacement& out) {
  const size_t size = bytes.size();
  if (size == 12288) {
    out = {0, size, 0xD000, nullptr};
  } else if (size == 16384) {
    out = {0, size, 0xC000, nullptr};
  } else if (size == 20480) {
    out = {4096, 16384, 0xC000, nullptr};
  } else if (size == 32768) {
    out = twoBanks ? RomPlacement{0, 16384, 0xC000, bytes.data() + 16384}
                   : RomPlacement{16384, 16384, 0xC000, nullptr};
  } else if (size >= 2048 && size < 16384 && size % 2048 == 0) {
    out = {0, size, static_cast<u32>(0x10000 - size), nullptr};
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool readRomFile(const char* path, NamedBytes& out, std::string& error) {
  out = NamedBytes{};
  error.clear();
  // A folder opens as a stream here and would report a nonsense size; a
  // device or a pipe could block the read.
  std::error_code ec;
  // A null path checks an empty name. When the status cannot be read, ec is set and the open below
  // reports the reason.
  const std::filesystem::file_status status = std::filesystem::status(path ? path : "", ec);
  if (path && !ec && status.type() != std::filesystem::file_type::regular) {
    error = std::string("Cannot open ROM: ") + path + ": " +
            (status.type() == std::filesystem::file_type::directory ? "it is a folder"
                                                                    : notAFileText(status.type()));
    return false;
  }
  // errno is cleared so that a stale value is not reported. ENOENT stands in when the failed open
  // leaves errno at 0.
  errno = 0;
  // Opening at the end lets tellg give the file size.
  std::ifstream file(path ? path : "", std::ios::binary | std::ios::ate);
  if (!path || !file) {
    const int reason = errno != 0 ? errno : ENOENT;
    error = std::string("Cannot open ROM: ") + (path ? path : "") + ": " +
            std::generic_category().message(reason);
    return false;
  }
  const i64 size = static_cast<i64>(file.tellg());
  if (size < 0 || !acceptedRomSize(size)) {
    error = unexpectedRomSize(path, size);
    return false;
  }
  std::vector<u8> buffer(static_cast<size_t>(size), 0);
  file.seekg(0, std::ios::beg);
  // The gcount check catches a file that shrank after its size was measured.
  if (!file.read(reinterpret_cast<char*>(buffer.data()), size) || file.gcount() != size) {
    error = "Short read";
    return false;
  }
  // out and error are reset on entry, and name and bytes are filled only on success.
  out.name = path;
  out.bytes = std::move(buffer);
  return true;
}

bool readRomFile(DataFile& file, NamedBytes& out, std::string& error) {
  out = NamedBytes{};
  error.clear();
  const std::string& path = file.path();
  if (!file.isOpen()) {
    error = "Cannot open ROM: " + path + ": " + file.whyNotOpen();
    return false;
  }
  std::error_code ec;
  const u64 size = file.size(ec);
  if (ec) {
    error = "Cannot open ROM: " + path + ": " + ec.message();
    return false;
  }
  // A file's size fits an off_t, so it fits an i64.
  if (!acceptedRomSize(static_cast<i64>(size))) {
    error = unexpectedRomSize(path, static_cast<i64>(size));
    return false;
  }
  // The whole file is read from its start, and anything shorter than the measured size fails.
  std::vector<u8> bytes = file.readStart(static_cast<size_t>(size), ec);
  if (ec || bytes.size() != size) {
    error = "Short read";
    return false;
  }
  out.name = path;
  out.bytes = std::move(bytes);
  return true;
}

// Returns 1 on success and 0 on failure, with the reason left in lastRomError.
int Memory::loadAppleIIRom(const char* path, bool twoBanks) {
  NamedBytes rom;
  std::string error;
  if (!readRomFile(path, rom, error)) {
    lastRomError = error;
    return 0;
  }
  return installRomNotifyingCards(rom, twoBanks);
}

int Memory::loadAppleIIRom(DataFile& file, bool twoBanks) {
  NamedBytes rom;
  std::string error;
  if (!readRomFile(file, rom, error)) {
    lastRomError = error;
    return 0;
  }
  return installRomNotifyingCards(rom, twoBanks);
}

// Every card hears beforeRomChange and afterRomChange, even when installRom fails.
int Memory::installRomNotifyingCards(const NamedBytes& rom, bool twoBanks) {
  for (auto& card : slotBus.cards) {
    if (card) card->beforeRomChange();
  }
  const int result = installRom(rom, twoBanks);
  for (auto& card : slotBus.cards) {
    if (card) card->afterRomChange();
  }
  return result;
}

int Memory::installRom(const NamedBytes& rom, bool twoBanks) {
  RomPlacement place;
  if (!placeRom(rom.bytes, twoBanks, place)) {
    lastRomError = unexpectedRomSize(rom.name, static_cast<i64>(rom.bytes.size()));
    logWarn("ROM", lastRomError);
    return 0;
  }
  const u8* image = rom.bytes.data() + place.imageOffset;

  // A //e-mode 16 KiB image with $00 at $FBC0 is a IIc-class ROM.
  const bool iicClass = iieMode && place.imageSize >= 15360 && image[0x3BC0] == 0x00;
  // Any old profile is dropped first. A IIc-class ROM with no factory, or a factory that returns
  // null, leaves no profile but still sets INTCXROM.
  profile.reset();
  if (iicClass) {
    if (profileFactory) {
      profile = profileFactory(image, place.imageSize, place.alternate, iwm, driveMux, iwmAuthoritative);
    }
    if (profile) profile->attachSmartPort(smartPortPort);
    iieSwitches |= swIntCxRom;
  }

  // In //e mode, image bytes $0100-$0FFF fill internalCxRom for $C100-$CFFF, and $1000-$3FFF fill
  // $D000-$FFFF. Bytes $0000-$00FF, the I/O page, are never copied.
  if (iieMode && place.imageSize == 16384) {
    std::copy(image + 0x0100, image + 0x1000, internalCxRom.begin() + 0x0100);
    std::copy(image + 0x1000, image + 0x4000, mainRam.begin() + 0xD000);
  } else {
    // Each other image byte lands at base plus its offset, skipping the I/O page.
    for (size_t i = 0; i < place.imageSize; ++i) {
      const u32 addr = place.base + static_cast<u32>(i);
      if (addr >= 0xC000 && addr <= 0xC0FF) continue;
      mainRam[addr] = image[i];
    }
  }
  // Runs after the bytes change so that the fast paths see the new ROM.
  updateFastPaths();

  // A vector is patched only when it holds the known bad value and the 2 KiB monitor at $F800
  // matches the CRC expected before the patch. If the CRC after the patch does not match, the old
  // value is put back.
  for (const RomVectorErratum& erratum : romVectorErrata) {
    u8* vector = &mainRam[erratum.vectorAddress];
    const u8* monitor = &mainRam[0xF800];
    const u16 carried = static_cast<u16>(vector[0] | (vector[1] << 8));
    if (carried != erratum.badValue || romImageCrc32(monitor, 2048) != erratum.crcBefore) continue;
    vector[0] = static_cast<u8>(erratum.goodValue);
    vector[1] = static_cast<u8>(erratum.goodValue >> 8);
    if (romImageCrc32(monitor, 2048) == erratum.crcAfter) {
      logInfo("ROM", rom.name + ": IRQ/BRK vector $" + hexWord(erratum.vectorAddress) + " put back to $" +
                         hexWord(erratum.goodValue) + " (" + erratum.part + "): this dump carries $" +
                         hexWord(erratum.badValue) + " (RomErrata)");
    } else {
      vector[0] = static_cast<u8>(erratum.badValue);
      vector[1] = static_cast<u8>(erratum.badValue >> 8);
    }
  }

  logDebug("ROM", "Loaded " + rom.name + " at $" + hexWord(place.base) + (iieMode ? " (IIe)" : ""));
  return 1;
}
