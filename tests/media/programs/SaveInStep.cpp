// Saves a Disk II image as a run of the program does at its end, with its
// exchange of the image's name played in step with another process's:
//
//   qelp_save_in_step <image.nib> <track> <meeting folder>
//
// The guest writes one nibble (0xD5 at position 100) on <track>; the image
// is then saved. The two processes meet through marks in the meeting folder
// (the first of each kind made exclusively, so exactly one of them is
// first):
//   - each marks "<pid>.judged" once its save judged the image's name for
//     the last time before its turn (as its new file is made), and
//     exchanges only once the other did too (so both judged the file
//     mounted, and the other takes its turn next);
//   - a process that finds the folder's turn held by another marks
//     "<pid>.waiting";
//   - just after its exchange, the first process to get there marks
//     "<pid>.exchanged" and waits until the other has exchanged too or waits
//     for its turn; the second marks "<pid>.exchanged" and waits until the
//     first has checked and undone its exchange ("<pid>.done").
// Without turns the two exchanges so cross every time; with them, the
// second waits for its turn instead. Every wait has a cap; a process whose
// wait ran out says so and exits 3, since the two never met.
//
// Prints "saved to <path>", the file its writes went to (the image or the
// guest copy it names), and exits 0; or prints why not and exits 1.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "media/DiskImage.h"
#include "services/TemporaryFile.h"

namespace {

namespace fs = std::filesystem;

constexpr auto meetingCap = std::chrono::seconds(60);

fs::path meeting;
const std::string me = std::to_string(::getpid());
std::string missed;  // the marks a wait for the other process ran out on, if any

void mark(const std::string& what) {
  if (std::FILE* made = std::fopen((meeting / (me + "." + what)).c_str(), "w")) std::fclose(made);
}

// Whether another process made a mark ending in one of `endings`.
bool otherMarked(std::initializer_list<const char*> endings) {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(meeting, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(me + ".")) continue;
    for (const char* ending : endings) {
      if (name.ends_with(ending)) return true;
    }
  }
  return false;
}

void waitFor(std::initializer_list<const char*> endings) {
  const auto deadline = std::chrono::steady_clock::now() + meetingCap;
  while (!otherMarked(endings)) {
    if (std::chrono::steady_clock::now() > deadline) {
      for (const char* ending : endings)
        missed += std::string(missed.empty() ? "" : " or ") + "\"" + ending + "\"";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void meetAtTheExchange(const std::string& image) {
  qelp::TemporaryFile::setSeamForTests([image](qelp::TemporaryFile::Stage stage,
                                               const qelp::platform::FolderHandle&, const std::string&,
                                               const std::string& to) {
    using Stage = qelp::TemporaryFile::Stage;
    if (to != image) return;
    if (stage == Stage::made) {
      // The save's last look at the name is behind it: it takes its turn next.
      mark("judged");
    } else if (stage == Stage::waitingForTurn) {
      mark("waiting");
    } else if (stage == Stage::beforeRename) {
      waitFor({".judged"});
    } else if (stage == Stage::afterRename) {
      const bool first = ::mkdir((meeting / "first").c_str(), 0700) == 0;
      mark("exchanged");
      if (first) {
        waitFor({".exchanged", ".waiting"});
      } else {
        waitFor({".done"});
      }
    } else if (stage == Stage::checked) {
      mark("done");
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qelp_save_in_step <image.nib> <track> <meeting folder>\n");
    return 2;
  }
  const std::string path = argv[1];
  meeting = argv[3];
  meetAtTheExchange(fs::path(path).filename().string());
  DiskImage image;
  image.writeBackEnabled = true;
  if (!image.load(path)) {
    std::printf("%s\n", image.lastError.c_str());
    return 1;
  }
  image.pokeNibble(std::atoi(argv[2]), 100, 0xD5);
  if (!image.flush()) {
    std::printf("%s\n", image.lastError.c_str());
    return 1;
  }
  const std::string copy = image.tracker.divertedPath;
  std::printf("saved to %s\n", copy.empty() ? path.c_str() : copy.c_str());
  if (!missed.empty()) {
    std::printf("the other process never made its mark %s\n", missed.c_str());
    return 3;
  }
  return 0;
}
