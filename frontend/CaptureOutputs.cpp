#include "frontend/CaptureOutputs.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "control/EmulationController.h"
#include "frontend/OutputMessages.h"
#include "frontend/ScreenImage.h"
#include "services/CountText.h"
#include "video/TextScreenDump.h"
#include "video/VideoRenderer.h"

namespace qelp {

std::string registerLine(const M6502& cpu, u64 cycles) {
  char line[96];
  std::snprintf(line, sizeof line, "PC=%04X A=%02X X=%02X Y=%02X SP=%02X P=%02X CYCLES=%llu\n", cpu.PC, cpu.A,
                cpu.X, cpu.Y, cpu.SP, cpu.P, static_cast<unsigned long long>(cycles));
  return line;
}

ScreenOutcome captureScreen(const HeadlessOptions& options, EmulationController& controller,
                            bool guestEnded) {
  Memory& memory = controller.memory;
  // The renderer's buffers are large; keep them off the stack.
  auto renderer = std::make_unique<VideoRenderer>();
  if (memory.iieMode) {
    renderer->auxRamSource = memory.auxRam.data();
    renderer->auxRamThisFrame = memory.auxRam.data();
  }

  ScreenOutcome outcome;
  int width = 0;
  int height = 0;
  const u32* pixels = nullptr;
  ScreenText text;
  {
    MachineLock lock = controller.lockMachine();
    // A run that stopped while the beam drew a frame, or a guest that ended
    // in one, may have stored or switched after the beam passed the rows
    // concerned; the screen shows all of it from the next frame on, and so
    // does the screenshot.
    if (guestEnded || VideoRenderer::beamInsideFrame(memory)) {
      renderer->renderNextFrame(memory);
    } else {
      renderer->render(memory);
    }
    renderer->finishComposite();
    width = renderer->outputWidth();
    height = renderer->outputHeight();
    pixels = renderer->pixels();
    if (options.screenText) text = screenText(memory);
  }

  const ColourStats stats = colourStats(width, height, pixels);
  outcome.differingPixels = stats.differingPixels;
  std::fprintf(stderr, "[QELP headless] capture: %dx%d, %s, %s/%s pixels differ from the background\n", width,
               height, counted(stats.distinctColours, "colour").c_str(),
               groupedDigits(stats.differingPixels).c_str(),
               groupedDigits(static_cast<u64>(std::max(width * height, 0))).c_str());

  if (options.screenText) {
    std::fwrite(text.text.data(), 1, text.text.size(), stdout);
    std::fflush(stdout);
    if (text.rowCount == 0) {
      std::fputs(
          "[QELP headless] --screen-text printed nothing: the screen shows full-screen graphics, which "
          "hold no text\n",
          stderr);
    }
  }

  if (!options.screenshotPath.empty()) {
    const OutputOutcome written = writePpm(options.screenshotPath, width, height, pixels);
    const std::string line = written.written() ? outputWrittenLine(options.screenshotPath)
                                               : outputFailedLine("--screenshot", options.screenshotPath,
                                                                  written, "the screenshot");
    std::fputs(line.c_str(), stderr);
    outcome.screenshotWritten = written.written();
    outcome.stopped = stoppedByRequest(written.error);
  }
  return outcome;
}

}  // namespace qelp
