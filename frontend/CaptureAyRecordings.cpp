#include "frontend/CaptureAyRecordings.h"

#include <cstdio>
#include <system_error>

#include "audio/AyRecorders.h"
#include "audio/MockingboardCard.h"
#include "control/EmulationController.h"
#include "frontend/OutputMessages.h"
#include "services/OutputFile.h"

namespace qelp {

namespace {

constexpr const char* ymTitle = "QELP capture";

bool wantsAyRecordings(const HeadlessOptions& options, const MockingboardCard* card) {
  return card && (!options.vgmPath.empty() || !options.ymPath.empty());
}

}  // namespace

void startAyRecordings(const HeadlessOptions& options, EmulationController& controller,
                       MockingboardCard* card) {
  if (!wantsAyRecordings(options, card)) return;
  MachineLock lock = controller.lockMachine();
  card->startAyCapture(options.pal ? ayCaptureFrameCyclesPal : ayCaptureFrameCyclesNtsc);
}

bool finishAyRecordings(const HeadlessOptions& options, EmulationController& controller,
                        MockingboardCard* card) {
  if (!wantsAyRecordings(options, card)) return true;
  AyCapture capture;
  {
    MachineLock lock = controller.lockMachine();
    capture = card->takeAyCapture();
  }
  const size_t writes = capture.events.size();
  if (!options.vgmPath.empty() && !writeAyCapture(options.vgmPath, writeVgm(capture), "VGM", writes))
    return false;
  if (!options.ymPath.empty() &&
      !writeAyCapture(options.ymPath, writeYm5(capture, 0, ymTitle), "YM5", writes))
    return false;
  return true;
}

bool writeAyCapture(const std::string& path, const std::vector<u8>& bytes, const char* kindName,
                    size_t writeCount) {
  const OutputOutcome written = writeOutputWhole(path, bytes.data(), bytes.size());
  reportAyCapture(path, written, kindName, writeCount);
  return written.written();
}

void reportAyCapture(const std::string& path, const OutputOutcome& outcome, const char* kindName,
                     size_t writeCount) {
  const std::string line =
      outcome.written()
          ? outputWrittenLine(path, std::string(kindName) + ", " + std::to_string(writeCount) + " AY writes")
          : outputFailedLine(ayOption(kindName), path, outcome, "the recording");
  std::fputs(line.c_str(), stderr);
}

const char* ayOption(std::string_view kindName) { return kindName == "VGM" ? "--vgm" : "--ym"; }

}  // namespace qelp
