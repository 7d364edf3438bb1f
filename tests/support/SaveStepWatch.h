#pragma once
// Crash-safety tests kill a process at a step of a save, as the folders the
// files lie in report it through inotify, rather than after a time guessed
// on the host's clock. A save through a temporary sibling
// ("<name>.<pid>-<n>.qelptmp") shows three steps: the temporary file
// created (or, made without a name, named), the temporary file written
// (closed), and the file replaced (the
// temporary file moved onto its name). A save that writes into the file
// itself, skipping the temporary file, shows as the file's own name closed
// after it was opened for writing (a write alone cannot tell: setting a
// file's time shows as one too): the watch notes it, and its waits end at
// once when it comes.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qelp::test {

enum class SaveStep { tempCreated, tempWritten, fileReplaced };
inline constexpr std::array<SaveStep, 3> saveSteps = {SaveStep::tempCreated, SaveStep::tempWritten,
                                                      SaveStep::fileReplaced};

class SaveStepWatch {
 public:
  explicit SaveStepWatch(const std::vector<std::filesystem::path>& folders)
      : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const std::filesystem::path& folder : folders) {
      const int watch =
          fd < 0 ? -1 : inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
      if (watch < 0 && fd >= 0) {
        close(fd);
        fd = -1;
      }
      watched.emplace_back(watch, folder);
    }
  }
  ~SaveStepWatch() {
    if (fd >= 0) close(fd);
  }
  SaveStepWatch(const SaveStepWatch&) = delete;
  SaveStepWatch& operator=(const SaveStepWatch&) = delete;

  bool ok() const { return fd >= 0; }

  // Forgets the events so far.
  void drain() {
    while (readEvents(0, [](const inotify_event&) {})) {
    }
  }

  // Waits up to `millis` for `step` of the save of the file named `file`
  // (any file of the watched folders when empty); true when it happened.
  // False at once when the file was written in place.
  bool waitFor(SaveStep step, const std::string& file, int millis) {
    if (sawWriteInPlace(file)) return false;
    bool seen = false;
    readEvents(millis, [&](const inotify_event& event) {
      const std::string name = event.len ? event.name : "";
      const bool temp = name.ends_with(".qelptmp") && (file.empty() || name.starts_with(file + "."));
      bool match = false;
      switch (step) {
        case SaveStep::tempCreated:
          match = temp && (event.mask & IN_CREATE) != 0;
          break;
        case SaveStep::tempWritten:
          match = temp && (event.mask & IN_CLOSE_WRITE) != 0;
          break;
        case SaveStep::fileReplaced:
          match = !name.ends_with(".qelptmp") && (file.empty() || name == file) &&
                  (event.mask & IN_MOVED_TO) != 0;
          break;
      }
      if (match && !seen) {
        for (const auto& [watch, folder] : watched) {
          if (watch == event.wd) seenFile = folder / name;
        }
      }
      seen |= match;
    });
    return seen;
  }

  // The file whose step the last successful wait saw: for the first two
  // steps the save's temporary file, which a kill that lands inside that
  // save leaves behind.
  const std::filesystem::path& seenFileOfStep() const { return seenFile; }

  // Waits for `step` until `deadline`; false when it did not come by then,
  // or at once when the file was written in place.
  bool waitUntil(SaveStep step, const std::string& file, std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline && !sawWriteInPlace(file)) {
      if (waitFor(step, file, 100)) return true;
    }
    return false;
  }

  // Whether the file named `file` itself (any file of the watched folders
  // when empty) was opened for writing, among the events read so far: a
  // save that skipped its temporary file. Only the process under test
  // writes these names while the watch runs.
  bool sawWriteInPlace(const std::string& file) const {
    return file.empty() ? !writtenInPlace.empty() : writtenInPlace.contains(file);
  }
  // The names opened for writing so far, for a failure's message.
  std::string namesWrittenInPlace() const {
    std::string names;
    for (const std::string& name : writtenInPlace) names += (names.empty() ? "" : ", ") + name;
    return names;
  }
  // sawWriteInPlace, after reading every event that waits (its step lost).
  bool wroteInPlace(const std::string& file) {
    drain();
    return sawWriteInPlace(file);
  }

 private:
  // Hands each waiting event to `each`, after waiting up to `millis` for
  // one; false when there was none.
  template <class Each>
  bool readEvents(int millis, Each each) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, millis) <= 0) return false;
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string name = event->len ? event->name : "";
      // A file made without a name (O_TMPFILE) closes under "#<inode>" the
      // descriptor it was made by, even once it has a name: no file of the
      // folder's.
      if ((event->mask & IN_CLOSE_WRITE) != 0 && !name.empty() && !name.ends_with(".qelptmp") &&
          !name.starts_with('#'))
        writtenInPlace.insert(name);
      each(*event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return got > 0;
  }

  int fd;
  std::vector<std::pair<int, std::filesystem::path>> watched;  // watch descriptor, folder
  std::filesystem::path seenFile;
  std::set<std::string> writtenInPlace;  // names opened for writing, not replaced
};

