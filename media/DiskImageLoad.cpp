// Turning one image file into a mounted medium: read it whole, decide what it
// is, hand the payload to its loader and record what writing it back needs.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "media/DiskImage.h"
#include "media/ImageProbe.h"
#include "platform/EntryReplacement.h"
#include "platform/FolderAccess.h"
#include "platform/LinkFollowing.h"
#include "services/DataFile.h"
#include "services/Logger.h"
#include "services/NotAFileText.h"
#include "services/PathWalk.h"

namespace {

enum class ReadOutcome { Ok, CannotOpen, TooLarge, ShortRead };

// Reads a whole regular file of at most `limit` bytes. Anything that is not a
// regular file (a folder, a device, a pipe) counts as unopenable, so a load
// can neither block nor read without end.
ReadOutcome readWholeFile(const std::string& path, u64 limit, std::vector<u8>& out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return ReadOutcome::CannotOpen;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return ReadOutcome::CannotOpen;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<u64>(size) > limit) return ReadOutcome::TooLarge;
  out.resize(static_cast<size_t>(size));
  in.seekg(0, std::ios::beg);
  if (size > 0 && !in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size))) {
    return ReadOutcome::ShortRead;
  }
  return ReadOutcome::Ok;
}

// The WOZ file's own flag keeps the guest's writes out, and without these
// words the only trace of it is "file-WP" in the line above: what it does,
// and which bytes to change to write the disk.
std::string wozWriteProtectText(u64 flagAt, u64 crcAt) {
  std::string text =
      "the WOZ file's own write-protect flag is set, so the guest's writes get its "
      "write-protect error (DOS 3.3's WRITE PROTECTED); to write to this disk, set the byte at offset " +
      std::to_string(flagAt) + " of the file (counted from 0) to 0";
  if (crcAt != 0)
    text += ", and the bytes at offsets " + std::to_string(crcAt) + "-" + std::to_string(crcAt + 3) +
            " (its CRC-32) to 0 so that no check fails";
  return text;
}

}  // namespace

std::string cannotOpenText(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  std::string why;
  if (ec) {
    why = ec.message();
  } else if (status.type() != std::filesystem::file_type::regular) {
    why = notAnImageFileText(status.type());
  } else {
    errno = 0;
    std::ifstream probe(path, std::ios::binary);
    why = probe.is_open() ? "it could not be read"
          : errno != 0    ? std::generic_category().message(errno)
                          : "it cannot be opened";
  }
  return "Cannot open " + path + ": " + why;
}

bool isFileReadOnly(const std::string& path) {
  // Asked of the file system, not by opening the file for writing: whatever
  // stands at the name by now is never opened.
  std::error_code ec;
  return !qelp::platform::mayWriteInto(path, ec);
}

std::string hostWriteRefusal(const std::string& path) {
  if (isFileReadOnly(path))
    return "Image file is not writable on disk \u2014 mounting write-protected: " + path;
  // A save writes a new file beside the image and renames it over the
  // image, in the folder the walk of the image's path ends in.
  std::error_code ec;
  const std::optional<qelp::WalkedPath> walked = qelp::walkPath(path, ec);
  // The folder may well take new files: it is the link on the way that a
  // save refuses to follow.
  if (!walked && ec == qelp::platform::linkNotFollowedError()) {
    return "Image path leads through a link that a save does not follow (" + ec.message() +
           ") \u2014 mounting write-protected: " + path;
  }
  std::filesystem::path folder = walked ? walked->shownFolder : std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  if (!walked || !walked->folder.mayChangeEntries(ec)) {
    return "Image folder " + folder.string() + " does not take new files (" + ec.message() +
           "), and a save writes one there before it replaces the image \u2014 mounting write-protected: " +
           path;
  }
  // A folder that takes new files may still refuse the rename over the
  // image: in a sticky folder (/tmp and the like) only the image's owner,
  // the folder's owner or a privileged process may replace it.
  const qelp::platform::EntryStatus folderStatus = walked->folder.ownStatus(ec);
  if (!ec && !qelp::platform::stickyRuleAllowsReplacing(folderStatus, walked->entry, ec)) {
    return "Image file cannot be replaced in its sticky folder " + folder.string() + " (" + ec.message() +
           "): only the file's owner or the folder's owner may replace it there \u2014 mounting "
           "write-protected: " +
           path;
  }
  return {};
}

