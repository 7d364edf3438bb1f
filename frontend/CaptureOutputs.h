#pragma once
// What a capture run hands back besides its exit code: the register line and
// the rendered screen (capture statistics, text screen, PPM screenshot).

#include <string>

#include "frontend/HeadlessOptions.h"
#include "services/Types.h"

class EmulationController;
class M6502;

namespace qelp {

// "PC=xxxx A=xx X=xx Y=xx SP=xx P=xx CYCLES=n" and a line feed.
[[nodiscard]] std::string registerLine(const M6502& cpu, u64 cycles);

struct ScreenOutcome {
  bool screenshotWritten = true;  // false: --screenshot could not be written
  bool stopped = false;           // a stop request ended the wait for its FIFO or device
  size_t differingPixels = 0;     // pixels that differ from the background
};

// Renders the screen, prints the capture statistics, then the text screen
// (--screen-text) to standard output and the screenshot (--screenshot).
// The picture is the last frame as the beam drew it, or the next frame,
// drawn from the present memory and switches, when the run stopped while
// the beam drew a frame or `guestEnded` (the CPU halted or the guest exited
// through the test port, wherever the frame's budget then ran to).
[[nodiscard]] ScreenOutcome captureScreen(const HeadlessOptions& options, EmulationController& controller,
                                          bool guestEnded);

}  // namespace qelp
