/*
 * Builds the text of the output-file messages, passing each path from outside through
 * escapeOutsideText. The OutputError overload of cannotWriteText only turns the error into a
 * reason string and hands it to the string_view overload, so each wording lives in one place.
 */
#include "frontend/OutputMessages.h"

#include <filesystem>
#include <system_error>

#include "services/TextEscape.h"

namespace qelp {

std::string outputReasonText(const OutputError& error) {
  const std::string reason = error.code.message();
  // An empty role means the output itself refused, so no path is repeated and only the system
  // message is returned.
  if (error.refusedRole.empty()) return reason;
  return error.refusedRole + " " + escapeOutsideText(error.refusedPath.string()) + ": " + reason;
}

std::string cannotWriteText(std::string_view option, const std::string& path, const OutputError& error) {
  return cannotWriteText(option, path, outputReasonText(error));
}

std::string cannotWriteText(std::string_view option, const std::string& path, std::string_view reason) {
  std::string text(option);
  text += ": cannot write ";
  text += escapeOutsideText(path);
  text += ": ";
  text += reason;
  return text;
}

std::string outputFailedLine(std::string_view option, const std::string& path, const OutputOutcome& outcome,
                             std::string_view what) {
  std::string line = "ERROR: " + cannotWriteText(option, path, outcome.error);
  // A kept copy takes precedence: `lost` is read only when `kept` is empty.
  if (!outcome.kept.empty()) {
    line += "; ";
    line += what;
    line += " is kept as ";
    line += escapeOutsideText(outcome.kept.string());
  } else if (outcome.lost) {
    line += "; ";
    line += what;
    line += " is lost: no copy of it could be kept";
  }
  line += '\n';
  return line;
}

std::string outputWrittenLine(const std::string& path, std::string_view detail) {
  std::string line = "[QELP headless] wrote " + escapeOutsideText(path);
  if (!detail.empty()) {
    line += " (";
    line += detail;
    line += ')';
  }
  line += '\n';
  return line;
}

std::string outputNotWrittenLine(std::string_view option, const std::string& path, std::string_view reason) {
  std::string line = "[QELP headless] ";
  line += option;
  line += ": did not write ";
  line += escapeOutsideText(path);
  line += ": ";
  line += reason;
  std::error_code error;
  // symlink_status looks at the path itself, so a dangling link also counts as something already
  // there. On any error other than not-found the status is unknown, exists gives false, and the
  // note is left out.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, error)))
    line += "; the file already there was left as it was";
  line += '\n';
  return line;
}

}  // namespace qelp