bool DiskImage::loadFile(const std::string& filePath) {
  const FileIdentity identity = readFileIdentity(filePath, false);
  std::vector<u8> file;
  switch (readWholeFile(filePath, maxFileBytes, file)) {
    case ReadOutcome::Ok:
      break;
    case ReadOutcome::CannotOpen:
      lastError = cannotOpenText(filePath);
      mounted = false;
      return false;
    case ReadOutcome::TooLarge:
      lastError = "Disk image is too large: " + filePath;
      mounted = false;
      return false;
    case ReadOutcome::ShortRead:
      lastError = "Short read on " + filePath;
      mounted = false;
      return false;
  }

  return loadFileBytes(filePath, identity, file);
}

bool DiskImage::loadFile(DataFile& source) {
  const std::string& filePath = source.path();
  if (!source.isOpen()) {
    lastError = "Cannot open " + filePath + ": " +
                (source.found() && source.type() != std::filesystem::file_type::regular
                     ? notAnImageFileText(source.type())
                     : source.whyNotOpen());
    mounted = false;
    return false;
  }
  std::error_code ec;
  const u64 size = source.size(ec);
  if (!ec && size > maxFileBytes) {
    lastError = "Disk image is too large: " + filePath;
    mounted = false;
    return false;
  }
  const std::vector<u8> file = ec ? std::vector<u8>() : source.readStart(static_cast<size_t>(size), ec);
  if (ec || file.size() != size) {
    lastError = "Short read on " + filePath;
    mounted = false;
    return false;
  }
  // The file read, as it was when it was opened.
  FileIdentity identity;
  if (const std::optional<qelp::platform::FileStatus>& opened = source.status()) {
    identity.exists = true;
    identity.size = static_cast<i64>(opened->size);
    identity.lastWriteTime = opened->modifiedNanos;
    identity.file = opened->identity;
  }
  return loadFileBytes(filePath, identity, file);
}

bool DiskImage::loadFileBytes(const std::string& filePath, const FileIdentity& identity,
                              const std::vector<u8>& file) {
  resetNibbleWriteStates();
  path.clear();
  const ImageProbe probe = probeImageFormat(filePath, file);
  if (probe.kind == ImageKind::None) {
    // Returned, not logged: the caller reports it once, in its own words.
    lastError = probe.error.empty() ? "Unknown image format: " + filePath : probe.error;
    mounted = false;
    return false;
  }

  sectorsPerTrack = 16;
  const u8* payload = file.data() + probe.payloadOffset;
  const u64 payloadLength = probe.payloadLength;
  bool loaded = false;
  switch (probe.kind) {
    case ImageKind::Woz:
      // The WOZ loader logs its own "Loaded" line.
      loaded = loadWoz(std::vector<u8>(payload, payload + payloadLength), filePath);
      break;
    case ImageKind::Nib:
      loaded = loadNibFromBuffer(*this, payload, payloadLength, 6656, filePath);
      break;
    case ImageKind::Nib6384:
      loaded = loadNibFromBuffer(*this, payload, payloadLength, 6384, filePath);
      break;
    case ImageKind::TwoImgNib:
      loaded = loadNibFromBuffer(*this, payload, payloadLength, payloadLength == nibImageBytes ? 6656 : 6384,
                                 filePath);
      break;
    default:
      loaded =
          loadSectorImageFromBuffer(*this, payload, payloadLength, probe.prodosOrder, probe.volume, filePath);
      break;
  }
  if (loaded && probe.kind != ImageKind::Woz) {
    logInfo("Disk II", "Loaded " + filePath + " \u2014 " + probe.description);
  }
  if (loaded && probe.kind == ImageKind::Woz && wozWriteProtectAt != 0) {
    logInfo("Disk II", wozWriteProtectText(probe.payloadOffset + wozWriteProtectAt,
                                           wozCrcChecked ? probe.payloadOffset + 8 : 0) +
                           " \u2014 mounting write-protected: " + filePath);
  }

  if (loaded && probe.wrapped) {
    wrapped = true;
    wrapperHeader.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(probe.wrapperBegin));
    wrapperTrailer.assign(file.begin() + static_cast<std::ptrdiff_t>(probe.wrapperEnd), file.end());
    if (probe.writeProtected) writeProtected = true;
  } else {
    wrapped = false;
    wrapperHeader.clear();
    wrapperTrailer.clear();
  }

  mountIdentity = {};
  if (loaded && identity.exists) {
    mountIdentity = identity;
    mountIdentity.contentHash = fnv1a64NonZero(file.data(), file.size());
  }

  const std::string refusal = loaded ? hostWriteRefusal(filePath) : std::string();
  fileReadOnly = !refusal.empty();
  if (fileReadOnly && !writeProtected) logInfo("Disk II", refusal);
  return loaded;
}
