#include "media/AutosaveTracker.h"

void AutosaveTracker::describe(MediaStatus& out, bool mounted, bool dirty, bool saveAllowed) const {
  if (!mounted) {
    out.state = "unmounted";
  } else if (!lastError.empty()) {
    out.state = "error";
  } else if (inFlight) {
    out.state = "saving";
  } else if (dirty) {
    out.state = saveAllowed ? "pending" : "disabled";
  } else {
    out.state = "saved";
  }
  out.detail = lastError;
  if (mounted && lastError.empty() && !divertedPath.empty()) {
    out.state = "diverted";
    out.detail =
        "the image file was changed by another program and was left untouched; this disk is being saved to " +
        divertedPath;
  }
}
