#pragma once
// Silences the standard error descriptor for a while, for a library call
// that prints diagnostics of its own instead of reporting them (alsa-lib,
// loaded by SDL, prints a screenful on a machine without a sound card).
// Whatever any thread writes to standard error meanwhile is lost, so it is
// kept to short calls made before other threads run.

namespace qelp::platform {

class QuietStandardError final {
 public:
  // Points descriptor 2 at /dev/null; nothing changes when that fails.
  QuietStandardError();
  // Puts the original standard error back.
  ~QuietStandardError();
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved = -1;  // a copy of the original descriptor 2, -1 when nothing was changed
};

}  // namespace qelp::platform
