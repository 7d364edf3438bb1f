#pragma once
// A mounted medium that keeps the guest's changes and reports its saving state.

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

// Media are always destroyed through their own type, so the interface has no
// virtual destructor; the protected one keeps anyone from deleting through it.
class AutosavedMedium {
 public:
  virtual MediaStatus status() const = 0;

 protected:
  AutosavedMedium() = default;
  AutosavedMedium(const AutosavedMedium&) = default;
  AutosavedMedium& operator=(const AutosavedMedium&) = default;
  ~AutosavedMedium() = default;
};

}  // namespace qelp