// Where the kills of a crash test go, and whether they land inside saves.
//
// A kill sent when a folder reports a step races the save, which goes on
// until the kill arrives: it landed inside the save only when the save's
// temporary file is still there afterwards. After "temporary file created"
// most kills land (nine in ten for an image on ext4); after "temporary file
// written" the rename follows at once and almost none do (0 and 6 of 1,000
// under AddressSanitizer), so there the tests have the child stop itself
// before the rename (StopBeforeReplacing) and every kill lands. Kills go on
// at those two steps until each has landed inside a save `landedWanted`
// times, at most `maxKillsAtStep` kills each; the test then fails where
// fewer than one kill in a hundred lands, on a file system where the kills
// drift past the saves, which is so noticed, or where a save no longer goes
// through a temporary file.
//
// Kills go to `places` (files, or folders) in turn and to every step in
// turn for the `planned` kills, then only where landed kills are short.
class KillPlan {
 public:
  static constexpr int landedWanted = 10;
  static constexpr int maxKillsAtStep = 1000;

  KillPlan(int planned, size_t places) : planned(planned), counts(places) {}

  struct Target {
    size_t place;
    size_t step;  // index into saveSteps
  };
  // Where kill `kill` (0, 1, ...) goes; none once the kills are done.
  std::optional<Target> next(int kill) const {
    if (kill < planned) {
      const size_t k = static_cast<size_t>(kill);
      return Target{k / saveSteps.size() % counts.size(), k % saveSteps.size()};
    }
    for (size_t place = 0; place < counts.size(); ++place) {
      for (size_t step : insideSteps) {
        const Count& c = counts[place][step];
        if (c.landed < landedWanted && c.kills < maxKillsAtStep) return Target{place, step};
      }
    }
    return std::nullopt;
  }
  // A kill at `target`, and whether it left the save's temporary file.
  void record(Target target, bool leftTemporaryFile) {
    Count& c = counts[target.place][target.step];
    ++c.kills;
    if (leftTemporaryFile) ++c.landed;
  }
  // What fell short of landedWanted, one line each; empty when nothing did.
  std::string shortfall() const {
    std::string text;
    for (size_t place = 0; place < counts.size(); ++place) {
      for (size_t step : insideSteps) {
        const Count& c = counts[place][step];
        if (c.landed >= landedWanted) continue;
        text += "place " + std::to_string(place) + ", step " + std::to_string(step) + ": only " +
                std::to_string(c.landed) + " of " + std::to_string(c.kills) +
                " kills landed inside a save; the kills drift past the saves here\n";
      }
    }
    return text;
  }

 private:
  struct Count {
    int kills = 0;
    int landed = 0;  // kills that left the temporary file
  };
  static constexpr std::array<size_t, 2> insideSteps = {0, 1};  // created, written

  int planned;
  std::vector<std::array<Count, saveSteps.size()>> counts;  // by place and step
};

}  // namespace qelp::test
