#pragma once
// Crash-safety tests kill a process at a step of a save, as the folders the
// files lie in report it through inotify, rather than after a time guessed
// on the host's clock. A save through a temporary sibling
// ("<name>.<pid>-<n>.qelptmp") shows three steps: the temporary file
// created, the temporary file written (closed), and the file replaced (the
// temporary file moved onto its name).

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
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
      if (fd >= 0 && inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        close(fd);
        fd = -1;
      }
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
  bool waitFor(SaveStep step, const std::string& file, int millis) {
    bool seen = false;
    readEvents(millis, [&](const inotify_event& event) {
      const std::string name = event.len ? event.name : "";
      const bool temp = name.ends_with(".qelptmp") && (file.empty() || name.starts_with(file + "."));
      switch (step) {
        case SaveStep::tempCreated:
          seen |= temp && (event.mask & IN_CREATE) != 0;
          break;
        case SaveStep::tempWritten:
          seen |= temp && (event.mask & IN_CLOSE_WRITE) != 0;
          break;
        case SaveStep::fileReplaced:
          seen |= !name.ends_with(".qelptmp") && (file.empty() || name == file) &&
                  (event.mask & IN_MOVED_TO) != 0;
          break;
      }
    });
    return seen;
  }

  // Waits for `step` until `deadline`; false when it did not come by then.
  bool waitUntil(SaveStep step, const std::string& file, std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitFor(step, file, 100)) return true;
    }
    return false;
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
      each(*event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return got > 0;
  }

  int fd;
};

}  // namespace qelp::test
