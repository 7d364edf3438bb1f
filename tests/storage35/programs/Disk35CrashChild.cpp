// The child of the crash test: mounts a block image and a capture and
// writes them round after round (blocks into the image, a whole track of
// flux into the capture) while both save in the background, until it is
// killed. Once both media have saved in the background it writes one byte
// to standard output.
// With "once" it writes one round, saves it on its own thread and exits.
// Given a file name after the two media, the child, once it has reported,
// stops itself (SIGSTOP) just before a save moves its temporary file onto
// that file: the test then kills it between the two, every time, rather
// than when its kill happens to arrive in that short gap.
//
//   qelp_storage35_crash_child forever|once <image.2mg> <capture.woz> [<stop before replacing>]

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "../CaptureTestFiles.h"
#include "../CrashStamp.h"
#include "media/MediaCommitExecutor.h"
#include "storage35/Disk35Image.h"
#include "support/StopBeforeReplacing.h"

using namespace qelp;
using namespace qelp::test;

namespace {

// Each look at the clock moves it on, so the quiet second before a save
// passes after a few polls and saves follow one another without a pause.
std::atomic<i64> fakeNow{1'000'000'000'000};
i64 hurriedClock() { return fakeNow += 400'000'000; }

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "crash child: %s\n", why.c_str());
  std::_Exit(2);
}

void writeRound(Disk35Image& image, Disk35Image& capture, Disk35Image& scratch, u32 round) {
  for (unsigned k = 0; k < crashBlockCount; ++k) {
    const auto block = crashStampBlock(crashFirstBlock + k, round);
    if (!image.writeBlock(crashFirstBlock + k, block.data())) fail("block write refused");
  }
  for (unsigned k = 0; k < crashTrackBlocks; ++k) {
    const auto block = crashStampBlock(k, round);
    if (!scratch.writeBlock(k, block.data())) fail("scratch write refused");
  }
  std::vector<u8> cells;
  scratch.encodeTrack(0, 0, cells);
  const u32 revolution = capture.revolutionTicks(0, 0);
  const i64 start = static_cast<i64>(round) * revolution;
  std::vector<u64> transitions;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (cells[i]) transitions.push_back(static_cast<u64>(start) + i * capture.ticksPerCell);
  }
  if (!capture.writeFluxTrack(0, 0, start, start + revolution, transitions.data(),
                              static_cast<int>(transitions.size()), 0)) {
    fail("flux write refused");
  }
}

// Notices a medium's first finished background save: the save it had in
// flight is gone without an error.
struct SaveWatch {
  std::shared_ptr<MediaCommitOperation> seen;
  bool saved = false;
  void look(const std::shared_ptr<MediaCommitOperation>& inFlight, const AutosaveTracker& tracker) {
    if (seen && inFlight != seen && tracker.lastError.empty()) saved = true;
    if (inFlight) seen = inFlight;
  }
};

void saveAndWait(Disk35Image& disk) {
  Disk35Image::PendingWriteBack save;
  disk.prepareWriteBack(save);
  std::string error;
  if (!save.commit(error, nullptr)) fail("save failed: " + error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) fail("usage: forever|once <image.2mg> <capture.woz> [<stop before replacing>]");
  const std::string mode = argv[1];
  const std::string stopBefore = argc == 5 ? argv[4] : "";
  Disk35Image image;
  Disk35Image capture;
  Disk35Image scratch;  // the block image the capture's track is encoded from
  std::string error;
  if (!mountBlockImageFile(image, argv[2], error)) fail(std::string(argv[2]) + ": " + error);
  if (!mountCaptureFile(capture, argv[3], error)) fail(std::string(argv[3]) + ": " + error);
  Disk35Image::LoadedDisk blank;
  blank.blocks.assign(800 * 512, 0);
  if (!scratch.mount(std::move(blank))) fail("scratch mount refused");
  if (!image.autosaveEnabled) fail("saving is off");

  // Rounds continue from the one already saved, so every round is new.
  std::array<u8, 512> first{};
  if (!image.readBlock(crashFirstBlock, first.data())) fail("read refused");
  u32 round = static_cast<u32>(std::max<i64>(crashStampOf(crashFirstBlock, first.data()), 0)) + 1;

  writeRound(image, capture, scratch, round);
  if (mode == "once") {
    saveAndWait(image);
    saveAndWait(capture);
    return 0;
  }
  // A round, then polls until a quiet second has passed on the hurried
  // clock: a save starts whenever none is running, and the next rounds are
  // written while it runs.
  qelp::detail::setAutosaveTestClock(hurriedClock);
  MediaCommitExecutor& executor = mediaCommitExecutor();
  // Reported once both media have finished a background save, so that the
  // kills fall among the saves that follow.
  SaveWatch imageSaves;
  SaveWatch captureSaves;
  bool reported = false;
  for (;;) {
    writeRound(image, capture, scratch, ++round);
    for (int poll = 0; poll < 4; ++poll) {
      imageSaves.look(image.pollAutosave(executor, false), image.tracker);
      captureSaves.look(capture.pollAutosave(executor, false), capture.tracker);
    }
    if (!reported && imageSaves.saved && captureSaves.saved) {
      if (::write(1, "R", 1) != 1) fail("cannot report");
      reported = true;
      if (!stopBefore.empty()) stopBeforeReplacing([&](std::string_view name) { return name == stopBefore; });
    }
  }
}
