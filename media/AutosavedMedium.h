#pragma once
// A mounted medium that keeps the guest's changes and reports its saving state.

#include <memory>
#include <string>

// A medium's saving state, as a front end would show it.
struct MediaStatus {
  bool mounted = false;             // a medium is loaded
  bool dirty = false;               // loaded and holding changes not yet saved
  std::string path;                 // the image file as mounted
  std::string state = "unmounted";  // "unmounted", "error", "saving", "pending", "disabled", "saved",
                                    // "diverted" or "session"
  std::string detail;               // the last save error, or the diversion notice
};

namespace qelp {

class MediaCommitExecutor;
class MediaCommitOperation;

// Media are always destroyed through their own type, so the interface has no
// virtual destructor; the protected one keeps anyone from deleting through it.
class AutosavedMedium {
 public:
  // One autosave step, on the thread that runs the machine under its mutex:
  // collects a finished save, and once the medium has been still for a
  // second (or at once with `force`) snapshots it and submits a save job.
  // Returns the save in flight afterwards, empty when none. A medium that
  // never saves keeps this default.
  virtual std::shared_ptr<MediaCommitOperation> pollAutosave(MediaCommitExecutor& /*executor*/,
                                                             bool /*force*/) {
    return {};
  }
  virtual MediaStatus status() const = 0;

 protected:
  AutosavedMedium() = default;
  AutosavedMedium(const AutosavedMedium&) = default;
  AutosavedMedium& operator=(const AutosavedMedium&) = default;
  ~AutosavedMedium() = default;
};

}  // namespace qelp
