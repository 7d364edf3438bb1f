// Replaces one file through one of the program's writers, as whichever user
// runs it: the tests run it as root and, through setpriv, as another user.
//
//   qelp_replace_as_user <writer> <target> [<url>]
//
// The target is a 232,960-byte nibble image (a whole 5.25-inch disk), so
// that every writer takes it: an output written whole, an output published
// at its open and written on (a trace), a saved disk image, an image file
// that was not there when it was mounted, a block write-back, a file of a
// served host folder, a media cache entry, a download into the cache (from
// <url>, which serves such an image). Exit 0 when the writer says it
// replaced the file, 1 (with its reason) when not, 2 for a wrong call.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "acquire/MediaCacheFiles.h"
#include "acquire/MediaFetcher.h"
#include "media/BlockWriteBack.h"
#include "media/DiskImage.h"
#include "media/FileIdentity.h"
#include "media/HostFileStore.h"
#include "media/ImageFileWriter.h"
#include "platform/FolderHandle.h"
#include "services/OutputFile.h"
#include "services/OutputLog.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t imageBytes = 232960;
constexpr size_t blockBytes = 512;

bool failed(const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  return false;
}

std::vector<u8> newBytes() { return std::vector<u8>(imageBytes, 0xA5); }

bool replaceAsOutput(const std::string& target) {
  const std::vector<u8> bytes = newBytes();
  const qelp::OutputOutcome outcome = qelp::writeOutputWhole(target, bytes.data(), bytes.size());
  return outcome.written() || failed(outcome.error.code.message());
}

// Published at its open, then written on: the set-ID bits it takes over go
// on after the last write.
bool replaceAsTrace(const std::string& target) {
  qelp::OutputError error;
  std::unique_ptr<qelp::OutputLog> log = qelp::OutputLog::open(target, error);
  if (!log) return failed(error.code.message());
  const std::vector<u8> bytes = newBytes();
  log->write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const qelp::OutputOutcome outcome = log->close();
  return outcome.written() || failed(outcome.error.code.message());
}

// The guest changes one nibble of the mounted disk, which is then saved.
bool replaceAsDiskSave(const std::string& target) {
  DiskImage image;
  image.writeBackEnabled = true;
  if (!image.load(target)) return failed(image.lastError);
  image.pokeNibble(3, 100, 0xD5);
  return image.flush() || failed(image.lastError);
}

bool replaceAsUnmountedImage(const std::string& target) {
  const std::vector<u8> bytes = newBytes();
  const TempWriteOutcome outcome = writeThroughTempSibling(target, {{bytes.data(), bytes.size()}});
  return outcome.failure == TempWriteOutcome::Failure::None ||
         failed(describeTempWriteFailure(outcome, target));
}

bool replaceAsBlockWriteBack(const std::string& target) {
  qelp::CommitRequest request;
  request.valid = true;
  request.imagePath = target;
  request.mountIdentity = readFileIdentity(target, true);
  request.dataOffset = 0;
  request.dataLength = 280 * blockBytes;
  request.changedElsewhere = std::make_shared<std::atomic<int>>(0);
  request.copyWritten = std::make_shared<std::atomic<bool>>(false);
  request.dirtyBlocks = {2};
  request.blockBytes.assign(blockBytes, 0x5A);
  std::string message;
  return request.run(message) || failed(message);
}

bool replaceInHostFolder(const std::string& target) {
  std::error_code ec;
  const fs::path folder = fs::path(target).parent_path();
  const qelp::platform::FolderHandle handle = qelp::platform::FolderHandle::open(folder, ec);
  if (!handle.isOpen()) return failed(ec.message());
  const std::vector<u8> bytes = newBytes();
  std::string error;
  return qelp::writeHostFileAtomically(handle, target, bytes, false, error) == qelp::WriteOutcome::written ||
         failed(error);
}

bool replaceAsCacheEntry(const std::string& target) {
  const std::vector<u8> bytes = newBytes();
  std::string error;
  return writeBufferAtomicallyCreatingFolders(target, bytes, error) || failed(error);
}

std::string downloadUrl;  // where the download writer takes its image from

bool replaceAsDownload(const std::string& target) {
  std::string error;
  std::filesystem::path finalPath;
  return MediaFetcher::downloadWithCurl(downloadUrl, target, error, nullptr, finalPath) || failed(error);
}

struct Writer {
  const char* name;
  bool (*replace)(const std::string& target);
};

constexpr Writer writers[] = {
    {"output", replaceAsOutput},
    {"trace", replaceAsTrace},
    {"disk-save", replaceAsDiskSave},
    {"unmounted-image", replaceAsUnmountedImage},
    {"block-write-back", replaceAsBlockWriteBack},
    {"host-folder", replaceInHostFolder},
    {"cache", replaceAsCacheEntry},
    {"download", replaceAsDownload},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: qelp_replace_as_user <writer> <target> [<url>]\n");
    return 2;
  }
  if (argc == 4) downloadUrl = argv[3];
  for (const Writer& writer : writers) {
    if (std::string(argv[1]) == writer.name) return writer.replace(argv[2]) ? 0 : 1;
  }
  std::fprintf(stderr, "unknown writer: %s\n", argv[1]);
  return 2;
}
