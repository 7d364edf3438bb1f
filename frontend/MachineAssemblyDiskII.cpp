#include "frontend/MachineAssemblyDiskII.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <string_view>

#include "core/CardTraceHooks.h"
#include "core/M6502.h"
#include "core/Memory.h"
#include "disk2/DiskIICard.h"
#include "frontend/DataFileProbe.h"
#include "services/Types.h"

namespace qelp {

namespace {

constexpr int diskIISlot = 6;
constexpr u16 bootPromStart = 0xC600;    // slot 6's ROM page
constexpr u16 monitorLastPage = 0xFF00;  // a reset vector here skips the ROM's own boot scan

// DiskCopy 4.2: the header's fixed bytes and the data sizes of its disks.
constexpr size_t diskCopyHeaderBytes = 84;
constexpr size_t diskCopyNameLengthLimit = 63;
constexpr size_t diskCopyDataSizeOffset = 64;
constexpr std::array<u32, 4> diskCopyDataSizes = {409'600, 737'280, 819'200, 1'474'560};

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isMediaUrl(const std::string& lower) {
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// The extension from the last '.', lower case; empty without one.
std::string lowerExtension(const std::string& lower) {
  const size_t dot = lower.rfind('.');
  return dot == std::string::npos ? std::string() : lower.substr(dot);
}

// ShrinkIt archives, DiskCopy 4.2 images and A2R flux captures.
bool isConvertibleName(const std::string& lower) {
  static constexpr std::array<std::string_view, 7> extensions = {".shk", ".sdk",  ".bxy", ".sea",
                                                                 ".dc",  ".dc42", ".a2r"};
  const std::string extension = lowerExtension(lower);
  return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

// An ".image" file is a DiskCopy 4.2 image when its header says so.
bool hasDiskCopyHeader(const std::string& path) {
  std::array<unsigned char, diskCopyHeaderBytes> header{};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size())))
    return false;
  const u32 dataSize = static_cast<u32>(header[diskCopyDataSizeOffset]) << 24 |
                       static_cast<u32>(header[diskCopyDataSizeOffset + 1]) << 16 |
                       static_cast<u32>(header[diskCopyDataSizeOffset + 2]) << 8 |
                       static_cast<u32>(header[diskCopyDataSizeOffset + 3]);
  return header[82] == 1 && header[83] == 0 && header[0] <= diskCopyNameLengthLimit &&
         std::find(diskCopyDataSizes.begin(), diskCopyDataSizes.end(), dataSize) != diskCopyDataSizes.end();
}

}  // namespace

bool diskNeedsAcquisition(const std::string& argument) {
  const std::string lower = lowerCase(argument);
  if (isMediaUrl(lower)) return true;
  if (endsWith(lower, ".gz") || endsWith(lower, ".zip") || endsWith(lower, ".7z")) return true;
  if (isConvertibleName(lower)) return true;
  return endsWith(lower, ".image") && hasDiskCopyHeader(argument);
}

bool refuseDiskAcquisition(const std::string& argument, std::FILE* err) {
  if (argument.empty() || !diskNeedsAcquisition(argument)) return true;
  std::fprintf(err, "--disk %s: not built yet (downloads, archives and conversions)\n", argument.c_str());
  return false;
}

DiskIICard* plugDiskII(const MachinePaths& paths, Memory& memory, std::FILE* err) {
  auto card = std::make_unique<DiskIICard>(diskIISlot);
  if (!paths.prom.empty() && !card->loadBootProm(paths.prom)) {
    std::fprintf(err, "PROM load failed\n");
    return nullptr;
  }
  // Optional dumps: without them the card keeps its built-in defaults, and a
  // refused file is only logged.
  if (const std::string p6 = probeDataFileNearby("roms/diskii_p6.rom"); !p6.empty())
    card->loadLssProm(p6, true);
  if (const std::string boot13 = probeDataFileNearby("roms/disk2_13.rom"); !boot13.empty())
    card->load13SectorBootProm(boot13);
  if (const std::string p6of13 = probeDataFileNearby("roms/diskii_p6_13.rom"); !p6of13.empty())
    card->load13SectorLssProm(p6of13);
  if (!paths.disk.empty() && !card->insertDisk(0, paths.disk)) {
    std::fprintf(err, "insertDisk failed: %s\n", card->lastError(0).c_str());
    return nullptr;
  }
  DiskIICard* plugged = card.get();
  memory.slotBus.insertCard(diskIISlot, std::move(card));
  return plugged;
}

void homeDiskII(DiskIICard& card, M6502& cpu) {
  card.homeHeads();
  card.syncIwmMirror();
  if (cpu.PC >= monitorLastPage) cpu.PC = bootPromStart;
}

}  // namespace qelp
