/*
 * Reads 256-byte PROM dumps into the card's pages, from a path or from an already opened DataFile.
 * The readers return a ReadResult and write the page only after all 256 bytes have arrived. Each
 * loader passes that result to its own took* handler, which sets the flags, logs or builds error
 * text. The constructor first installs the boot pages assembled for the slot, so a loader that
 * fails leaves those pages in place.
 */
#include "disk2/DiskIIProms.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <istream>
#include <system_error>
#include <vector>

#include "disk2/BootProm.h"
#include "disk2/BootProm13.h"
#include "services/CountText.h"
#include "services/DataFile.h"
#include "services/Logger.h"
#include "services/NotAFileText.h"

namespace {

constexpr const char* logCategory = "Disk II";
// Added to the sequencer PROM's failure lines, which all leave the sequencer on its built-in form.
constexpr const char* legacyGateNote = " \u2014 using legacy 32-cycle gate";

}  // namespace

// Gets the size by seeking to the end. A stream that cannot report its end returns the default
// result: CannotOpen with size 0. A 300-byte file gives WrongSize with size 300 and is not read.
DiskIIProms::ReadResult readPromPage(std::istream& in, DiskIIProms::Page& page) {
  DiskIIProms::ReadResult result;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (!in || end < 0) return result;  // not a seekable file
  result.size = static_cast<u64>(end);
  if (result.size != DiskIIProms::pageBytes) {
    result.status = DiskIIProms::ReadStatus::WrongSize;
    return result;
  }
  in.seekg(0, std::ios::beg);
  // Read aside first, so that a failed read cannot leave a half-replaced page.
  DiskIIProms::Page bytes{};
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // gcount catches a stream that ended early without showing an error.
  if (!in || in.gcount() != static_cast<std::streamsize>(bytes.size())) {
    result.status = DiskIIProms::ReadStatus::ShortRead;
    return result;
  }
  page = bytes;
  result.status = DiskIIProms::ReadStatus::Ok;
  return result;
}

// A status error such as a missing entry falls through to the open, which then reports errno. An
// entry that exists but is not a regular file returns openError 0 and its kind. If the open fails
// without setting errno, ENOENT is used.
DiskIIProms::ReadResult readPromFile(const std::string& path, DiskIIProms::Page& page) {
  // Only a regular file is opened: a FIFO would hold the run at the open,
  // before anything could stop it, and a device reads without end.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (!ec && status.type() != std::filesystem::file_type::regular)
    return {DiskIIProms::ReadStatus::CannotOpen, 0, 0, status.type()};
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return {DiskIIProms::ReadStatus::CannotOpen, 0, errno != 0 ? errno : ENOENT};
  return readPromPage(in, page);
}

DiskIIProms::ReadResult readPromFile(DataFile& file, DiskIIProms::Page& page) {
  if (!file.isOpen()) {
    // An entry that is no regular file is never opened: 0 and its kind.
    if (file.found() && file.type() != std::filesystem::file_type::regular)
      return {DiskIIProms::ReadStatus::CannotOpen, 0, 0, file.type()};
    return {DiskIIProms::ReadStatus::CannotOpen, 0, file.error() ? file.error().value() : ENOENT};
  }
  DiskIIProms::ReadResult result;
  std::error_code ec;
  // The size comes from the open file, and an error there counts as CannotOpen with its error
  // value.
  result.size = file.size(ec);
  if (ec) return {DiskIIProms::ReadStatus::CannotOpen, 0, ec.value()};
  if (result.size != DiskIIProms::pageBytes) {
    result.status = DiskIIProms::ReadStatus::WrongSize;
    return result;
  }
  // Read aside first, so that a failed read cannot leave a half-replaced page.
  const std::vector<u8> bytes = file.readStart(DiskIIProms::pageBytes, ec);
  if (ec || bytes.size() != DiskIIProms::pageBytes) {
    result.status = DiskIIProms::ReadStatus::ShortRead;
    return result;
  }
  // Reached only when exactly pageBytes arrived, so the page is replaced whole or not at all.
  std::copy(bytes.begin(), bytes.end(), page.begin());
  result.status = DiskIIProms::ReadStatus::Ok;
  return result;
}

// A 16-sector page that fails to assemble stays all zero, and it has no validity flag. Only the
// 13-sector page has one.
DiskIIProms::DiskIIProms(int slot) {
  const AssembledRom boot16 = assembleBootProm(slot);
  if (boot16.ok) {
    bootProm16 = boot16.image;
  } else {
    logWarn(logCategory, "QELP boot PROM failed to assemble: " + boot16.error);
  }
  const AssembledRom boot13 = assemble13SectorBootProm(slot);
  if (boot13.ok) {
    bootProm13 = boot13.image;
    bootProm13Valid = true;
  } else {
    logWarn(logCategory, "QELP 13-sector boot PROM failed to assemble: " + boot13.error);
  }
}

