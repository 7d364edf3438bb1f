// Block512Backing on the CPU thread: the block store with its dirty bits and
// stamps, the commit tick with its debounce and back-off, and the snapshot
// that becomes a write-back request.
//
//   step:  commit --(dirty, 1 s after the first dirty step)--> prepareCommit
//            snapshot dirty blocks, bits kept set -> executor.submit
//          pollCommit (a later step) --ok--> clear the bits of blocks whose
//            stamps did not change; next write-back 1 s later at the earliest
//                                     --failed--> keep the bits; retry in
//            5, 10, 20, 40, 80, 80 ... s, or at once when the image was
//            changed elsewhere (the next snapshot diverts to a guest copy)

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "media/AutosaveTracker.h"
#include "media/BlockWriteBack.h"
#include "media/HostNames.h"
#include "services/Logger.h"

namespace fs = std::filesystem;

namespace qelp {

namespace {

constexpr const char* logCategory = "HDV";

}  // namespace

// Any trailing partial block is dropped (1300 bytes keep 1024, two blocks), and every bit and
// stamp starts clean.
void Block512Backing::setVolume(std::vector<u8> volume) {
  data = std::move(volume);
  data.resize(data.size() / bytesPerBlock * bytesPerBlock);
  dirtyBits.assign(blockCount(), false);
  blockStamps.assign(blockCount(), 0);
  anyDirty = false;
}

bool Block512Backing::readBlock(u32 block, u8* out) const {
  if (block >= blockCount()) return false;
  std::memcpy(out, data.data() + block * bytesPerBlock, bytesPerBlock);
  return true;
}

bool Block512Backing::writeBlock(u32 block, const u8* bytes) {
  // When unmounted or write-protected the block is left unchanged and nothing is marked dirty.
  if (block >= blockCount() || !mounted || writeProtected) return false;
  std::memcpy(data.data() + block * bytesPerBlock, bytes, bytesPerBlock);
  dirtyBits.set(block);
  anyDirty = true;
  // Each write gets a fresh stamp, so pollCommit can tell a block rewritten after its snapshot
  // from one left alone.
  blockStamps[block] = ++nextStamp;
  return true;
}

void Block512Backing::remarkDirty(const std::vector<u32>& blocks) {
  for (const u32 block : blocks) {
    if (block >= dirtyBits.size()) continue;
    dirtyBits.set(block);
    anyDirty = true;
  }
}

std::shared_ptr<Block512Backing::WriteBackOperation> Block512Backing::commit(bool force) {
  // A finished write-back is collected first, so its cleared bits and back-off time count in this
  // step's decision.
  pollCommit();
  // When saving is off or nothing is dirty, the write-back already running is still returned, so
  // callers can go on waiting for it.
  if (closed || !executor || !enabled || folderBacked || !anyDirty || !mounted || writeProtected ||
      !persistent)
    return inFlight;
  const i64 now = steadyClockNanos();
  if (!force) {
    // Without `force`, only one write-back runs at a time, and the first dirty step only starts
    // the one-second wait.
    if (inFlight) return inFlight;
    if (nextCommitTime == 0) nextCommitTime = now + commitDelayNanos;
    if (now < nextCommitTime) return nullptr;
  }
  // Kept so that a submit that throws leaves the in-flight bookkeeping as it was.
  const std::vector<StampedBlock> savedBlocks = inFlightBlocks;
  const u64 savedEpoch = submittedEpoch;

  CommitRequest request = prepareCommit(detail::takeSpareBlockBuffer());
  // The bits stay set until the write-back is known to have succeeded.
  remarkDirty(request.dirtyBlocks);
  inFlightBlocks.clear();
  // Each taken block is recorded with its stamp now, for pollCommit's check.
  for (const u32 block : request.dirtyBlocks) inFlightBlocks.push_back({block, blockStamps[block]});
  submittedEpoch = epoch;
  try {
    inFlight = executor->submit(std::move(request), inFlight);
    return inFlight;
  } catch (const std::exception& e) {
    inFlightBlocks = savedBlocks;
    submittedEpoch = savedEpoch;
    lastError = e.what();
    // The bits are still set, so the same blocks are taken again after the retry delay.
    nextCommitTime = now + submitRetryNanos;
    return nullptr;
  }
}

void Block512Backing::pollCommit() {
  if (!inFlight || !inFlight->isReady()) return;
  const WriteBackResult result = inFlight->result();
  inFlight.reset();
  // A result from an earlier epoch is dropped: the bits stay set and the timing is not touched.
  if (epoch != submittedEpoch) return;

  if (result.ok) {
    for (const StampedBlock& taken : inFlightBlocks) {
      // Block 7 taken at stamp 12 but rewritten to stamp 15 while saving keeps its bit, so its
      // newer bytes are written later.
      if (taken.block < blockStamps.size() && blockStamps[taken.block] == taken.stamp &&
          taken.block < dirtyBits.size())
        dirtyBits.reset(taken.block);
    }
    anyDirty = dirtyBits.any();
    lastError.clear();
  } else {
    lastError = result.message;
    logWarn(logCategory, "Background save failed: " + result.message);
  }
  inFlightBlocks.clear();

  const bool changed = !result.ok && changedElsewhere && changedElsewhere->load() != 0;
  // Success or a change made elsewhere resets the count; each other failure adds one, up to five.
  failureCount = result.ok || changed ? 0 : std::min(failureCount + 1, maxFailureCount);
  i64 delay = commitDelayNanos;
  if (changed) {
    delay = 0;  // the next step diverts to the guest copy
  } else if (!result.ok) {
    // Failure count 1 gives 5 s, 3 gives 20 s, 5 gives 80 s.
    delay = firstBackOffNanos << (failureCount - 1);
  }
  nextCommitTime = steadyClockNanos() + delay;
}

void Block512Backing::divertToGuestCopy() {
  const fs::path image(imagePath);
  std::string extension = toLowerAscii(image.extension().string());
  // The copy holds raw blocks from offset 0, so container or missing extensions become ".hdv".
  if (extension == ".2mg" || extension == ".2img" || extension.empty()) extension = ".hdv";
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string name =
      image.stem().string() + ".guest-" + std::to_string(seconds) + "-" + std::to_string(tag) + extension;
  mountedPath = imagePath;
  imagePath = (image.parent_path() / name).string();
  diverted = true;
}

CommitRequest Block512Backing::prepareCommit(std::vector<u8> blockBuffer) {
  CommitRequest request;
  // The request stays invalid, and run returns success at once without writing.
  if (closed || !enabled || !anyDirty || !mounted || writeProtected || !persistent) return request;
  if (executor) {
    request.ticket = std::make_shared<CommitTicket>(executor->makeBarrier(lastBarrier));
    lastBarrier = request.ticket->barrier;
  }
  if (!folderBacked) {
    // exchange clears the flag, so a change is acted on once; an already diverted backing keeps
    // its copy name.
    if (changedElsewhere->exchange(0) != 0) {
      if (!diverted) divertToGuestCopy();
      const std::filesystem::perms imageBits = mountIdentity.permissions;
      // The copy is a new file, so it is not checked against the original's identity.
      mountIdentity = {};                     // the copy is not guarded,
      mountIdentity.permissions = imageBits;  // but it takes the image's bits
      wholeCopyPending = true;
      // Fresh flags, so flags held by earlier requests cannot mark this new copy as written.
      copyWritten = std::make_shared<std::atomic<bool>>(false);
      guestCopyPath = std::make_shared<std::string>();
    }
    if (wholeCopyPending && copyWritten->load()) {
      wholeCopyPending = false;
      // The task may have taken a "-2" or later name, so later patches go to the name actually
      // written.
      if (!guestCopyPath->empty()) imagePath = *guestCopyPath;
    }
  }

  request.keepAlive = keepAlive;
  request.valid = true;
  request.folderBacked = folderBacked;
  request.imagePath = imagePath;
  // Every request carries the whole volume until a step sees the copy written.
  if (wholeCopyPending && !folderBacked) request.wholeCopy = data;
  request.changedElsewhere = changedElsewhere;
  request.copyWritten = copyWritten;
  request.guestCopyPath = guestCopyPath;
  request.mountIdentity = mountIdentity;
  request.folderPath = folderPath;
  request.dataOffset = diverted ? 0 : dataOffset;
  request.dataLength = dataLength;

  dirtyBits.forEachSet([&](size_t block) { request.dirtyBlocks.push_back(static_cast<u32>(block)); });
  if (folderBacked) {
    request.volumeBytes = data;
    request.hasLastSyncTime = hasLastSyncTime;
    request.lastSyncTime = lastSyncTime;
    request.convertText = convertText;
    request.fingerprints = fingerprints;
    request.mountListings = mountListings;
  } else {
    std::vector<u8>& bytes = request.blockBytes = std::move(blockBuffer);
    bytes.clear();
    bytes.reserve(request.dirtyBlocks.size() * bytesPerBlock);
    const std::vector<u32>& blocks = request.dirtyBlocks;
    // Consecutive blocks are copied as one run: blocks 3, 4, 5 and 9 take two inserts, and the
    // bytes keep dirtyBlocks' order.
    for (size_t first = 0; first < blocks.size();) {
      size_t last = first;
      while (last + 1 < blocks.size() && blocks[last + 1] == blocks[last] + 1) ++last;
      const u8* run = data.data() + blocks[first] * bytesPerBlock;
      bytes.insert(bytes.end(), run, run + (last - first + 1) * bytesPerBlock);
      first = last + 1;
    }
  }
  // All bits are cleared here; commit sets them again for the blocks it took.
  dirtyBits.resetAll();
  anyDirty = false;
  return request;
}

}  // namespace qelp
