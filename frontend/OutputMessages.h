#pragma once
// The lines a run prints about its output files, built in this one place so
// that every output says the same things the same way, before and after the
// run: the option, the path as given (escaped, as every name from outside
// is), and the system's reason.
//
//   --wav: cannot write <path>: <reason>                     (before the run)
//   ERROR: --wav: cannot write <path>: <reason>[; the recording is kept as <kept>]
//   ERROR: --wav: cannot write <path>: <reason>; the recording is lost: no copy of it could be kept
//   [QELP headless] wrote <path>[ (<detail>)]
//   [QELP headless] <option>: did not write <path>: <reason>

#include <string>
#include <string_view>

#include "services/OutputFile.h"

namespace qelp {

// The reason an output could not be written: the system's words, after what
// refused when that is not the output itself ("the temporary folder <path>").
[[nodiscard]] std::string outputReasonText(const OutputError& error);

// "<option>: cannot write <path>: <reason>", with no line feed.
[[nodiscard]] std::string cannotWriteText(std::string_view option, const std::string& path,
                                          const OutputError& error);
[[nodiscard]] std::string cannotWriteText(std::string_view option, const std::string& path,
                                          std::string_view reason);

// The line of an output that failed after the run began: "ERROR: " and
// cannotWriteText, then, when its bytes were kept, "; <what> is kept as
// <kept>", or, when nowhere could hold them, "; <what> is lost: no copy of
// it could be kept"; a line feed ends it.
[[nodiscard]] std::string outputFailedLine(std::string_view option, const std::string& path,
                                           const OutputOutcome& outcome, std::string_view what);

// "[QELP headless] wrote <path> (<detail>)", without the parenthesis when
// `detail` is empty; a line feed ends it.
[[nodiscard]] std::string outputWrittenLine(const std::string& path, std::string_view detail = {});

// Why an output was not written when an earlier one failed: that failure
// ends the run, and the outputs after it are named with this reason.
inline constexpr std::string_view endedByFailedOutput =
    "the run ended when an output above could not be written";

// The line of an output the run never started, so nothing was written:
// "[QELP headless] <option>: did not write <path>: <reason>", then, when
// something already stands at the path, "; the file already there was left
// as it was"; a line feed ends it.
[[nodiscard]] std::string outputNotWrittenLine(std::string_view option, const std::string& path,
                                               std::string_view reason);

}  // namespace qelp
