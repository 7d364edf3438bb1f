/*
 * Reads a --symbols file under a size cap chosen by its extension. A cc65 debug file is first
 * converted into symbol-file text, and either kind is then parsed into the table.
 * loadSymbolsOption prints the escaped path with the count or the reason.
 */
#include "frontend/SymbolFileLoad.h"

#include <algorithm>
#include <cctype>

#include "control/Cc65DebugInfo.h"
#include "frontend/FilePrefix.h"
#include "services/CountText.h"
#include "services/TextEscape.h"

namespace qelp {

namespace {

bool isDebugFileName(const std::string& path) {
  if (path.size() < 4) return false;
  // Lowercasing the last four characters makes "prog.DBG" count as a debug file too.
  std::string suffix = path.substr(path.size() - 4);
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return suffix == ".dbg";
}

bool parseSymbols(const std::string& path, SymbolTable& table, std::string& error) {
  const bool debugFile = isDebugFileName(path);
  // One byte past each limit, so an oversized file is seen as such.
  const size_t limit = (debugFile ? cc65DebugFileLimitBytes : SymbolTable::maxFileBytes) + 1;
  std::string text;
  if (std::error_code ec; !readFilePrefix(path, limit, text, ec)) {
    error = "cannot read the file: " + ec.message();
    return false;
  }
  // Only the debug path checks the read length here; the size of a plain symbol file is left to
  // parseSymbolFile.
  if (!debugFile) return SymbolTable::parseSymbolFile(table, text, error);

  // A read that fills the whole limit means the file has at least 64 MiB plus one byte. A file of
  // exactly 64 MiB reads 67108864 bytes and passes.
  if (text.size() == limit) {
    error = "the cc65 debug file exceeds 64 MiB";
    return false;
  }
  Cc65LabelText labels;
  // The debug file's labels become symbol-file text, which then goes through the same parser as a
  // plain symbol file.
  if (!cc65LabelsToSymbolText(text, labels, error, "")) return false;
  return SymbolTable::parseSymbolFile(table, labels.text, error);
}

}  // namespace

bool loadSymbolsOption(const std::string& path, SymbolTable& table, std::FILE* err) {
  std::string error;
  const std::string shownPath = escapeOutsideText(path);
  if (!parseSymbols(path, table, error)) {
    std::fprintf(err, "--symbols %s: %s\n", shownPath.c_str(), escapeOutsideText(error).c_str());
    return false;
  }
  std::fprintf(err, "[QELP headless] %s from %s\n", counted(table.byName.size(), "symbol").c_str(),
               shownPath.c_str());
  return true;
}

}  // namespace qelp
