#include "frontend/OutputPathChecks.h"

#include <string>
#include <system_error>

#include "services/OutputTargetCheck.h"
#include "services/TextEscape.h"

namespace qelp {

namespace {

struct OutputOption {
  const char* name;                    // the option, as the message shows it
  std::string HeadlessOptions::*path;  // its path in the options
  OutputWrite how;                     // how the file is written at the end
};

// In the order the options are usually given; the first failure is reported.
constexpr OutputOption outputOptions[] = {
    {"--screenshot", &HeadlessOptions::screenshotPath, OutputWrite::direct},
    {"--trace-file", &HeadlessOptions::traceFile, OutputWrite::direct},
    {"--profile", &HeadlessOptions::profilePath, OutputWrite::whole},
    {"--vgm", &HeadlessOptions::vgmPath, OutputWrite::whole},
    {"--ym", &HeadlessOptions::ymPath, OutputWrite::whole},
    {"--wav", &HeadlessOptions::wavPath, OutputWrite::whole},
};

}  // namespace

bool checkOutputPaths(const HeadlessOptions& options, std::FILE* err) {
  for (const OutputOption& option : outputOptions) {
    const std::string& path = options.*option.path;
    if (path.empty()) continue;
    std::error_code ec;
    if (!mayWriteOutput(path, option.how, ec)) {
      std::fprintf(err, "%s: cannot write %s: %s\n", option.name, escapeOutsideText(path).c_str(),
                   ec.message().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace qelp
