// The lines about output files, all built in one place: the option, the
// name escaped as every name from outside is, and the system's reason.

#include "frontend/OutputMessages.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/StopRequest.h"

namespace {

using qelp::OutputError;
using qelp::OutputOutcome;

// ESC, CR, LF, DEL and the C1 control NEL (two bytes in UTF-8).
const std::string oddName = "a\x1b[2J\r\n\x7f\xc2\x85.out";
const std::string oddShown = "a\\x1B[2J\\r\\n\\x7F\\xC2\\x85.out";

TEST(OutputMessages, EveryShapeEscapesTheNamesAndGivesTheReason) {
  OutputError full{std::make_error_code(std::errc::no_space_on_device), {}, {}};
  OutputError spool{std::make_error_code(std::errc::no_such_file_or_directory), "the temporary folder",
                    "/tmp/\x1b"
                    "x"};
  OutputOutcome kept;
  kept.error = {qelp::platform::stopRequestedError(), {}, {}};
  kept.kept = "a.kept\x7f";
  OutputOutcome refused;
  refused.error = {std::make_error_code(std::errc::operation_not_permitted), {}, {}};

  const std::pair<std::string, std::string> cases[] = {
      {qelp::cannotWriteText("--profile", oddName, full),
       "--profile: cannot write " + oddShown + ": No space left on device"},
      {qelp::cannotWriteText("--wav", oddName, spool),
       "--wav: cannot write " + oddShown + ": the temporary folder /tmp/\\x1Bx: No such file or directory"},
      {qelp::cannotWriteText("--ym", oddName, "--vgm writes it too"),
       "--ym: cannot write " + oddShown + ": --vgm writes it too"},
      {qelp::outputFailedLine("--screenshot", oddName, refused, "the screenshot"),
       "ERROR: --screenshot: cannot write " + oddShown + ": Operation not permitted\n"},
      {qelp::outputFailedLine("--trace-file", oddName, kept, "the rest of the trace"),
       "ERROR: --trace-file: cannot write " + oddShown +
           ": interrupted by a stop signal; the rest of the trace is kept as a.kept\\x7F\n"},
      {qelp::outputWrittenLine(oddName, "184 addresses"),
       "[QELP headless] wrote " + oddShown + " (184 addresses)\n"},
      {qelp::outputWrittenLine(oddName), "[QELP headless] wrote " + oddShown + "\n"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

}  // namespace
