#include "frontend/MachineAssemblyDiskII.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "acquire/MediaCacheNames.h"
#include "acquire/MediaFetcher.h"
#include "core/M6502.h"
#include "core/Memory.h"
#include "disk2/DiskIICard.h"
#include "frontend/DataFileProbe.h"
#include "platform/HostFolders.h"
#include "platform/PrivateTempFolder.h"
#include "platform/StopRequest.h"
#include "services/CountText.h"
#include "services/DataFile.h"
#include "services/ForeignDataFiles.h"
#include "services/Logger.h"
#include "services/TextEscape.h"
#include "services/Types.h"

namespace qelp {

namespace {

constexpr int diskIISlot = 6;
constexpr u16 bootPromStart = 0xC600;    // slot 6's ROM page
constexpr u16 monitorLastPage = 0xFF00;  // a reset vector here skips the ROM's own boot scan

// The guest sees the disk write-protected, and without this line nothing
// would say why.
void noteWriteProtectSetting(const std::string& disk) {
  const char* value = std::getenv("QELP_MEDIA_WRITE_DEFAULT");
  logInfo("Disk II", std::string("QELP_MEDIA_WRITE_DEFAULT=") + (value ? value : "") +
                         " (a value starting with 0, F, N or P, in either case, keeps the guest's writes out "
                         "of every image) "
                         "\u2014 mounting write-protected: " +
                         disk);
}

// The folder a run works in when the media cache is another user's, made
// in the temporary folder once that is judged, before anything in it is
// touched: one another user controls (TMPDIR there) would be no better a
// cache, and is said so at once. Null, with "--disk <argument>: <why the
// cache was refused>, and ..." printed, when there is no such folder.
std::shared_ptr<platform::PrivateTempFolder> makePrivateMediaFolder(const std::string& shownDisk,
                                                                    const std::string& cacheRefused,
                                                                    std::FILE* err) {
  const std::string refused = "--disk " + shownDisk + ": " + escapeOutsideText(cacheRefused);
  const std::filesystem::path temp = platform::tempFolder();
  const JudgedFolder judged = holdJudgedFolder(temp);
  if (judged.foreign) {
    std::fprintf(err,
                 "%s, and no private temporary folder is made instead in %s, a folder another user controls "
                 "too (%s): set TMPDIR to a folder of your own\n",
                 refused.c_str(), escapeOutsideText(pathText(temp)).c_str(),
                 ownerOnTheWayText(*judged.foreign).c_str());
    return nullptr;
  }
  std::error_code ec = judged.error;
  const platform::FolderHandle parent =
      judged.folder.isHeld() ? judged.folder.openFolder(ec) : platform::FolderHandle();
  std::shared_ptr<platform::PrivateTempFolder> made;
  if (parent.isOpen()) {
    // The sweep of folders killed runs left, and this run's own end, remove
    // only the copies the cache makes there.
    const auto folderLeft = [](const std::filesystem::path& folder, const std::vector<std::string>& others) {
      logWarn("media cache", escapeOutsideText(pathText(folder)) + " is not removed: it holds " +
                                 counted(others.size(), "entry", "entries") +
                                 " that QELP did not put there (" + escapeOutsideText(others.front()) +
                                 (others.size() > 1 ? ", ..." : "") +
                                 "); the copies QELP made in it are removed");
    };
    made = platform::PrivateTempFolder::make(parent, temp, "qelp-media-", isMediaCacheName, folderLeft, ec);
  }
  if (!made)
    std::fprintf(err, "%s, and no private temporary folder could be made instead (%s)\n", refused.c_str(),
                 ec.message().c_str());
  return made;
}

}  // namespace

bool resolveDiskArgument(std::string& disk, std::shared_ptr<DataFile>& diskFile,
                         std::shared_ptr<platform::PrivateTempFolder>& privateFolder, std::FILE* err) {
  if (disk.empty() || !(isMediaUrl(disk) || isArchiveName(disk) || needsConversion(disk))) return true;
  // The texts carry names from archives, images and URLs.
  const std::string shownDisk = escapeOutsideText(disk);
  // A download holds the run until the server has answered, or curl gives
  // up: the wait gets a line of its own as it begins.
  const DownloadNotice announceDownload = [&](const std::string&) {
    std::fprintf(err, "[QELP headless] %s: downloading, %s\n", shownDisk.c_str(),
                 MediaFetcher::downloadWaitText().c_str());
    std::fflush(err);
  };
  MediaResolution resolution;
  MediaFetcher::resolve(resolution, disk, mediaCacheDir(), nullptr, ExecutableSearch::system(),
                        announceDownload);
  // A stop that ended the fetch (a download watches for one) is said as the
  // run ends.
  const auto stoppedByRequest = [&] {
    return !resolution.ok && resolution.error == platform::stopRequestedError().message();
  };
  if (stoppedByRequest()) return false;
  // Another user's cache could hand this run their disk, or take what it
  // writes: the run works from copies only it can reach.
  if (!resolution.ok && resolution.foreignCache && !privateFolder) {
    privateFolder = makePrivateMediaFolder(shownDisk, resolution.error, err);
    if (!privateFolder) return false;
    logWarn("media cache", resolution.error + "; this run works from copies of its own in " +
                               pathText(privateFolder->path()) +
                               ", removed when it ends, the guest's writes to the disk with them");
    MediaFetcher::resolve(resolution, disk, privateFolder->path(), nullptr, ExecutableSearch::system(),
                          announceDownload, MediaCacheLife::thisRunOnly);
  }
  if (stoppedByRequest()) return false;
  if (!resolution.ok) {
    std::fprintf(err, "--disk %s: %s\n", shownDisk.c_str(), escapeOutsideText(resolution.error).c_str());
    return false;
  }
  std::fprintf(err, "[QELP headless] %s: %s -> %s\n", shownDisk.c_str(),
               escapeOutsideText(resolution.description).c_str(), escapeOutsideText(resolution.path).c_str());
  for (const std::string& warning : resolution.warnings) logWarn("--disk", shownDisk + ": " + warning);
  disk = resolution.path;
  // Mounted from the copy the cache opened and judged, never by its path.
  diskFile = std::move(resolution.file);
  return true;
}

DiskIICard* plugDiskII(const MachinePaths& paths, Memory& memory, std::vector<MachineInput>& inputs,
                       std::FILE* err) {
  auto card = std::make_unique<DiskIICard>(diskIISlot);
  std::string error;
  if (!paths.prom.empty() && !(paths.promFile ? card->loadBootProm(*paths.promFile, error)
                                              : card->loadBootProm(paths.prom, error))) {
    std::fprintf(err, "Disk II boot PROM %s: %s\n", escapeOutsideText(paths.prom).c_str(), error.c_str());
    return nullptr;
  }
  // Optional dumps: without them the card keeps its built-in defaults, and a
  // refused file is only logged.
  if (DataFile p6 = probeDataFileNearby("roms/diskii_p6.rom"); p6.found()) {
    card->loadLssProm(p6, true);
    inputs.push_back({"the Disk II sequencer PROM", p6.path()});
  }
  if (DataFile boot13 = probeDataFileNearby("roms/disk2_13.rom"); boot13.found()) {
    card->load13SectorBootProm(boot13);
    inputs.push_back({"the 13-sector boot PROM", boot13.path()});
  }
  if (DataFile p6of13 = probeDataFileNearby("roms/diskii_p6_13.rom"); p6of13.found()) {
    card->load13SectorLssProm(p6of13);
    inputs.push_back({"the 13-sector sequencer PROM", p6of13.path()});
  }
  if (!paths.disk.empty() &&
      !(paths.diskFile ? card->insertDisk(0, *paths.diskFile) : card->insertDisk(0, paths.disk))) {
    std::fprintf(err, "the Disk II cannot mount the disk: %s\n",
                 escapeOutsideText(card->lastError(0)).c_str());
    return nullptr;
  }
  if (!paths.disk.empty() && !card->writeEnabled) noteWriteProtectSetting(paths.disk);
  // Each save's line says it again: the copy, and what the guest wrote
  // into it, go with the private media folder.
  if (paths.privateMediaFolder && !paths.disk.empty() &&
      std::filesystem::path(paths.disk).parent_path() == paths.privateMediaFolder->path())
    card->drives[0].savedLineNote =
        " (in this run's private folder, which goes when the run ends, these "
        "writes with it)";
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
