// Options the run at hand cannot use: a user who gave one learns at once why
// it changed nothing, instead of finding out from the result.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "control/InstructionTrace.h"
#include "frontend/HeadlessOptions.h"
#include "services/Logger.h"
#include "services/TextEscape.h"

namespace qelp {

namespace {

// An option that only one of the two modes reads.
struct ModeOption {
  const char* name;
  bool capture;      // true: read only by a capture run; false: only by an interactive run
  const char* note;  // why the other mode ignores it
};

constexpr ModeOption modeOptions[] = {
    {"--port", false, "a capture run builds no serial card and listens for no telnet client"},
    {"--setup", false, "a capture run pastes no setup text (--type types in both modes)"},
    {"--paste-after", false, "a capture run pastes no setup text (--type types in both modes)"},
    {"--no-setup", false, "a capture run pastes no setup text anyway"},
    {"--speed", true, "an interactive run goes at the machine's own speed, in real time"},
    {"--pal", true, "an interactive run keeps the NTSC timing"},
};

// A misspelt field would otherwise show up only as its own text in every line.
void warnUnknownTraceFields(const std::string& format) {
  const std::vector<std::string> unknown = unknownTraceFields(format);
  if (unknown.empty()) return;
  std::string names;
  for (const std::string& name : unknown) names += (names.empty() ? "" : ", ") + name;
  logWarn("--trace-format", names +
                                (unknown.size() == 1 ? " is no field and is written as it is"
                                                     : " are no fields and are written as they are") +
                                " (the fields: " + traceFieldList() + ")");
}

// A screenshot is a PPM image whatever its name: a name that promises
// another kind of image gets one word, so that a viewer refusing the file
// is no mystery.
void warnScreenshotName(const std::string& path) {
  static constexpr std::string_view otherImageKinds[] = {".png", ".jpg", ".jpeg", ".gif",
                                                         ".bmp", ".tif", ".tiff", ".webp"};
  std::string extension = std::filesystem::path(path).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(std::begin(otherImageKinds), std::end(otherImageKinds), extension) ==
      std::end(otherImageKinds))
    return;
  logWarn("--screenshot", escapeOutsideText(path) + " will hold a PPM image (binary P6), not a " +
                              escapeOutsideText(std::filesystem::path(path).extension().string()) +
                              " one: every screenshot is a PPM image, whatever its name says");
}

}  // namespace

int timesGiven(const HeadlessOptions& options, std::string_view name) {
  return static_cast<int>(std::count(options.given.begin(), options.given.end(), name));
}

void warnIneffectiveOptions(const HeadlessOptions& options) {
  if (const int disks = timesGiven(options, "--disk"); disks > 1) {
    logWarn("--disk", "given " + std::to_string(disks) +
                          " times, but one disk is mounted (in drive 1): " + options.diskPath + " is used");
  }
  for (const ModeOption& option : modeOptions) {
    if (option.capture == options.captureMode || timesGiven(options, option.name) == 0) continue;
    logWarn(option.name, std::string("does nothing here: ") + option.note);
  }
  if (options.captureMode && !options.screenshotPath.empty()) warnScreenshotName(options.screenshotPath);
  if (options.traceFlags[static_cast<size_t>(OsTraceKind::cpmBdos)] && options.z80Slot == 0)
    logWarn("--trace-bdos", "does nothing here: there is no Z80 card (--softcard, --als or --softcard2)");
  if (timesGiven(options, "--trace-format") > 0 && options.traceFile.empty()) {
    logWarn("--trace-format", "does nothing here: it is the line format of --trace-file, which is not given");
    return;
  }
  warnUnknownTraceFields(options.traceFormat);
}

}  // namespace qelp
