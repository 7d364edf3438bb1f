#include "frontend/HeadlessMain.h"

#include <cstdio>

#include "frontend/HeadlessOptions.h"

namespace qelp {

int headlessMain(int argc, char** argv) {
  HeadlessOptions options;
  const CommandLineResult commandLine = parseCommandLine(argc, argv, options, stdout, stderr);
  if (!commandLine.proceed) return commandLine.exitCode;
  // commandLine.ay8913Voicing goes to the Mockingboard's process-wide voicing
  // flag once the sound cards exist.

  if (!checkOneZ80Card(options, stderr)) return 1;
  deriveRunSettings(options);
  decideCaptureMode(options);
  if (!checkRecordingsHaveMockingboard(options, stderr)) return 1;
  applyCaptureFrameDefault(options);
  if (!readProgramImages(options.images, options.runAddress, stderr)) return 1;

  std::fprintf(stderr, "capture and interactive runs are not built yet\n");
  return 1;
}

}  // namespace qelp
