// Disk35Image: saving the guest's changes back into the image file.
//
// The controller polls each medium once a pass. One second after the last
// change a poll takes a snapshot (the file's bytes, or a reference to the
// captured bitstream, which the save rewrites into a new capture file) and
// submits it to the media-commit worker, which writes it without the machine
// mutex through the guarded commit: never over a file another program
// changed, never an older snapshot over a newer one. The medium stays dirty
// until a save that covered its last change has finished.

#include "media/ImageFileWriter.h"
#include "media/MediaSaveRegistry.h"
#include "storage35/Disk35Image.h"

namespace qelp {

namespace {

constexpr const char* logCategory = "Disk35";

std::span<const u8> bytesOf(const std::vector<u8>& v) { return {v.data(), v.size()}; }

}  // namespace

bool Disk35Image::saveEligible() const {
  return mounted && dirty && !sessionOnly && autosaveEnabled && !writeProtected;
}

void Disk35Image::prepareWriteBack(PendingWriteBack& out) {
  out = PendingWriteBack{};
  if (!saveEligible()) return;
  out.stamp(mediumId, path, mountIdentity);
  if (bitstream) {
    out.bitstream = bitstream;
  } else {
    out.data.reserve(headerBytes.size() + blocks.size() + trailerBytes.size());
    out.data.insert(out.data.end(), headerBytes.begin(), headerBytes.end());
    out.data.insert(out.data.end(), blocks.begin(), blocks.end());
    out.data.insert(out.data.end(), trailerBytes.begin(), trailerBytes.end());
  }
  dirty = false;
}

std::shared_ptr<MediaCommitOperation> Disk35Image::pollAutosave(MediaCommitExecutor& executor, bool force) {
  if (tracker.collectFinished(logCategory)) dirty = false;
  if (!tracker.saveIsDue(saveEligible(), force)) return tracker.inFlight;

  auto save = std::make_shared<PendingWriteBack>();
  prepareWriteBack(*save);
  if (!save->valid) return tracker.inFlight;
  // Still dirty until the save has finished and covered the last change.
  dirty = true;
  return tracker.submit(executor, [save] {
    MediaCommitResult result;
    result.ok = save->commit(result.error, &result.divertedPath);
    return result;
  });
}

MediaStatus Disk35Image::status() const {
  return tracker.statusOf(mounted, dirty, path, autosaveEnabled && !writeProtected && !sessionOnly,
                          sessionOnly);
}

bool Disk35Image::PendingWriteBack::commit(std::string& error, std::string* divertedPath) {
  error.clear();
  if (divertedPath) divertedPath->clear();
  if (!valid) return true;
  if (!refusal.empty()) {
    error = refusal;
    return false;
  }
  if (bitstream && !bitstream->rewriteCapture(data, error)) return false;
  return commitGuarded(error, divertedPath, [this](SaveTarget& target, std::string& writeError) {
    return writeFile(*this, target, writeError);
  });
}

bool Disk35Image::writeFile(PendingWriteBack& save, SaveTarget& target, std::string& error) {
  return writeSaveTarget(target, {bytesOf(save.data)}, error);
}

}  // namespace qelp
