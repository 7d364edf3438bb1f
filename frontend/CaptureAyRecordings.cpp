#include "frontend/CaptureAyRecordings.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "audio/MockingboardCard.h"
#include "control/EmulationController.h"
#include "platform/DirectoryEntries.h"
#include "platform/FileHandle.h"
#include "platform/HostFolders.h"
#include "services/AtomicFileWriter.h"
#include "services/ByteSpool.h"

namespace qelp {

namespace fs = std::filesystem;

namespace {

constexpr const char* ymTitle = "QELP capture";

bool wantsAyRecordings(const HeadlessOptions& options, const MockingboardCard* card) {
  return card && (!options.vgmPath.empty() || !options.ymPath.empty());
}

// The first recording asked for, with its option: the one the held writes go beside.
std::pair<const char*, const std::string*> firstRecording(const HeadlessOptions& options) {
  if (!options.vgmPath.empty()) return {"--vgm", &options.vgmPath};
  return {"--ym", &options.ymPath};
}

// Where the writes wait while the run lasts: beside the recording, on the
// disk it goes to (a temporary folder may be memory), unless the recording
// goes into a FIFO or a device, whose folder is no place for files.
// Named in full, so that a message about it says where.
fs::path holdingFolderFor(const std::string& path) {
  if (isWrittenInPlace(path)) return qelp::platform::tempFolder();
  const fs::path folder = withoutTrailingSeparators(resolveWriteTarget(fs::path(path))).parent_path();
  std::error_code ec;
  const fs::path whole = folder.empty() ? fs::current_path(ec) : fs::absolute(folder, ec);
  if (!ec) return whole;
  return folder.empty() ? fs::path(".") : folder;
}

// Streams a recording into `path` the way the atomic writer writes a
// buffer: into a FIFO or a device where it is, else into a new temporary
// sibling that replaces the target once complete. False with the reason;
// the target is then untouched and no temporary file is left. The one place
// the recordings meet the file writer.
bool writeStreamed(const std::string& path, const AyRecordingStream& stream, std::string& reason) {
  std::error_code ec;
  const std::optional<fs::path> resolved = resolveWriteTarget(path, ec);
  if (!resolved) {
    reason = ec.message();
    return false;
  }
  std::error_code writeError;
  std::string streamError;
  const auto failed = [&] {
    if (!streamError.empty()) {
      reason = streamError;
    } else {
      const std::error_code why = writeError ? writeError : ec;
      reason = (why ? why : std::make_error_code(std::errc::io_error)).message();
    }
    return false;
  };
  if (isWrittenInPlace(path)) {
    qelp::platform::FileHandle file = qelp::platform::FileHandle::openExistingForWriting(path, ec);
    if (!file.isOpen()) return failed();
    const AyFileSink sink = [&](const u8* data, size_t size) {
      return file.writeAll(data, size, writeError);
    };
    if (!stream(sink, streamError) || !file.close(ec)) return failed();
    return true;
  }
  TempSibling created = createTempSibling(*resolved, ec);
  if (!created.file.isOpen()) return failed();
  const AyFileSink sink = [&](const u8* data, size_t size) {
    return created.file.writeAll(data, size, writeError);
  };
  if (stream(sink, streamError) && created.file.close(ec) && commitTempFile(created.path, path, ec))
    return true;
  created.file = {};
  std::error_code ignored;
  qelp::platform::removeEntry(created.path, ignored);
  return failed();
}

}  // namespace

bool startAyRecordings(const HeadlessOptions& options, EmulationController& controller,
                       MockingboardCard* card) {
  if (!wantsAyRecordings(options, card)) return true;
  const auto [option, path] = firstRecording(options);
  ByteSpool held(holdingFolderFor(*path));
  if (!held.open()) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", option, path->c_str(), held.error().c_str());
    return false;
  }
  MachineLock lock = controller.lockMachine();
  card->startAyCapture(options.pal ? ayCaptureFrameCyclesPal : ayCaptureFrameCyclesNtsc,
                       AyEventSpool(std::move(held)));
  return true;
}

bool finishAyRecordings(const HeadlessOptions& options, EmulationController& controller,
                        MockingboardCard* card) {
  if (!wantsAyRecordings(options, card)) return true;
  AyCapture capture;
  {
    MachineLock lock = controller.lockMachine();
    capture = card->takeAyCapture();
  }
  const size_t writes = capture.events.size();
  if (capture.events.failed()) {
    // The writes are incomplete: nothing at either path is touched.
    std::fprintf(stderr, "ERROR: cannot write %s: %s\n", firstRecording(options).second->c_str(),
                 capture.events.error().c_str());
    return false;
  }
  const AyRecordingStream vgm = [&](const AyFileSink& sink, std::string& error) {
    return streamVgm(capture, sink, error);
  };
  const AyRecordingStream ym = [&](const AyFileSink& sink, std::string& error) {
    return streamYm5(capture, 0, ymTitle, sink, error);
  };
  if (!options.vgmPath.empty() && !writeAyCapture(options.vgmPath, vgm, "VGM", writes)) return false;
  if (!options.ymPath.empty() && !writeAyCapture(options.ymPath, ym, "YM5", writes)) return false;
  return true;
}

bool writeAyCapture(const std::string& path, const AyRecordingStream& stream, const char* kindName,
                    size_t writeCount) {
  std::string reason;
  if (!writeStreamed(path, stream, reason)) {
    std::fprintf(stderr, "ERROR: cannot write %s: %s\n", path.c_str(), reason.c_str());
    return false;
  }
  std::fprintf(stderr, "[QELP headless] wrote %s (%s, %zu AY writes)\n", path.c_str(), kindName, writeCount);
  return true;
}

}  // namespace qelp