bool DiskIIProms::loadBootProm(const std::string& path, std::string& error) {
  return tookBootProm(readPromFile(path, bootProm16), path, error);
}

bool DiskIIProms::loadBootProm(DataFile& file, std::string& error) {
  return tookBootProm(readPromFile(file, bootProm16), file.path(), error);
}

// Picks the message: a nonzero openError gives the system's text for it, and openError 0 gives "it
// is a folder" or notAFileText for the entry's kind. A 300-byte dump gives "it has " +
// counted(300, "byte") + ", not 256". On Ok the error text is cleared.
bool DiskIIProms::tookBootProm(const ReadResult& read, const std::string& path, std::string& error) {
  switch (read.status) {
    case ReadStatus::Ok:
      logDebug(logCategory, "Boot PROM loaded: " + path);
      error.clear();
      return true;
    case ReadStatus::CannotOpen:
      error = read.openError != 0 ? "cannot open it: " + std::generic_category().message(read.openError)
              : read.type == std::filesystem::file_type::directory ? "it is a folder"
                                                                   : notAFileText(read.type);
      return false;
    case ReadStatus::WrongSize:
      error = "it has " + counted(read.size, "byte") + ", not 256";
      return false;
    case ReadStatus::ShortRead:
      error = "short read";
      return false;
  }
  // Reached only for a status value outside the four enumerators.
  return false;
}

bool DiskIIProms::loadLssProm(const std::string& path, bool enableSequencer) {
  return tookLssProm(readPromFile(path, lssProm), path, enableSequencer);
}

bool DiskIIProms::loadLssProm(DataFile& file, bool enableSequencer) {
  return tookLssProm(readPromFile(file, lssProm), file.path(), enableSequencer);
}

// On Ok, the raised generation makes promReadSteps rebuild its tables from the new lssProm.
// lssPromLoaded is set even when enableSequencer is false. Only sequencerRequested and the debug
// line depend on enableSequencer.
bool DiskIIProms::tookLssProm(const ReadResult& read, const std::string& path, bool enableSequencer) {
  switch (read.status) {
    case ReadStatus::Ok:
      lssPromLoaded = true;
      ++lssPromGeneration;
      if (enableSequencer) {
        sequencerRequested = true;
        logDebug(logCategory, "P6 LSS PROM loaded: " + path);
      }
      return true;
    case ReadStatus::CannotOpen:
      // A missing dump is logged as information, not as a warning; the other failures warn.
      logInfo(logCategory, "P6 LSS PROM not found at " + path + legacyGateNote);
      return false;
    case ReadStatus::WrongSize:
      logWarn(logCategory, "P6 LSS PROM must be 256 bytes, got " + groupedDigits(read.size) + legacyGateNote);
      return false;
    case ReadStatus::ShortRead:
      logWarn(logCategory, "Short read on " + path);
      return false;
  }
  return false;
}

bool DiskIIProms::load13SectorBootProm(const std::string& path) {
  return took13SectorBootProm(readPromFile(path, bootProm13), path);
}

bool DiskIIProms::load13SectorBootProm(DataFile& file) {
  return took13SectorBootProm(readPromFile(file, bootProm13), file.path());
}

// bootProm13Valid is set only on Ok. CannotOpen and ShortRead return false without logging.
bool DiskIIProms::took13SectorBootProm(const ReadResult& read, const std::string& path) {
  if (read.status == ReadStatus::Ok) {
    bootProm13Valid = true;
    logDebug(logCategory, "13-sector boot PROM loaded: " + path);
    return true;
  }
  if (read.status == ReadStatus::WrongSize) {
    logWarn(logCategory, "13-sector boot PROM must be 256 bytes, got " + groupedDigits(read.size));
  }
  return false;
}

bool DiskIIProms::load13SectorLssProm(const std::string& path) {
  return took13SectorLssProm(readPromFile(path, lss13Prom), path);
}

bool DiskIIProms::load13SectorLssProm(DataFile& file) {
  return took13SectorLssProm(readPromFile(file, lss13Prom), file.path());
}

// The page is filled on Ok, but no flag is set, so the sequencer does not use this table.
bool DiskIIProms::took13SectorLssProm(const ReadResult& read, const std::string& path) {
  if (read.status == ReadStatus::Ok) {
    logDebug(logCategory, "13-sector LSS PROM loaded: " + path);
    return true;
  }
  if (read.status == ReadStatus::WrongSize) {
    logWarn(logCategory, "13-sector LSS PROM must be 256 bytes, got " + groupedDigits(read.size));
  }
  return false;
}
